#include "kit/io/macros.h"

#include <iterator>
#include <optional>
#include <string_view>

#include "kit/bbs_records.h"
#include "kit/door_settings.h"
#include "kit/io/output.h"
#include "kit/lifecycle/bbs_files.h"
#include "util/format.h"

namespace vestry {
namespace {

constexpr std::string_view kKitVersion = "2.67";
constexpr std::string_view kClearToEol = "@CLREOL@";
constexpr std::string_view kEraseToEndOfLine = "\x1b[0K";
/// A macro name is at most 20 letters and its closing "@".
constexpr size_t kMaxNameLength = 21;

ShortStr Number(int32_t value) {
  return IntToStr(value, 0);
}

// A macro's replacement, or none: the macro then stays in place and the expansion ends.
using Value = std::optional<ShortStr>;
using MacroValue = Value (*)();

struct Macro {
  std::string_view name;
  MacroValue value;
};

Value RatioType() {
  constexpr std::string_view kNames[] = {"files+bytes", "files only", "bytes only", "disabled"};
  const uint16_t type = DropInfo.ratioType();
  return type < std::size(kNames) ? ShortStr(kNames[type]) : ShortStr();
}

Value ComputerType() {
  const uint16_t i = DropInfo.computerType();
  return i < BbsConfig::kComputerTypeCount ? Config.computerTypeName(i) : ShortStr();
}

Value ConferenceName() {
  LoadConference(DropInfo.conference());
  return Conference.name();
}

Value TotalCalls() {
  CallCounters counters;
  if (!ReadCallCounters(counters)) return std::nullopt;
  return Number(counters.totalCalls());
}

Value TodayCalls() {
  CallCounters counters;
  if (!ReadCallCounters(counters)) return std::nullopt;
  return Number(counters.callsToday());
}

Value Baud() {
  return Door.LocalMode ? ShortStr("Local") : Number(DropInfo.baudRate());
}

Value ClearScreen() {
  // The cursor is homed as well: terminals that follow ECMA-48 leave it where it was.
  DoorWrite("\x1b[2J\x1b[H");
  return ShortStr();
}

Value Nothing() {
  return ShortStr();
}

// In the order they are tested.
constexpr Macro kMacros[] = {
    {"USERNAME@", []() -> Value { return DropInfo.userName(); }},
    {"LOCATION@", []() -> Value { return DropInfo.location(); }},
    {"BOARDNAME@", []() -> Value { return Config.boardName(); }},
    {"SYSOP@", []() -> Value { return Config.sysopName(); }},
    {"BBSLOCATION@", []() -> Value { return Config.bbsLocation(); }},
    {"KITVERSION@", []() -> Value { return kKitVersion; }},
    {"SECLEVELS@", []() -> Value { return Number(DropInfo.securityLevel()); }},
    {"PHONENR@", []() -> Value { return DropInfo.phoneNumber(); }},
    {"LASTTIME@", []() -> Value { return DropInfo.lastCallTime(); }},
    {"LASTDATE@", []() -> Value { return DropInfo.lastCallDate(); }},
    {"LASTCONF@", []() -> Value { return Number(DropInfo.lastConference()); }},
    {"MPOSTED@", []() -> Value { return Number(DropInfo.msgsPosted()); }},
    {"MRECIVED@", []() -> Value { return Number(DropInfo.msgsReceived()); }},
    {"UPS@", []() -> Value { return Number(DropInfo.uploads()); }},
    {"DOWNS@", []() -> Value { return Number(DropInfo.downloads()); }},
    {"RATIO@", []() -> Value { return Number(DropInfo.ratio()); }},
    {"RATIOTYPE@", RatioType},
    {"COMPUTERTYPE@", ComputerType},
    {"TIMEDAY@", []() -> Value { return Number(DropInfo.timePerDay()); }},
    {"TOPUPCPS@", []() -> Value { return Number(DropInfo.topUploadCps()); }},
    {"TOPDOWNCPS@", []() -> Value { return Number(DropInfo.topDownloadCps()); }},
    {"DOWNBDAY@", []() -> Value { return Number(DropInfo.downBytesToday()); }},
    {"UPK@", []() -> Value { return Number(DropInfo.uploadTotal()); }},
    {"DOWNK@", []() -> Value { return Number(DropInfo.downloadTotal()); }},
    {"CONFNAME@", ConferenceName},
    {"CALLS@", []() -> Value { return Number(DropInfo.calls()); }},
    {"TIMELEFT@", []() -> Value { return Number(DropInfo.timeLeft()); }},
    {"DATE@", []() -> Value { return DateText('M'); }},
    {"TIME@", []() -> Value { return TimeText('E'); }},
    {"NODENR@", []() -> Value { return Number(DropInfo.nodeNumber()); }},
    {"TOTALSCALLS@", TotalCalls},
    {"TODAYCALLS@", TodayCalls},
    {"BAUD@", Baud},
    {"MOREOFF@", Nothing},
    {"MOREON@", Nothing},
    {"CLS@", ClearScreen},
};
static_assert(std::size(kMacros) == 36);

const Macro* FindMacro(std::string_view name) {
  const ShortStr upper = UpperCase(name);
  for (const Macro& m : kMacros) {
    if (upper.view() == m.name) return &m;
  }
  return nullptr;
}

}  // namespace

void ExpandMacros(ShortStr& text) {
  const size_t eol = text.Find(kClearToEol);
  if (eol != ShortStr::npos) {
    text = text.view().substr(0, eol) + ShortStr(kEraseToEndOfLine) +
           text.view().substr(eol + kClearToEol.size());
  }
  for (int replaced = 0; replaced < kMaxMacroReplacements; ++replaced) {
    const size_t at = text.Find('@');
    if (at == ShortStr::npos) return;
    // The name runs up to and including the next "@", within its 21 characters.
    std::string_view name = text.view().substr(at + 1, kMaxNameLength);
    const size_t close = name.find('@');
    if (close != std::string_view::npos) name = name.substr(0, close + 1);
    const Macro* macro = FindMacro(name);
    if (macro == nullptr) return;
    const Value value = macro->value();
    if (!value) return;
    text = text.view().substr(0, at) + *value + text.view().substr(at + 1 + name.size());
  }
}

}  // namespace vestry
