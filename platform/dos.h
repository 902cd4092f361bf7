#pragma once
// DOS file services on the host's file system. Drive C: is the host's root; "\" and "/" both
// separate; a relative name is relative to the working directory; a path component that does
// not exist as written is matched case-insensitively in its directory (BBS files on Linux are
// often lower case). Results carry DOS error codes: 2 file not found, 3 path not found, 4 too
// many open files, 5 access denied, 6 bad handle, 12 bad access code, 32 sharing violation.
// Sharing modes are enforced between processes with open-file-description locks on a private
// byte range of each file, so two doors on two nodes see each other's deny modes; they apply
// between two opens in one process too. Compatibility mode counts as deny-none. Handles of
// files are 5 to 254; the standard handles 0 to 4 are not served here (bad handle).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestry::platform {

namespace dos_error {
constexpr uint16_t kNone = 0;
constexpr uint16_t kInvalidFunction = 1;  ///< a seek method above 2, or a host EINVAL
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kBadHandle = 6;
constexpr uint16_t kBadAccessCode = 12;
constexpr uint16_t kSharingViolation = 32;
}  // namespace dos_error

/// Open modes: bits 0-2 access, bits 4-6 sharing.
namespace open_mode {
constexpr uint8_t kRead = 0x00;
constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kReadWrite = 0x02;
constexpr uint8_t kCompatibility = 0x00;
constexpr uint8_t kDenyAll = 0x10;
constexpr uint8_t kDenyWrite = 0x20;
constexpr uint8_t kDenyRead = 0x30;
constexpr uint8_t kDenyNone = 0x40;
}  // namespace open_mode

/// File attribute bits.
namespace attribute {
constexpr uint8_t kReadOnly = 0x01;
constexpr uint8_t kHidden = 0x02;
constexpr uint8_t kSystem = 0x04;
constexpr uint8_t kVolumeLabel = 0x08;
constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kArchive = 0x20;
}  // namespace attribute

/// A value (handle, byte count, attributes, position) or a DOS error code.
struct [[nodiscard]] DosResult {
  uint32_t value = 0;
  uint16_t error = 0;
  bool ok() const { return error == 0; }
};

/// Opens an existing file (function 3Dh) with access and sharing bits; value is the handle.
/// The sharing locks need a descriptor that can read, so a file opened for writing only must
/// be readable too (else access denied).
DosResult DosOpen(std::string_view path, uint8_t mode);
/// Creates or empties a file (function 3Ch), opened for reading and writing, compatibility mode.
/// A file another open denies writing is left whole (sharing violation). attribute::kReadOnly
/// makes a new file without write permission.
DosResult DosCreate(std::string_view path, uint8_t attributes = 0);
/// Reads up to count bytes (3Fh); value is the count read, 0 at the end of the file.
DosResult DosRead(uint16_t handle, void* buffer, uint16_t count);
/// Writes count bytes (40h); value is the count written (less on a full disk, without error).
/// A count of 0 sets the file's length to the current position, as DOS does.
DosResult DosWrite(uint16_t handle, const void* buffer, uint16_t count);
/// Closes a handle (3Eh).
[[nodiscard]] uint16_t DosClose(uint16_t handle);
/// Closes every handle still open, as DOS does when a program ends (the program's end calls it).
void DosCloseAllHandles();
/// Moves the file position (42h): whence 0 start, 1 current, 2 end; value is the new position.
DosResult DosSeek(uint16_t handle, int32_t offset, uint8_t whence);
/// Attributes of a path (4300h); value is the attribute byte: kDirectory for a directory,
/// kReadOnly for a file this process may not write, else 0.
DosResult DosGetAttributes(std::string_view path);
/// Deletes a file (41h).
[[nodiscard]] uint16_t DosDelete(std::string_view path);

/// The host path a DOS path names, matching missing components case-insensitively (the lowest
/// name when several match). A path that cannot be resolved is returned as mapped, so the
/// caller's open fails with the host's error; "C:" or no drive is the host's root for an
/// absolute path and the working directory for a relative one; another drive letter is kept
/// as written, so it names nothing.
std::string HostPath(std::string_view dos_path);

/// Process environment.
std::optional<std::string> GetEnv(std::string_view name);

}  // namespace vestry::platform
