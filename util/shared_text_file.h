#pragma once
// Text files opened through DOS handles with a chosen sharing mode, for files the BBS or other
// nodes may have open at the same time (screens, BBS text files).

#include <cstdint>
#include <string_view>

#include "util/text_file.h"

namespace vestry {

/// Sets the process-wide open mode with SetShareMode(othersMayRead, othersMayWrite), then binds
/// f to name with the shared driver. Each open takes the sharing bits of the process-wide mode
/// of that moment, with access read (Reset), write (Rewrite) or read and write (Append).
/// Rewriting creates the file and opens it again, so the handle carries the sharing mode;
/// appending to a missing file creates it. Every Write and WriteLn goes to the file at once.
void AssignShared(TextFile& f, std::string_view name, bool othersMayRead, bool othersMayWrite);

/// 0 never assigned, 1 closed, 2 open for input, 3 output, 4 input and output.
uint8_t TextFileState(const TextFile& f);

}  // namespace vestry
