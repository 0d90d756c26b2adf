// SPDX-License-Identifier: MIT
// What a profile's option fields may hold.
#pragma once

#include "isoprofile.h"

namespace isoprofile {

// Each of the six fields holds its own documented genisoimage option or nothing:
// rockRidge "-r" or "-R", link "-f", udf "-udf", jolietLong "-joliet-long",
// allowLimitedSize "-allow-limited-size", jolietCharset "-jcharset NAME" with a
// character set genisoimage knows. A profile with anything else gets no option text.
bool options_allowed(const IsoImgConf &conf);

} // namespace isoprofile
