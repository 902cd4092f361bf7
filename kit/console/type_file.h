#pragma once
// The type-a-file prompt: the sysop types a path on the status bar and the file is shown to
// the caller with More prompts.

namespace vestry {

/// Reads a path of at most 76 characters on the bar straight from the local keyboard (the
/// caller's input, the watchdog and the hot keys wait meanwhile), puts the bar back, and shows
/// the file when it exists. Esc, or a path that names no file, shows nothing.
void TypeFile();

}  // namespace vestry
