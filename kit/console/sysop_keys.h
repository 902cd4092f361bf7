#pragma once
// The sysop's hot keys, handed every local key before anything else sees it.

#include <cstdint>

namespace vestry {

/// True when the key was a sysop key and has been handled.
bool HandleSysopKey(uint8_t& key);

}  // namespace vestry
