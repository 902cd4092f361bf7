#pragma once
// Pipe codes ("|07") and @-colour codes ("@X1F") turned into ANSI colour sequences, or removed
// for a caller without ANSI; the theme colours.

#include "util/short_str.h"

namespace vestry {

void ExpandPipeCodes(ShortStr& text);
void ExpandColorCodes(ShortStr& text);
/// The six theme colours from their foreground defaults (the configuration was not read).
void SetDefaultThemeColours();

}  // namespace vestry
