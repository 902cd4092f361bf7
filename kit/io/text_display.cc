#include "kit/io/text_display.h"

#include <cstdint>

#include "comm/com_port.h"
#include "kit/io/output.h"
#include "kit/lifecycle/bbs_records.h"
#include "kit/lifecycle/door_settings.h"
#include "kit/lifecycle/watchdog.h"
#include "platform/dos.h"
#include "platform/program_end.h"
#include "util/format.h"

namespace vestry {

namespace {

constexpr int kOpenAttempts = 101;
constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kEndOfFile = 26;  // Ctrl-Z

/// A screen file read byte by byte through a small buffer. A read error ends the program with
/// the run-time error of its DOS code.
class ScreenFile {
 public:
  bool Open(const PathStr& path) {
    for (int i = 0; i < kOpenAttempts; ++i) {
      platform::DosResult r = platform::DosOpen(
          path.view(), platform::open_mode::kRead | platform::open_mode::kDenyNone);
      if (r.ok()) {
        handle_ = static_cast<uint16_t>(r.value);
        return true;
      }
    }
    return false;
  }
  void Close() { platform::DosClose(handle_); }

  /// The next byte without taking it, or -1 at the physical end.
  int Peek() {
    if (pos_ == end_) Fill();
    return pos_ < end_ ? buffer_[pos_] : -1;
  }
  /// Takes the byte Peek showed; only after Peek said there is one.
  uint8_t Take() { return buffer_[pos_++]; }

 private:
  void Fill() {
    platform::DosResult r = platform::DosRead(handle_, buffer_, sizeof buffer_);
    if (!r.ok()) platform::RaiseRuntimeError(static_cast<uint8_t>(r.error));
    pos_ = 0;
    end_ = static_cast<uint16_t>(r.value);
  }

  uint16_t handle_ = 0;
  uint8_t buffer_[128] = {};
  uint16_t pos_ = 0;
  uint16_t end_ = 0;
};

bool CarrierLost() {
  return !Door.LocalMode && Door.CarrierCheck && !CarrierDetect(Door.Port);
}

/// The More prompt after a page; false when the caller answered N and the display must stop.
bool ContinueAfterPage() {
  AnsiSaveCursor();
  DoorWrite("More [Y/n] >");
  const uint8_t k = GetKey();
  if (k == 'N' || k == 'n') {
    DoorNewLine();
    return false;
  }
  AnsiRestoreCursor();
  return true;
}

}  // namespace

void DisplayFile(ShortStr name, MorePrompt more) {
  const PathStr path = name;
  if (FileExists(path.view())) {
    ShowTextFile(path, more);
    return;
  }
  if (Door.AnsiMode) {
    const PathStr ans = path + ".ANS";
    if (FileExists(ans.view())) {
      ShowTextFile(ans, more);
      return;
    }
  }
  const PathStr asc = path + ".ASC";
  if (FileExists(asc.view())) ShowTextFile(asc, more);
}

void ShowTextFile(const ShortStr& path, MorePrompt more) {
  ScreenFile file;
  if (!file.Open(path)) return;
  const uint16_t pageLength = DropInfo.pageLength();
  // Wider than a byte so that a page length above 256 still prompts.
  uint16_t lines = 0;
  for (;;) {
    const int next = file.Peek();
    if (next < 0 || next == kEndOfFile) break;
    if (CarrierLost()) break;
    const uint8_t c = file.Take();
    if (c != kCr) {
      // One character per write: codes in the file are never expanded.
      DoorWrite(std::string_view(reinterpret_cast<const char*>(&c), 1));
      continue;
    }
    if (file.Peek() == kLf) file.Take();
    DoorNewLine();
    ++lines;
    if (more == MorePrompt::kYes && pageLength != 0 && lines >= pageLength - 1) {
      if (!ContinueAfterPage()) {
        file.Close();
        DiscardPending();
        return;
      }
      lines = 0;
    }
  }
  file.Close();
}

}  // namespace vestry
