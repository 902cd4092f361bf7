#pragma once
// Files of fixed-size records on DOS handles, opened with the process-wide open mode
// (util/share_mode.h). Every operation returns 0, a DOS error code or a file_error code.

#include <cstdint>
#include <string_view>

namespace vestry {

/// BBS files are opened with up to this many immediate attempts.
constexpr int kRecordOpenAttempts = 21;

struct RecordFile {
  static constexpr uint16_t kNoHandle = 0xFFFF;
  uint16_t handle = kNoHandle;
  uint16_t recordSize = 0;
  bool isOpen = false;
};

/// Opens an existing file of records of recordSize bytes (1 or more) at record 0, with the
/// process-wide open mode. A file that is open is closed first. A name longer than 79
/// characters is refused with 3 (path not found).
[[nodiscard]] uint16_t OpenRecordFile(RecordFile& f, std::string_view name, uint16_t recordSize);

/// OpenRecordFile tried up to kRecordOpenAttempts times in a row, without delay, until it
/// succeeds; the result of the last attempt. The caller sets the share mode beforehand.
[[nodiscard]] uint16_t OpenRecordFileRetrying(RecordFile& f, std::string_view name,
                                              uint16_t recordSize);

/// Moves to record n (counted from 0); a position past the end is allowed, as for a write.
[[nodiscard]] uint16_t SeekRecord(RecordFile& f, uint32_t n);

/// Reads the record at the position into record (recordSize bytes) and moves on. realBytes is
/// how many bytes the file held: when the file ends inside the record, the missing bytes are
/// zero. At the end of the file nothing is read and the result is file_error::kDiskRead.
[[nodiscard]] uint16_t ReadRecord(RecordFile& f, uint8_t* record, uint16_t& realBytes);

/// Writes the whole record (recordSize bytes) at the position and moves on; a short write is
/// file_error::kDiskWrite.
[[nodiscard]] uint16_t WriteRecord(RecordFile& f, const uint8_t* record);

[[nodiscard]] uint16_t CloseRecordFile(RecordFile& f);

}  // namespace vestry
