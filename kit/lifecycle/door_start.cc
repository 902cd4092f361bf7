#include "kit/lifecycle/door_start.h"

#include <optional>
#include <string>

#include "comm/com_port.h"
#include "comm/modem.h"
#include "comm/uart_driver.h"
#include "kit/bbs_records.h"
#include "kit/console/status_bar.h"
#include "kit/console/sysop_chat.h"
#include "kit/door_settings.h"
#include "kit/io/ansi_emulator.h"
#include "kit/io/color_codes.h"
#include "kit/io/field_screen.h"
#include "kit/io/output.h"
#include "kit/lifecycle/bbs_files.h"
#include "kit/lifecycle/call_end.h"
#include "kit/lifecycle/door_log.h"
#include "kit/lifecycle/error_report.h"
#include "kit/lifecycle/watchdog.h"
#include "launch/exec_swap.h"
#include "platform/host/seat.h"
#include "platform/host/serial_ports.h"
#include "platform/machine/console_report.h"
#include "platform/machine/dos.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/program_end.h"
#include "platform/machine/screen.h"
#include "util/format.h"
#include "util/local_console.h"
#include "util/share_mode.h"

namespace vestry {
namespace {

constexpr int kNotASwitch = 1;
constexpr int kBadNodeValue = 2;
constexpr size_t kMaxNodeSwitch = 3;  // "-N" and one digit

// Port set-up values.
constexpr uint16_t kFossilOptions = port_option::kFossilPort | port_option::kFossilWaitSend;
constexpr uint16_t kFlowFull = 4000;
constexpr uint16_t kFlowResume = 500;
constexpr uint16_t kFlowOptions = flow_option::kUseRts | flow_option::kRequireCts;
constexpr uint16_t kDropDtrOnClose = port_option::kDropLinesOnClose;

constexpr uint8_t kFifoTriggerLevel = 8;
constexpr uint8_t kFirstPortIrq = 2;
constexpr uint8_t kLastIrq = 15;

enum class Pass { kFirst, kSecond };

void ActOnSwitch(Pass pass, const std::string& arg) {
  const char letter = static_cast<char>(UpperCase(arg.substr(1, 1))[0]);
  if (pass == Pass::kFirst) {
    switch (letter) {
      case '?':
        ShowSwitchHelp();
      case 'D':
        ConsoleDirect = false;
        break;
      case 'N':
        if (arg.size() > kMaxNodeSwitch) ReportSwitchError(kBadNodeValue, "");
        Door.NodeNumber = static_cast<uint8_t>(StrToInt(arg.substr(2)));
        break;
      case 'Q':
        Door.QuietMode = true;
        break;
      default:
        break;
    }
    return;
  }
  switch (letter) {
    case 'A':
      Door.AnsiMode = false;
      break;
    case 'C':
      Door.CarrierCheck = false;
      break;
    case 'L':
      Door.LocalMode = true;
      break;
    case 'T':
      Door.TimeCheck = false;
      break;
    // I selects the internal emulator, the only local output path there is.
    default:
      break;
  }
}

/// One pass over the arguments; every argument must be a switch, whichever pass acts on it.
void ScanArguments(Pass pass) {
  for (int i = Door.FirstSwitchParam; i <= platform::ArgCount(); ++i) {
    const std::string arg = platform::Arg(i);
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) ReportSwitchError(kNotASwitch, "");
    ActOnSwitch(pass, arg);
  }
}

/// What a listing of the running nodes shows of this one.
platform::SeatStatus SeatStatusNow() {
  return {DropInfo.userName().str(), TimeLeft()};
}

/// The sysop's seat of this node, in the shared BBS directory (VESTRY_HOME) when nodes have
/// directories of their own; none without a BBS directory to find it by.
void OpenSeat() {
  const std::optional<std::string> home = platform::GetEnv("VESTRY_HOME");
  if (home && !home->empty()) {
    platform::seat().Open(*home, BbsNodeNumber(), SeatStatusNow);
    return;
  }
  const std::optional<std::string> bbsDir = platform::GetEnv("PCEXPRESS");
  if (!bbsDir || bbsDir->empty()) return;
  platform::seat().Open(platform::HostPath(Door.BbsDir.view()), BbsNodeNumber(), SeatStatusNow);
}

/// One line for a node file that was not read: its name, where, and what is wrong with it.
void ReportNodeFile(std::string_view stem) {
  const std::string name = std::string(stem) + std::to_string(Door.NodeNumber);
  const std::string bbsDir = platform::GetEnv("PCEXPRESS").value_or("");
  // The name as the door would open it, which a DOS path may not hold.
  if (bbsDir.size() + 1 + name.size() > PathStr::kCapacity) {
    platform::ConsoleWriteLn(name + " in " + bbsDir + " has a name past the " +
                             std::to_string(PathStr::kCapacity) +
                             " characters a DOS path may hold.");
    return;
  }
  const PathStr path = PathStr(Door.BbsDir) + name;
  platform::ConsoleWriteLn(name + " in " + platform::HostPath(Door.BbsDir.view()) + " " +
                           std::string(NodeFileFaultAt(path.view())) + ".");
}

/// Ends the door, before anything reaches the caller, saying why its caller would get local
/// mode: the node's files it could not read and why, or a local call.
[[noreturn]] void ReportLocalModeForCaller() {
  const bool filesRead = Door.DropFileRead && Door.ConfigRead;
  if (!Door.DropFileRead) ReportNodeFile("PCEDOOR.DA");
  if (!Door.ConfigRead) ReportNodeFile("EXPRESS.CF");
  const std::string who = platform::CallerOnStdio() ? "the caller on standard input and output"
                                                    : "the caller on the mapped line";
  std::string why = "Without both " + who;
  if (filesRead) {
    const std::string drop = "PCEDOOR.DA" + std::to_string(Door.NodeNumber);
    why = DropInfo.local() != 0
              ? drop + " in " + platform::HostPath(Door.BbsDir.view()) + " says the call is local"
              : std::string("-L asks for local mode");
    why += ": " + who;
  }
  platform::ConsoleWriteLn(why + " cannot be served in local mode.");
  platform::KeepHint(filesRead
                         ? "write the node's drop file for a remote caller (pcedrop import "
                           "--stdio does)"
                         : "set PCEXPRESS to the BBS directory and -N to the caller's node, or "
                           "write the node's files with pcedrop");
  platform::EndProgram(kBadNodeValue);
}

}  // namespace

int BbsNodeNumber() {
  constexpr size_t kMostDigits = 6;
  const std::optional<std::string> node = platform::GetEnv("VESTRY_BBS_NODE");
  if (!node || node->empty() || node->size() > kMostDigits ||
      node->find_first_not_of("0123456789") != std::string::npos) {
    return Door.NodeNumber;
  }
  return std::stoi(*node);
}

void StartDoor() {
  // The release steps run after EndDoor, and both before the library's own exit walk.
  platform::InstallExitStep(EndDoorRelease);
  platform::InstallExitStep(EndDoor);
  const platform::Screen& screen = platform::screen();
  Door.SavedTextAttr = screen.TextAttr();
  Door.SavedTextMode = static_cast<uint8_t>(screen.Mode());
  if (Door.SavedTextMode == platform::text_mode::kMono) Door.Monochrome = true;
  LoadStartup();
  OpenDoorLog();
  OpenSeat();
  if (Door.Monochrome) {
    Bar.BarBackColor = 15;
    Bar.BarTextColor = 0;
    Bar.BarHighColor = 0;
  }
  // Local mode is for a sysop at the local screen. With standard input and output the caller's
  // and no screen elsewhere, the caller would face a silent line until the time-out; and that
  // terminal is never the local screen, whatever the drop file says. A caller on another mapped
  // line whose node files cannot be read would face the same silence.
  const bool filesRead = Door.DropFileRead && Door.ConfigRead;
  const bool callerOnStdio = platform::CallerOnStdio();
  const bool silentStdio = callerOnStdio && !platform::view().OnTerminal();
  const bool otherLine = !callerOnStdio && platform::CallerLineMapped();
  if ((silentStdio && (Door.LocalMode || !filesRead)) || (otherLine && !filesRead)) {
    ReportLocalModeForCaller();
  }
  if (!Door.DropFileRead || !Door.ConfigRead) {
    Door.LocalMode = true;
    Door.CarrierCheck = false;
  }
  if (Door.LocalMode) {
    Door.CarrierCheck = false;
  } else {
    OpenCallerPort();
  }
  if (!Door.ConfigRead) SetDefaultThemeColors();
}

void LoadStartup() {
  ScanArguments(Pass::kFirst);
  Door.BbsDir = PathStr(platform::GetEnv("PCEXPRESS").value_or("")) + "\\";
  LoadDropFile();
  LoadConfig();
  ScanArguments(Pass::kSecond);
}

void ShowSwitchHelp() {
  static constexpr const char* kLines[] = {
      "",
      " Valid command line switches for all doors written with VESTRY Version 2.67",
      "",
      " -A  Force no ANSI color switch",
      " -C  Force no carrier checking switch",
      " -D  Force no direct screen writes switch",
      " -L  Force local mode switch",
      " -I  Force internal ansi emulation switch",
      " -N  Node number switch",
      " -T  Time limit override switch",
      " -Q  Local quiet mode switch",
      " -?  This help screen switch",
      "",
  };
  for (const char* line : kLines) platform::ConsoleWriteLn(line);
  platform::ConsoleWriteLn(" " + std::string(25, '\xC4') + "[ VESTRY (c) 1994-95 by Wyx ]" +
                           std::string(24, '\xC4'));
  platform::EndProgram(0);
}

void OpenCallerPort() {
  Door.Port = nullptr;
  if (DropInfo.portType() == DoorInfo::kFossilPort) {
    SelectFossilDriver();
    Door.UartDriver = false;
  } else {
    SelectUartDriver();
    Door.UartDriver = true;
  }
  // A port number outside 1 to 8 names no port: the door ends as for missing hardware.
  if (DropInfo.portNumber() < 1 || DropInfo.portNumber() > kComPorts) {
    const uint16_t missing = Door.UartDriver ? port_result::kNoUart : port_result::kNoFossil;
    ReportPortFailure("Failed to open port...", static_cast<uint8_t>(missing % 256));
  }
  const auto com = static_cast<ComNumber>(DropInfo.portNumber() - 1);
  if (Door.UartDriver) {
    // An IRQ that no serial port can have (1, or above 15) leaves the standard address too.
    const uint8_t irq = Config.uartIrq();
    const uint16_t base = Config.uartBase();
    if (irq >= kFirstPortIrq && irq <= kLastIrq && base != 0) {
      SetPortAddress(com, base, irq, VectorOfIrq(irq));
      // The card at that address raises the IRQ the configuration names, as its jumper is set
      // to: otherwise the driver would wait on one line while the chip raises another.
      platform::SetUartIrq(base, irq);
    }
    const uint16_t chip = PortAddressTable[com].base;
    DetectUartType(chip, false);
    if (!UartFifoEnabled(chip)) SetUartFifo(chip, true, kFifoTriggerLevel);
  }
  OpenPortKeep(Door.Port, com, Door.InBufferSize, Door.OutBufferSize);
  if (PortResult != port_result::kOk) {
    platform::HintIfUnmapped(com);
    ReportPortFailure("Failed to open port...", static_cast<uint8_t>(PortResult % 256));
  }
  if (Door.CarrierCheck && !CarrierDetect(Door.Port)) {
    ReportPortFailure("No carrier...", kNoCarrierCode);
  }
  if (!Door.UartDriver) SetPortOptions(Door.Port, kFossilOptions);
  SetDTR(Door.Port, true);
  SetRTS(Door.Port, true);
  EnableHardwareFlow(Door.Port, kFlowFull, kFlowResume, kFlowOptions);
  ModemInit(Door.Modem, Door.Port);
  if (PortOptionsOn(Door.Port, kDropDtrOnClose)) ClearPortOptions(Door.Port, kDropDtrOnClose);
}

void CloseCallerPort() {
  ClosePort(Door.Port);
  Door.CarrierCheck = false;
}

void StartModules() {
  // More than a record: the comm library also installs its exit step and selects its drivers.
  StartCommLibrary();
  // Each module's private record made fresh: each of these assigns a fresh one (ResetLaunch
  // also empties the command processor's two public strings).
  ResetLocalConsole();
  EmulatorStart();
  ResetShareMode();
  ResetStatusBar();
  ResetSysopChat();
  ResetFieldScreen();
  ResetWatchdog();
  ResetOutputPath();
  ResetLaunch();
  // The public records a door is written against.
  ResetDoorSettings();  // Door, and ConsoleDirect beside it
  Bar = StatusBar{};
  DropInfo = DoorInfo{};
  Config = BbsConfig{};
  Conference = ConferenceInfo{};
}

}  // namespace vestry
