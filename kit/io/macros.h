#pragma once
// @NAME@ macros: facts about the caller, the BBS and the moment, replaced in a text.

#include "util/short_str.h"

namespace vestry {

/// A value that holds its own macro would be replaced again on every pass; the expansion
/// stops after this many replacements.
constexpr int kMaxMacroReplacements = 255;

/// Replaces "@CLREOL@" once, then the macros from the front of text until an "@" that starts
/// no known macro (or a call counter that cannot be read). "@CLS@" clears the caller's screen
/// through DoorWrite at once. May read CONFER.CFG and BBS.DAT.
void ExpandMacros(ShortStr& text);

}  // namespace vestry
