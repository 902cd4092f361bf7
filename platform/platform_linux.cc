#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dos.h"
#include "platform/host_line.h"
#include "platform/idle.h"
#include "platform/io_bus.h"
#include "platform/platform.h"
#include "platform/program_end.h"
#include "platform/program_end_host.h"
#include "platform/serial_ports.h"
#include "platform/terminal.h"

namespace vestry::platform {

namespace {

constexpr int kComPorts = 8;

HostClock host_clock;
HeadlessView headless_view;
NoKeyboard no_keyboard;
std::unique_ptr<ScreenView> terminal_view;
std::unique_ptr<Keyboard> terminal_keyboard;
std::unique_ptr<Speaker> host_speaker;
std::unique_ptr<Seat> host_seat;

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Linux BBS packages start doors with the caller on standard input and output.
bool CallerOnStdio() {
  for (int port = 1; port <= kComPorts; ++port) {
    const char* value = std::getenv(("VESTRY_COM" + std::to_string(port)).c_str());
    if (value == nullptr) continue;
    if (MappingIsStdio(value)) return true;
  }
  return false;
}

bool TerminalHasNoColours() {
  const char* term = std::getenv("TERM");
  return EnvSet("NO_COLOR") || (term != nullptr && std::string_view(term) == "dumb");
}

}  // namespace

void InstallHostPlatform() {
  SetClock(&host_clock);
  InstallHostIdleWait();
  int view_fd = -1;
  int keyboard_fd = -1;
  if (CallerOnStdio()) {
    // Standard input and output are the caller's: the sysop sees the screen only on the
    // terminal VESTRY_CONSOLE names, if any.
    if (EnvSet("VESTRY_CONSOLE")) {
      const int fd = open(std::getenv("VESTRY_CONSOLE"), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0 && isatty(fd)) {
        view_fd = keyboard_fd = fd;
      } else if (fd >= 0) {
        close(fd);
      }
    }
  } else if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    view_fd = STDOUT_FILENO;
    keyboard_fd = STDIN_FILENO;
  }

  // A child's console is the sysop's terminal: it reads the keyboard's handle, which the screen's
  // may not allow, and writes to the screen's on standard error too, where a shell writes its
  // prompt and which the sysop may have sent to a log. With the caller on standard input and
  // output and no console named, it gets none, so a child never talks to the caller's line.
  if (view_fd >= 0) {
    SetChildConsole(keyboard_fd, view_fd);
  } else {
    const int none = CallerOnStdio() ? -2 : -1;
    SetChildConsole(none, none);
  }
  if (view_fd >= 0) {
    terminal_view = OpenTerminalView(view_fd);
    terminal_keyboard = OpenTerminalKeyboard(keyboard_fd);
    SetView(terminal_view.get());
    SetKeyboard(terminal_keyboard.get());
    AddWakeSource(terminal_keyboard.get());
    screen().Reset(TerminalHasNoColours() ? text_mode::kMono : text_mode::kColor80);
  } else {
    SetView(&headless_view);
    SetKeyboard(&no_keyboard);
    screen().Reset();
  }
  host_speaker = std::make_unique<TerminalBellSpeaker>(view_fd);
  SetSpeaker(host_speaker.get());
  SetIdleHook(RefreshViewIfDue);
  if (host_seat == nullptr) host_seat = MakeHostSeat();
  SetSeat(host_seat.get());
  InstallSerialPorts();
}

void UninstallHostPlatform() {
  RemoveSerialPorts();
  ResetPcHardware();
  PutBackAllLines();
  view().Shutdown();
}

int RunOnHost(const std::vector<std::string>& args, void (*body)()) {
  // A signal while the lines are made raw waits for the traps, and ends the door through its end.
  end_host::HoldEndSignals();
  InstallHostPlatform();
  return RunProgram(args, body, Host::kReal, UninstallHostPlatform);
}

}  // namespace vestry::platform
