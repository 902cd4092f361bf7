#include "kit/lifecycle/bbs_files.h"

#include <cstring>

#include "kit/lifecycle/door_settings.h"
#include "kit/lifecycle/watchdog.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/program_end.h"
#include "util/format.h"

namespace vestry {
namespace {

constexpr int kOpenAttempts = 21;
constexpr uint8_t kMaxConference = 200;
constexpr uint8_t kDiskWriteError = 101;

/// Read and write access; others may read but not write (loading), or nothing (write-back).
constexpr uint8_t kLoadMode = platform::open_mode::kReadWrite | platform::open_mode::kDenyWrite;
constexpr uint8_t kWriteBackMode = platform::open_mode::kReadWrite | platform::open_mode::kDenyAll;

struct OpenResult {
  uint16_t handle = 0;
  bool ok = false;
};

/// Opens name, trying again at once when it fails, up to 21 attempts in all.
OpenResult OpenWithRetries(std::string_view name, uint8_t mode) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const platform::DosResult r = platform::DosOpen(name, mode);
    if (r.ok()) return {static_cast<uint16_t>(r.value), true};
  }
  return {};
}

/// Reads the record at the file position. Bytes a short file does not hold read as zero, so
/// nothing of a shorter record's neighbour or of memory outside the record is taken. Returns
/// the number of bytes the file held; a failed read is a run-time error.
size_t ReadRecordAt(uint16_t handle, uint8_t* record, size_t size) {
  std::memset(record, 0, size);
  size_t got = 0;
  while (got < size) {
    const platform::DosResult r =
        platform::DosRead(handle, record + got, static_cast<uint16_t>(size - got));
    if (!r.ok()) platform::RaiseRuntimeError(static_cast<uint8_t>(r.error));
    if (r.value == 0) break;
    got += r.value;
  }
  return got;
}

void Seek(uint16_t handle, int32_t offset) {
  const platform::DosResult r = platform::DosSeek(handle, offset, 0);
  if (!r.ok()) platform::RaiseRuntimeError(static_cast<uint8_t>(r.error));
}

void Close(uint16_t handle) {
  const uint16_t error = platform::DosClose(handle);
  if (error != 0) platform::RaiseRuntimeError(static_cast<uint8_t>(error));
}

/// The first record of a BBS file; false when it would not open or holds no byte at all.
bool ReadFirstRecord(std::string_view name, uint8_t* record, size_t size) {
  const OpenResult file = OpenWithRetries(name, kLoadMode);
  if (!file.ok) return false;
  const size_t got = ReadRecordAt(file.handle, record, size);
  Close(file.handle);
  return got != 0;
}

/// Writes the whole record as the first record of the file; bytes after it stay as they are.
void WriteFirstRecord(std::string_view name, const uint8_t* record, size_t size) {
  const OpenResult file = OpenWithRetries(name, kWriteBackMode);
  if (!file.ok) return;
  const platform::DosResult r =
      platform::DosWrite(file.handle, record, static_cast<uint16_t>(size));
  if (!r.ok()) platform::RaiseRuntimeError(static_cast<uint8_t>(r.error));
  if (r.value != size) platform::RaiseRuntimeError(kDiskWriteError);
  Close(file.handle);
}

PathStr NodeFileName(std::string_view stem) {
  return PathStr(Door.BbsDir) + stem + IntToStr(Door.NodeNumber, 0).view();
}

}  // namespace

void LoadDropFile() {
  const PathStr name = NodeFileName("PCEDOOR.DA");
  if (!FileExists(name)) return;
  DoorInfo record;
  if (!ReadFirstRecord(name, record.bytes, DoorInfo::kSize)) return;
  DropInfo = record;
  Door.AnsiMode = DropInfo.ansi() != 0;
  Door.LocalMode = DropInfo.local() != 0;
  Door.TimeLimit = DropInfo.timeLeft();
  Door.TimeCheck = true;
  const platform::DateTime now = platform::LocalNow();
  Door.CallStart = {now.hour, now.minute};
  Door.DropFileRead = true;
}

void LoadConfig() {
  const PathStr name = NodeFileName("EXPRESS.CF");
  if (!FileExists(name)) return;
  if (!ReadFirstRecord(name, Config.bytes, BbsConfig::kSize)) return;
  Door.ConfigRead = true;
}

void LoadConference(uint8_t number) {
  if (number > kMaxConference) return;
  const OpenResult file = OpenWithRetries(PathStr(Door.BbsDir) + "CONFER.CFG", kLoadMode);
  if (!file.ok) {
    Door.MsgBaseDir = "NODIR";
    return;
  }
  // Conferences 0 and 1 are both described by the first record.
  if (number >= 2) Seek(file.handle, (number - 1) * static_cast<int32_t>(ConferenceInfo::kSize));
  ReadRecordAt(file.handle, Conference.bytes, ConferenceInfo::kSize);
  Close(file.handle);
  const ShortStr directory = Conference.directory();
  if (!directory.empty() && Conference.hasMsgBase() != 0) {
    Door.MsgBaseDir = PathStr(directory) + "MSGBASE\\";
  } else {
    Door.MsgBaseDir = "NODIR";
  }
}

bool ReadCallCounters(CallCounters& counters) {
  return ReadFirstRecord(PathStr(Door.BbsDir) + "BBS.DAT", counters.bytes, CallCounters::kSize);
}

void WriteBackRecords() {
  if (Door.DropFileRead) {
    if (Door.TimeCheck) DropInfo.setTimeLeft(TimeLeft());
    WriteFirstRecord(NodeFileName("PCEDOOR.DA"), DropInfo.bytes, DoorInfo::kSize);
  }
  if (Door.ConfigRead) WriteFirstRecord(NodeFileName("EXPRESS.CF"), Config.bytes, BbsConfig::kSize);
}

}  // namespace vestry
