#include <string>
#include <vector>

#include "door/application_form.h"
#include "kit/lifecycle/door_start.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vestry::platform::RunOnHost(args, [] {
    vestry::StartModules();
    recruita::RunDoor();
  });
}
