// SPDX-License-Identifier: MIT
// libisofs, loaded when an image is first read (isofs_on_demand.cpp).
#pragma once

#include <string>

namespace frontend {

// Why libisofs cannot be loaded (the loader's words); empty when it is loaded.
std::string isofs_load_failure();

} // namespace frontend
