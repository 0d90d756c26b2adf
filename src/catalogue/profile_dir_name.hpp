// SPDX-License-Identifier: MIT
// The catalogue's reading of profile directory names (catalogue_rules.hpp).
#pragma once

#include "../shared/catalogue_rules.hpp"
