#pragma once
// The FOSSIL service: answers the INT 14h requests the FOSSIL driver makes, with the request in
// AH and the port number in DX, for COM ports mapped to host lines (signature 1954h). It keeps
// buffers of its own.

#include <cstdint>

namespace vestry::platform {

struct FossilRegs {
  uint8_t ah = 0;
  uint8_t al = 0;
  uint16_t bx = 0;
  uint16_t dx = 0;  ///< port number, 0 = COM1
  uint16_t ax() const { return static_cast<uint16_t>(ah << 8 | al); }
};

/// One INT 14h call: the registers go in, AH and AL come back in the same record.
void Int14(FossilRegs& regs);

class HostLine;  // platform/host_line.h
/// Serves port (0 = COM1) through line (not owned), or stops serving it with nullptr.
void SetFossilLine(uint8_t port, HostLine* line);
/// Throws away what the service holds for a port and everything its line holds: what the
/// caller sent while the door was away (the DOS shell).
void DiscardFossilInput(uint8_t port);
/// Switches the service's answer for a port off (no signature), as when no FOSSIL is loaded.
void SetFossilEnabled(uint8_t port, bool enabled);

}  // namespace vestry::platform
