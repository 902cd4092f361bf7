#include <string>
#include <vector>

#include "door/application_form.h"
#include "kit/lifecycle/door_start.h"
#include "platform/platform.h"
#include "platform/program_end.h"

int main(int argc, char** argv) {
  vestry::platform::InstallHostPlatform();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vestry::platform::RunProgram(
      args,
      [] {
        vestry::StartModules();
        recruita::RunDoor();
      },
      vestry::platform::Host::kReal);
}
