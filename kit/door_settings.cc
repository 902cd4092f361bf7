#include "kit/door_settings.h"

namespace vestry {

DoorSettings Door;
bool ConsoleDirect = true;

void ResetDoorSettings() {
  Door = DoorSettings{};
  ConsoleDirect = true;
}

}  // namespace vestry
