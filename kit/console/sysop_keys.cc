#include "kit/console/sysop_keys.h"

#include <random>

#include "comm/com_port.h"
#include "kit/bbs_records.h"
#include "kit/console/run_command.h"
#include "kit/console/status_bar.h"
#include "kit/console/sysop_chat.h"
#include "kit/console/type_file.h"
#include "kit/door_settings.h"
#include "kit/io/field_screen.h"
#include "kit/io/keys.h"
#include "kit/io/output.h"
#include "kit/io/text_display.h"
#include "kit/lifecycle/call_end.h"
#include "kit/lifecycle/door_log.h"
#include "kit/lifecycle/door_start.h"
#include "kit/lifecycle/watchdog.h"
#include "launch/environment.h"
#include "platform/machine/program_end.h"
#include "platform/machine/speaker.h"
#include "util/format.h"
#include "util/local_console.h"
#include "util/tick_timer.h"

namespace vestry {

namespace {

constexpr char kDiamond[] = "\x04";
constexpr uint8_t kVipDiamondColor = 138;
constexpr uint8_t kKillDiamondColor = 140;

constexpr int kLevelStep = 5;
constexpr uint16_t kHighestLevel = 255;
constexpr int kLongestLimit = 999;
constexpr int kTimeStep = 5;

constexpr uint16_t kSweepLowHz = 2000;
constexpr uint16_t kSweepHighHz = 4000;

constexpr int kThrowOutCount = 5;
constexpr uint16_t kThrowOutStepMs = 200;
constexpr int kThrowOutExitCode = 1;

constexpr int kNoiseLeast = 8;
constexpr int kNoiseExtra = 14;
constexpr int kNoiseLowByte = 33;
constexpr int kNoiseHighByte = 254;

/// Seeded at the first line noise: the seed asks the processor for randomness, which a door
/// that never sends noise should not wait for at its start.
std::minstd_rand& Noise() {
  static std::minstd_rand noise{std::random_device{}()};
  return noise;
}

void PutMark(bool set, uint8_t color, uint8_t column, uint8_t row) {
  if (set) {
    BarWriteAt(color, Bar.BarBackColor, column, row, kDiamond);
  } else {
    BarWriteAt(Bar.BarTextColor, Bar.BarBackColor, column, row, " ");
  }
}

bool BarShows(uint8_t page) {
  return Bar.BarShown && Bar.BarPage == page;
}

void ToggleVip() {
  const bool set = DropInfo.vipFlag() == 0;
  DropInfo.setVipFlag(set ? 1 : 0);
  if (BarShows(1)) PutMark(set, kVipDiamondColor, 78, 1);
  ShortBeep();
}

/// The sweep stops, with the speaker off, the moment the caller is gone: the flag is already
/// changed, so the end that follows writes it back.
void Sweep(uint16_t from, uint16_t to) {
  platform::Speaker& speaker = platform::speaker();
  const int step = from < to ? 1 : -1;
  for (int hz = from;; hz += step) {
    speaker.ToneOn(static_cast<uint16_t>(hz));
    DelayMs(1);
    if (hz == to) break;
    if (platform::HangupSignalled() ||
        (Door.CarrierCheck && Door.Port != nullptr && !CarrierDetect(Door.Port))) {
      break;
    }
  }
  speaker.ToneOff();
  CheckCarrierAndSignals();
}

/// The flag changes with the sweep; the mark follows it, so the sysop sees it once the sweep
/// is over.
void ToggleKill() {
  const bool set = DropInfo.killFlag() == 0;
  DropInfo.setKillFlag(set ? 1 : 0);
  if (set) {
    Sweep(kSweepHighHz, kSweepLowHz);
  } else {
    Sweep(kSweepLowHz, kSweepHighHz);
  }
  if (BarShows(2)) PutMark(set, kKillDiamondColor, 62, 2);
}

void SetLevel(uint16_t level) {
  DropInfo.setSecurityLevel(level);
  if (BarShows(2)) BarWriteAt(Bar.BarHighColor, Bar.BarBackColor, 7, 1, IntToStr(level, 3));
  ShortBeep();
}

void RaiseLevel() {
  const int level = DropInfo.securityLevel() + kLevelStep;
  SetLevel(level > kHighestLevel ? kHighestLevel : static_cast<uint16_t>(level));
}

/// In 16-bit arithmetic, so a level below the step wraps above 255 and becomes 0.
void LowerLevel() {
  const auto level = static_cast<uint16_t>(DropInfo.securityLevel() - kLevelStep);
  SetLevel(level > kHighestLevel ? 0 : level);
}

/// A limit above the longest (from the drop file) is capped on the way up but can still be
/// lowered a step at a time.
void ChangeTime(int minutes) {
  int limit = Door.TimeLimit + minutes;
  if (minutes > 0 && limit > kLongestLimit) limit = kLongestLimit;
  // Only a decrease stops at 0: a negative limit from the drop file (which never ends the call)
  // is raised by the minutes added, not set to 0, where the time check can end the call.
  if (minutes < 0 && limit < 0) limit = 0;
  Door.TimeLimit = static_cast<int16_t>(limit);
  if (BarShows(2)) BarWriteAt(Bar.BarHighColor, Bar.BarBackColor, 7, 2, IntToStr(TimeLeft(), 3));
  ShortBeep();
}

void SendLineNoise() {
  std::minstd_rand& noise = Noise();
  const int count = kNoiseLeast + std::uniform_int_distribution<int>(0, kNoiseExtra)(noise);
  std::uniform_int_distribution<int> byte(kNoiseLowByte, kNoiseHighByte);
  for (int i = 0; i < count; ++i) {
    const char b = static_cast<char>(byte(noise));
    DoorWrite(std::string_view(&b, 1));
  }
}

[[noreturn]] void ThrowOut() {
  PipeColor(15, 0);
  AnsiClearScreen();
  DoorWriteLn("\a");
  DoorWriteLn("The Sysop is throwing you out of the door!");
  DoorWriteLn(ShortStr("Standby as control returns to ") + Config.boardName().view());
  for (int n = kThrowOutCount; n >= 1; --n) {
    DoorWrite(IntToStr(n, 1) + " ");
    DelayMs(kThrowOutStepMs);
  }
  DoorWrite("Poff!");
  SetCallEndReason("sysop key Alt-Q (thrown out)");
  platform::EndProgram(kThrowOutExitCode);
}

/// The sysop leaves for the command processor; the caller is told, and whatever was typed on
/// either side meanwhile is thrown away. A shell that fails to start shows nothing more.
void DosShell() {
  DoorWrite("SysOp has left the building...");
  PutEnv("PROMPT=Type \"EXIT\" to return to VESTRY Version 2.67$_$p$g");
  (void)RunCommand(ShortStr());
  DiscardPending();
  DoorWrite("Thnx for waiting.");
  MarkScreenOverdrawn();
}

[[noreturn]] void LockOut() {
  DropInfo.setSecurityLevel(0);
  DisplayFile(Config.textDir() + "LOCKOUT", MorePrompt::kNo);
  SetCallEndReason("sysop key Alt-L (locked out)");
  EndCall();
}

bool Shifted(uint8_t key) {
  switch (key) {
    case key::kIns:
      ToggleVip();
      return true;
    case key::kDel:
      ToggleKill();
      return true;
    case key::kHome:
      DoorWrite("\a");
      return true;
    case key::kEnd:
      ToggleScreenLines();
      MarkScreenOverdrawn();  // the switch of lines clears the local screen
      return true;
    case key::kPgUp:
      RaiseLevel();
      return true;
    case key::kPgDn:
      LowerLevel();
      return true;
    case key::kUp:
      ChangeTime(1);
      return true;
    case key::kDown:
      ChangeTime(-1);
      return true;
    case key::kRight:
      ChangeTime(kTimeStep);
      return true;
    case key::kLeft:
      ChangeTime(-kTimeStep);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool HandleSysopKey(uint8_t& key) {
  if (key >= key::kF1 && key <= key::kF10) {
    const bool barWasShown = Bar.BarShown;
    ShowStatusPage(static_cast<uint8_t>(key - key::kF1 + 1));
    // The text window moved by the bar's two rows under what it shows.
    if (Bar.BarShown != barWasShown) MarkScreenOverdrawn();
    return true;
  }
  if (ShiftKeyDown() && Shifted(key)) return true;
  switch (key) {
    case key::kAltC:
      SysopChat(key);
      return true;
    case key::kAltQ:
      ThrowOut();
    case key::kAltH:
      SetCallEndReason("sysop key Alt-H (hang-up)");
      EndCall();
    case key::kAltG:
      SendLineNoise();
      return true;
    case key::kAltT:
      TypeFile();
      return true;
    case key::kAltJ:
      DosShell();
      return true;
    case key::kAltS:
      AnsiClearScreen();
      MarkScreenOverdrawn();
      return true;
    case key::kAltL:
      LockOut();
    default:
      return false;
  }
}

}  // namespace vestry
