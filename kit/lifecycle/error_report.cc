#include "kit/lifecycle/error_report.h"

#include <string>

#include "comm/com_port.h"
#include "kit/io/output.h"
#include "platform/console_report.h"
#include "platform/program_end.h"
#include "util/format.h"

namespace vestry {
namespace {

constexpr char kHorizontalLine = '\xC4';
constexpr size_t kClassWidth = 16;

const char* ErrorClass(uint8_t number) {
  if (number >= 1 && number <= 99) return "DOS ERROR";
  if (number >= 100 && number <= 149) return "I/O ERROR";
  if (number >= 150 && number <= 199) return "CRITICAL ERROR";
  if (number >= 200 && number <= 249) return "FATAL ERROR";
  return "UNKNOWN ERROR";
}

const char* ErrorText(uint8_t number) {
  switch (number) {
    case 2:
      return "File not found";
    case 3:
      return "Path not found";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 6:
      return "Bad file handle";
    case 12:
      return "Bad file access code";
    case 15:
      return "Bad drive number";
    case 16:
      return "Can't remove current dir";
    case 17:
      return "Can't rename across drives";
    case 100:
      return "Disk read error, read past eof on Typed File";
    case 101:
      return "Disk write error";
    case 102:
      return "File not assigned";
    case 103:
      return "File not open";
    case 104:
      return "File not open for input";
    case 105:
      return "File not open for output";
    case 106:
      return "Bad numeric format";
    case 150:
      return "Disk is write-protected";
    case 151:
      return "Unknown diskette unit";
    case 152:
      return "Drive not ready";
    case 153:
      return "Unknown command";
    case 154:
      return "CRC error in data";
    case 155:
      return "Bad drive request structure length";
    case 156:
      return "Disk seek error";
    case 157:
      return "Unknown diskette type";
    case 158:
      return "Sector not found";
    case 159:
      return "Printer out of paper";
    case 160:
      return "Device write fault";
    case 161:
      return "Device read fault";
    case 162:
      return "Hardware failure";
    case 200:
      return "Division by zero";
    case 201:
      return "Range check";
    case 202:
      return "Stack overflow";
    case 203:
      return "Heap overflow (Not enough memory to run)";
    case 204:
      return "Bad pointer operation";
    case 205:
      return "Floating point overflow";
    case 206:
      return "Floating point underflow";
    case 207:
      return "Bad floating point operation";
    default:
      return "Unkown.";
  }
}

/// What follows "ERROR #n " for each command-line error type.
const char* SwitchErrorText(uint8_t type) {
  switch (type) {
    case 1:
      return "Unknown or incorrect argument on command line.";
    case 2:
      return "Invalid or missing value in -N:x. \"x\" should be 0..9";
    default:
      return "";
  }
}

std::string Rule(size_t n) {
  return std::string(n, kHorizontalLine);
}

}  // namespace

void ReportSwitchError(uint8_t type, const ShortStr& detail) {
  platform::ConsoleWriteLn("");
  platform::ConsoleWriteLn("VESTRY 2.67: Abnormal termination.");
  platform::ConsoleWrite(ShortStr("ERROR #") + IntToStr(type, 0).view() + " ");
  if (!detail.empty()) platform::ConsoleWriteLn(detail);
  platform::ConsoleWriteLn(SwitchErrorText(type));
  platform::ConsoleWriteLn("");
  platform::ConsoleWriteLn("Use /? or -? for help with command line switches...");
  platform::ConsoleWriteLn("");
  platform::EndProgram(type);
}

void ReportPortFailure(const ShortStr& message, uint8_t code) {
  platform::ConsoleWriteLn(ShortStr("\r\n") + message.view() + "\a");
  platform::ConsoleWriteLn(ShortStr("Error code: ") + IntToStr(code, 0).view());
  platform::EndProgram(code);
}

ShortStr RuntimeErrorLine(uint8_t number, uint32_t place) {
  return ShortStr("  ") + LeftText(ErrorClass(number), kClassWidth).view() + ": " +
         ErrorText(number) + " at " + HexWord(static_cast<uint16_t>(place >> 16)).view() + ":" +
         HexWord(static_cast<uint16_t>(place & 0xFFFF)).view();
}

void DescribeRuntimeError(uint8_t number) {
  DoorWriteLn(RuntimeErrorLine(number, platform::termination().errorPlace));
}

void ReportRuntimeError() {
  platform::Termination& state = platform::termination();
  const auto number = static_cast<uint8_t>(state.exitCode);
  PipeColor(7, 0);
  AnsiClearScreen();
  for (int i = 0; i < 3; ++i) DoorNewLine();
  DoorWriteLn("  * VESTRY has trapped a runtime error.");
  DoorNewLine();
  DoorWriteLn("  This is NOT a VESTRY error, VESTRY is just reporting the error so");
  DoorWriteLn("  you may inform the author of the error or take precautions not to");
  DoorWriteLn("  let an error in a door ruine your bbs.");
  DoorNewLine();
  DoorWriteLn(ShortStr("  " + Rule(7) + "[ ERROR INFORMATION ]" + Rule(37)));
  DescribeRuntimeError(number);
  DoorWriteLn(ShortStr("  " + Rule(65)));
  DoorNewLine();
  state.exitCode = 0;
  state.errorPlace = 0;
  DoorNewLine();
}

}  // namespace vestry
