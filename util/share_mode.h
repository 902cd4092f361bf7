#pragma once
// The process-wide open mode: the DOS access and sharing bits that every later opening of a data
// file uses (record files, and the shared text files' sharing bits).

#include <cstdint>

namespace vestry {

/// Value at program start: read and write access, compatibility sharing.
constexpr uint8_t kDefaultShareMode = 0x02;

/// The current mode: bits 0-2 access, bits 4-6 sharing.
uint8_t ShareMode();

/// Read and write access, with the sharing that lets others read and/or write meanwhile:
/// (yes, yes) 0x42 deny none, (yes, no) 0x22 deny write, (no, yes) 0x32 deny read,
/// (no, no) 0x12 deny all.
void SetShareMode(bool othersMayRead, bool othersMayWrite);

/// Back to kDefaultShareMode (program start, and the kit's exit step).
void ResetShareMode();

}  // namespace vestry
