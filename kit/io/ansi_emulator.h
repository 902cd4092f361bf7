#pragma once
// The local ANSI emulator: interprets the ANSI sequences of the texts sent to the caller and
// draws them on the local text window.

#include "util/short_str.h"

namespace vestry {

void EmulatorWrite(const ShortStr& text);
/// Ends any sequence in progress; SGR flags and the saved cursor stay.
void EmulatorReset();
/// Program start: EmulatorReset plus SGR flags off and the saved cursor at 1,1.
void EmulatorStart();

}  // namespace vestry
