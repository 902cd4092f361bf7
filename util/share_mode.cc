#include "util/share_mode.h"

#include "platform/dos.h"

namespace vestry {

namespace {

uint8_t share_mode = kDefaultShareMode;

}  // namespace

uint8_t ShareMode() {
  return share_mode;
}

void SetShareMode(bool othersMayRead, bool othersMayWrite) {
  namespace om = platform::open_mode;
  uint8_t sharing = om::kDenyAll;
  if (othersMayRead && othersMayWrite) {
    sharing = om::kDenyNone;
  } else if (othersMayRead) {
    sharing = om::kDenyWrite;
  } else if (othersMayWrite) {
    sharing = om::kDenyRead;
  }
  share_mode = sharing | om::kReadWrite;
}

void ResetShareMode() {
  share_mode = kDefaultShareMode;
}

}  // namespace vestry
