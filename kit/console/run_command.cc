#include "kit/console/run_command.h"

#include "comm/com_port.h"
#include "kit/lifecycle/door_settings.h"
#include "launch/exec_swap.h"

namespace vestry {

namespace {

constexpr uint16_t kAllMemory = 65535;

}  // namespace

uint16_t RunCommand(const ShortStr& command) {
  ComPort* const port = Door.LocalMode ? nullptr : Door.Port;
  if (port != nullptr) {
    SavePortState(port, Door.SavedPortState);
    DetachPort(port, true);
  }
  const ShortStr arguments = command.empty() ? ShortStr() : ShortStr("/C ") + command.view();
  const uint16_t status = ExecSwap("", arguments, kShellMethods, kAllMemory, true);
  if (port != nullptr) {
    RestorePortState(port, Door.SavedPortState);
    AttachPort(port, true);
    FlushInput(port);
  }
  return status;
}

}  // namespace vestry
