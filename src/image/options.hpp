// SPDX-License-Identifier: MIT
// The option text genisoimage is given for a profile.
#pragma once

#include "../shared/option_rule.hpp"
#include "isoprofile.h"

namespace isoprofile {

// A profile whose option fields hold anything but their own options gets no
// option text (options_allowed, option_rule.hpp).

// LIB_Get_Iso_Image_Option's text from an option record already read (its
// destination, when quoted_dest is asked for, given as dest).
char *option_text(const IsoImgConf &conf, const IsoImgInfo &info, int type, const char *dest,
                  char **quoted_dest);

} // namespace isoprofile
