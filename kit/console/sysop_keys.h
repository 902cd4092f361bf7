#pragma once
// The sysop's hot keys, handed every local key before anything else sees it: status pages,
// chat, the caller's security level, time, VIP and kill marks, a bell or line noise, a file
// shown to the caller, and the ends of the call (throw out, hang up, lock out).

#include <cstdint>

namespace vestry {

/// True when the key was a sysop key and has been handled (the key wait throws it away);
/// false leaves it to the caller of the key wait unchanged. Chat leaves Esc in key. Alt-Q,
/// Alt-H and Alt-L end the program.
[[nodiscard]] bool HandleSysopKey(uint8_t& key);

}  // namespace vestry
