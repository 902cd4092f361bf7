#pragma once
// The door's pictures: the logo and the line that completes it, the closing picture, and the
// bars and credit line that close APPLY.TXT. Texts are UTF-8 here; Cp437 gives the door's bytes.

#include <string_view>

#include "util/short_str.h"

namespace recruita {

/// Seven lines of 64 characters; the fifth carries the artist's tag.
extern const char* const kLogo[7];
/// 64 characters: 30 blanks, the 20-character decorated name and version, 14 blanks.
extern const char* const kLogoCompletion;
/// Seven lines of 69 characters.
extern const char* const kClosingPicture[7];
/// 78 characters each.
extern const char* const kUpperBar;
extern const char* const kArtCredit;
extern const char* const kLowerBar;

/// The CP437 form of a UTF-8 text (every glyph used here has one).
vestry::ShortStr Cp437(std::string_view utf8);

}  // namespace recruita
