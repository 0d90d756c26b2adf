// SPDX-License-Identifier: MIT
// Built with the front ends' include path, this must fail to compile: of the
// library's internals they see only src/shared.
#include "image/job_state.hpp"
#include "profile_files.hpp"
