#pragma once
// Redirections written in a command's arguments: "<name" standard input, ">name" output,
// ">>name" appended output, ">&name" standard error, ">&>name" appended error. A pure function
// of the text, so it is easy to test and to fuzz.

#include <cstddef>

#include "util/short_str.h"

namespace vestry {

/// The three names; an output or error name that begins with ">" means append. Empty: not
/// redirected.
struct Redirections {
  ShortStr input;
  ShortStr output;
  ShortStr error;
};

/// True for the characters that end a name: ; , = + / " [ ] | < > blank and tab.
bool IsCommandDelimiter(char c);

/// Reads the redirections from position start (0-based; the first "<" or ">" of arguments)
/// into names and cuts arguments before start: whatever follows the last redirection is
/// dropped. False when one is malformed (no name) or names a stream twice; arguments then stay
/// as they were. In a name "/" separates directories, as "\" does: it is not a delimiter there.
[[nodiscard]] bool ParseRedirection(ShortStr& arguments, size_t start, Redirections& names);

}  // namespace vestry
