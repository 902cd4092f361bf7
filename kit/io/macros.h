#pragma once
// @NAME@ macros: facts about the caller, the BBS and the moment, replaced in a text.

#include "util/short_str.h"

namespace vestry {

void ExpandMacros(ShortStr& text);

}  // namespace vestry
