#include "kit/console/sysop_keys.h"

#include "kit/console/status_bar.h"
#include "kit/io/keys.h"
#include "util/console_helpers.h"

namespace vestry {

bool HandleSysopKey(uint8_t& key) {
  if (key >= key::kF1 && key <= key::kF9) {
    ShowStatusPage(static_cast<uint8_t>(key - key::kF1 + 1));
    return true;
  }
  if (key == key::kF10) {
    ShowStatusPage(10);
    return true;
  }
  if (key == key::kEnd && ShiftKeyDown()) {
    ToggleScreenLines();
    return true;
  }
  return false;
}

}  // namespace vestry
