#pragma once
// The one-line field editor the form reads every answer with.

#include <cstdint>

#include "util/short_str.h"

namespace vestry {

/// Edits text in a field of maxLen columns at the cursor; returns after Enter or Esc, having
/// sent CR LF. On Esc text is left as on entry (after clearing and cutting) and InputAborted set.
void InputField(ShortStr& text, uint8_t maxLen, bool clearFirst, bool upperCase, char fill);

}  // namespace vestry
