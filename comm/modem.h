#pragma once
// The modem object beside the kit's port; it hangs up on the caller by dropping DTR.

#include <cstdint>

#include "comm/com_port.h"

namespace vestry {

/// How long DTR stays low to hang up, in BIOS ticks (about 0.44 s).
constexpr int32_t HangupDropTicks = 8;

struct Modem {
  ComPort* port = nullptr;
};

/// Creates the object for port; on short memory PortResult 8 and modem stays nil.
void ModemInit(Modem*& modem, ComPort* port);
/// Drops DTR for HangupDropTicks ticks, then raises it again. A nil modem does nothing.
void ModemHangup(Modem* modem);
/// Releases the object; the caller's reference must not be used afterwards.
void ModemDone(Modem* modem);

}  // namespace vestry
