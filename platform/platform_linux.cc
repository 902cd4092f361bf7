#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/host_line.h"
#include "platform/host/program_end_host.h"
#include "platform/host/seat.h"
#include "platform/host/serial_ports.h"
#include "platform/host/terminal.h"
#include "platform/machine/clock.h"
#include "platform/machine/dos.h"
#include "platform/machine/idle.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/keyboard.h"
#include "platform/machine/program_end.h"
#include "platform/machine/screen.h"
#include "platform/machine/speaker.h"
#include "platform/platform.h"

namespace vestry::platform {

namespace {

/// The host's instances that the platform installs.
struct HostPlatformState {
  HostClock hostClock;
  HeadlessView headlessView;
  NoKeyboard noKeyboard;
  std::unique_ptr<ScreenView> terminalView;
  std::unique_ptr<Keyboard> terminalKeyboard;
  std::unique_ptr<Speaker> hostSpeaker;
  std::unique_ptr<Seat> hostSeat;
};
HostPlatformState hostState;

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool TerminalHasNoColors() {
  const char* term = std::getenv("TERM");
  return EnvSet("NO_COLOR") || (term != nullptr && std::string_view(term) == "dumb");
}

}  // namespace

void InstallHostPlatform() {
  SetClock(&hostState.hostClock);
  InstallHostIdleWait();
  int viewFd = -1;
  int keyboardFd = -1;
  const bool callerOnStdio = CallerOnStdio();
  if (callerOnStdio) {
    // Standard input and output are the caller's: the sysop sees the screen only on the
    // terminal VESTRY_CONSOLE names, if any.
    if (EnvSet("VESTRY_CONSOLE")) {
      const int fd = open(std::getenv("VESTRY_CONSOLE"), O_RDWR | O_NOCTTY | O_CLOEXEC);
      // The caller's own terminal named as the console would give the caller the sysop's keys.
      if (fd >= 0 && isatty(fd) && !IsStandardStreamTerminal(fd)) {
        viewFd = keyboardFd = fd;
      } else if (fd >= 0) {
        if (isatty(fd)) {
          std::fprintf(stderr, "VESTRY_CONSOLE=%s is the caller's terminal; no local screen\n",
                       std::getenv("VESTRY_CONSOLE"));
        }
        close(fd);
      }
    }
  } else if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    viewFd = STDOUT_FILENO;
    keyboardFd = STDIN_FILENO;
  }

  // A child's console is the sysop's terminal: it reads the keyboard's handle, which the screen's
  // may not allow, and writes to the screen's on standard error too, where a shell writes its
  // prompt and which the sysop may have sent to a log. With the caller on standard input and
  // output and no console named, it gets none, so a child never talks to the caller's line.
  if (viewFd >= 0) {
    SetChildConsole(keyboardFd, viewFd);
  } else {
    const int none = callerOnStdio ? -2 : -1;
    SetChildConsole(none, none);
  }
  if (viewFd >= 0) {
    hostState.terminalView = OpenTerminalView(viewFd);
    hostState.terminalKeyboard = OpenTerminalKeyboard(keyboardFd);
    SetView(hostState.terminalView.get());
    SetKeyboard(hostState.terminalKeyboard.get());
    AddWakeSource(hostState.terminalKeyboard.get());
    screen().Reset(TerminalHasNoColors() ? text_mode::kMono : text_mode::kColor80);
  } else {
    SetView(&hostState.headlessView);
    SetKeyboard(&hostState.noKeyboard);
    screen().Reset();
  }
  hostState.hostSpeaker = std::make_unique<TerminalBellSpeaker>(viewFd);
  SetSpeaker(hostState.hostSpeaker.get());
  SetIdleHook(RefreshViewIfDue);
  if (hostState.hostSeat == nullptr) hostState.hostSeat = MakeHostSeat();
  SetSeat(hostState.hostSeat.get());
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
