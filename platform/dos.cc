#include "platform/dos.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/dos_host.h"

namespace vestry::platform {

namespace {

using dos_host::Access;
using dos_host::Creation;

constexpr uint8_t kAccessBits = 0x07;
constexpr uint8_t kSharingBits = 0x70;
constexpr uint8_t kAccessRead = 0;
constexpr uint8_t kAccessWrite = 1;
constexpr uint8_t kAccessReadWrite = 2;

// Handles 0 to 4 are the standard devices of DOS; files get 5 and up, at most as many as a
// DOS handle table holds.
constexpr uint16_t kFirstFileHandle = 5;
constexpr uint16_t kHandleCount = 255;

// Meanings of the sharing lock bytes. Every open holds the bytes of what it does and denies,
// and fails when another open holds a byte that conflicts.
namespace lock_byte {
constexpr int kHasRead = 1;
constexpr int kHasWrite = 2;
constexpr int kDeniesRead = 3;
constexpr int kDeniesWrite = 4;
}  // namespace lock_byte

struct OpenFile {
  int fd = -1;
  int lock_fd = -1;  ///< fd itself, or a read-only descriptor when fd cannot read
  bool can_read = false;
  bool can_write = false;
};

std::array<OpenFile, kHandleCount> handles;

uint16_t DosErrorOf(int host_error) {
  switch (host_error) {
    case 0:
      return dos_error::kNone;
    case ENOENT:
      return dos_error::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos_error::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return dos_error::kTooManyOpenFiles;
    case EBADF:
      return dos_error::kBadHandle;
    case EINVAL:
      return dos_error::kInvalidFunction;
    case EAGAIN:
      return dos_error::kSharingViolation;  // a lock another program holds
    default:
      return dos_error::kAccessDenied;  // EACCES, EPERM, EISDIR, EROFS and the rest
  }
}

// ---- Paths -------------------------------------------------------------------------------

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string joined = dir;
  if (joined.back() != '/') joined.push_back('/');
  joined += name;
  return joined;
}

struct MappedPath {
  std::string host;
  bool other_drive = false;  ///< a drive other than C:, which names nothing here
};

MappedPath MapPath(std::string_view dos_path) {
  MappedPath mapped;
  std::string_view rest = dos_path;
  if (rest.size() >= 2 && rest[1] == ':') {
    mapped.other_drive = AsciiLower(rest[0]) != 'c';
    if (mapped.other_drive) {
      for (const char c : dos_path) mapped.host.push_back(IsSeparator(c) ? '/' : c);
      return mapped;
    }
    rest.remove_prefix(2);
  }
  const bool absolute = !rest.empty() && IsSeparator(rest.front());
  std::string resolved = absolute ? "/" : "";
  bool resolving = true;
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), IsSeparator);
    const std::string_view component(rest.begin(), end);
    rest.remove_prefix(static_cast<size_t>(end - rest.begin()));
    if (!rest.empty()) rest.remove_prefix(1);
    if (component.empty()) continue;
    std::string next = Join(resolved, component);
    if (resolving && !dos_host::Exists(next)) {
      // The lowest matching name, so the choice does not depend on the directory's order.
      std::string match;
      for (const std::string& name : dos_host::DirectoryNames(resolved.empty() ? "." : resolved)) {
        if (SameIgnoringCase(name, component) && (match.empty() || name < match)) match = name;
      }
      if (match.empty()) {
        resolving = false;  // the rest cannot exist either; keep it as written
      } else {
        next = Join(resolved, match);
      }
    }
    resolved = std::move(next);
  }
  mapped.host = resolved.empty() ? "." : resolved;
  return mapped;
}

std::string ParentOf(const std::string& host_path) {
  const size_t slash = host_path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host_path.substr(0, slash);
}

// A missing file in a missing directory is "path not found", as DOS says.
uint16_t PathErrorOf(int host_error, const std::string& host_path) {
  if (host_error == ENOENT && !dos_host::Exists(ParentOf(host_path))) {
    return dos_error::kPathNotFound;
  }
  return DosErrorOf(host_error);
}

// ---- Handles and sharing ---------------------------------------------------------------

OpenFile* FileOf(uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kHandleCount) return nullptr;
  OpenFile& file = handles[handle];
  return file.fd >= 0 ? &file : nullptr;
}

int FreeHandle() {
  for (uint16_t h = kFirstFileHandle; h < kHandleCount; ++h) {
    if (handles[h].fd < 0) return h;
  }
  return -1;
}

void CloseDescriptors(const OpenFile& file) {
  if (file.lock_fd >= 0 && file.lock_fd != file.fd) dos_host::CloseFile(file.lock_fd);
  dos_host::CloseFile(file.fd);
}

// Holds the lock bytes first and looks for conflicts after: of two opens racing for
// conflicting modes, the one that looks second always sees the other, so they never both
// succeed. (A gate lock would need write access, which a reading open does not have.)
uint16_t ClaimSharing(const OpenFile& file, uint8_t sharing) {
  const bool denies_read = sharing == open_mode::kDenyAll || sharing == open_mode::kDenyRead;
  const bool denies_write = sharing == open_mode::kDenyAll || sharing == open_mode::kDenyWrite;
  struct Claim {
    bool on;
    int hold;
    int conflict;
  };
  const Claim claims[] = {
      {file.can_read, lock_byte::kHasRead, lock_byte::kDeniesRead},
      {file.can_write, lock_byte::kHasWrite, lock_byte::kDeniesWrite},
      {denies_read, lock_byte::kDeniesRead, lock_byte::kHasRead},
      {denies_write, lock_byte::kDeniesWrite, lock_byte::kHasWrite},
  };
  for (const Claim& c : claims) {
    if (!c.on) continue;
    if (const auto r = dos_host::HoldLock(file.lock_fd, c.hold); r.error != 0) {
      return DosErrorOf(r.error);
    }
  }
  for (const Claim& c : claims) {
    if (!c.on) continue;
    const auto r = dos_host::LockedByOther(file.lock_fd, c.conflict);
    if (r.error != 0) return DosErrorOf(r.error);
    if (r.value != 0) return dos_error::kSharingViolation;
  }
  return dos_error::kNone;
}

// Opens, claims the sharing mode and takes a handle; Creation::kCreateIfMissing also empties
// the file once the claim stands, so a file another program denies writing stays whole.
DosResult OpenHandle(std::string_view dos_path, uint8_t access, uint8_t sharing, Creation creation,
                     bool read_only) {
  const MappedPath path = MapPath(dos_path);
  if (path.other_drive) return {0, dos_error::kPathNotFound};
  const int handle = FreeHandle();
  if (handle < 0) return {0, dos_error::kTooManyOpenFiles};

  static constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kReadWrite};
  const auto opened = dos_host::OpenFile(path.host, kAccess[access], creation, read_only);
  if (opened.error != 0) return {0, PathErrorOf(opened.error, path.host)};
  OpenFile file;
  file.fd = static_cast<int>(opened.value);
  file.can_read = access != kAccessWrite;
  file.can_write = access != kAccessRead;
  file.lock_fd = file.fd;
  if (!file.can_read) {
    // A shared lock needs a descriptor that can read.
    const auto reader =
        dos_host::OpenFile(path.host, Access::kRead, Creation::kExistingOnly, false);
    if (reader.error != 0) {
      dos_host::CloseFile(file.fd);
      return {0, DosErrorOf(reader.error)};
    }
    file.lock_fd = static_cast<int>(reader.value);
  }
  uint16_t error = ClaimSharing(file, sharing);
  if (error == dos_error::kNone && creation == Creation::kCreateIfMissing) {
    error = DosErrorOf(dos_host::Resize(file.fd, 0).error);
  }
  if (error != dos_error::kNone) {
    CloseDescriptors(file);
    return {0, error};
  }
  handles[handle] = file;
  return {static_cast<uint32_t>(handle), dos_error::kNone};
}

}  // namespace

DosResult DosOpen(std::string_view path, uint8_t mode) {
  const uint8_t access = mode & kAccessBits;
  const uint8_t sharing = mode & kSharingBits;
  if (access > kAccessReadWrite || sharing > open_mode::kDenyNone) {
    return {0, dos_error::kBadAccessCode};
  }
  return OpenHandle(path, access, sharing, Creation::kExistingOnly, false);
}

DosResult DosCreate(std::string_view path, uint8_t attributes) {
  return OpenHandle(path, kAccessReadWrite, open_mode::kCompatibility, Creation::kCreateIfMissing,
                    (attributes & attribute::kReadOnly) != 0);
}

DosResult DosRead(uint16_t handle, void* buffer, uint16_t count) {
  const OpenFile* file = FileOf(handle);
  if (file == nullptr) return {0, dos_error::kBadHandle};
  if (!file->can_read) return {0, dos_error::kAccessDenied};
  const auto r = dos_host::ReadFile(file->fd, buffer, count);
  if (r.error != 0) return {0, DosErrorOf(r.error)};
  return {static_cast<uint32_t>(r.value), dos_error::kNone};
}

DosResult DosWrite(uint16_t handle, const void* buffer, uint16_t count) {
  const OpenFile* file = FileOf(handle);
  if (file == nullptr) return {0, dos_error::kBadHandle};
  if (!file->can_write) return {0, dos_error::kAccessDenied};
  if (count == 0) {
    // Writing nothing sets the file's length to the current position.
    const auto position = dos_host::Seek(file->fd, 0, 1);
    if (position.error != 0) return {0, DosErrorOf(position.error)};
    return {0, DosErrorOf(dos_host::Resize(file->fd, position.value).error)};
  }
  const auto r = dos_host::WriteFile(file->fd, buffer, count);
  if (r.error != 0) return {0, DosErrorOf(r.error)};
  return {static_cast<uint32_t>(r.value), dos_error::kNone};
}

uint16_t DosClose(uint16_t handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return dos_error::kBadHandle;
  CloseDescriptors(*file);
  *file = OpenFile{};
  return dos_error::kNone;
}

void DosCloseAllHandles() {
  for (uint16_t h = kFirstFileHandle; h < kHandleCount; ++h) {
    // At the program end a close that fails has no one left to tell.
    if (handles[h].fd >= 0) static_cast<void>(DosClose(h));
  }
}

DosResult DosSeek(uint16_t handle, int32_t offset, uint8_t whence) {
  const OpenFile* file = FileOf(handle);
  if (file == nullptr) return {0, dos_error::kBadHandle};
  if (whence > 2) return {0, dos_error::kInvalidFunction};
  const auto r = dos_host::Seek(file->fd, offset, whence);
  if (r.error != 0) return {0, DosErrorOf(r.error)};
  return {static_cast<uint32_t>(r.value), dos_error::kNone};
}

DosResult DosGetAttributes(std::string_view path) {
  const MappedPath mapped = MapPath(path);
  if (mapped.other_drive) return {0, dos_error::kPathNotFound};
  const auto info = dos_host::Inspect(mapped.host);
  if (info.error != 0) return {0, PathErrorOf(info.error, mapped.host)};
  if (info.directory) return {attribute::kDirectory, dos_error::kNone};
  return {info.writable ? uint32_t{0} : attribute::kReadOnly, dos_error::kNone};
}

uint16_t DosDelete(std::string_view path) {
  const MappedPath mapped = MapPath(path);
  if (mapped.other_drive) return dos_error::kPathNotFound;
  const auto r = dos_host::DeleteFile(mapped.host);
  return r.error != 0 ? PathErrorOf(r.error, mapped.host) : dos_error::kNone;
}

std::string HostPath(std::string_view dos_path) {
  return MapPath(dos_path).host;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vestry::platform
