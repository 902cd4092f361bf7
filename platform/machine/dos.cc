#include "platform/machine/dos.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/dos_host.h"
#include "platform/host/seat.h"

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
  int lockFd = -1;  ///< fd itself, or a read-only descriptor when fd cannot read
  bool canRead = false;
  bool canWrite = false;
  std::string temp;  ///< a replacement: its own name, and the path whose place it takes
  std::string target;
  // A regular file open for reading only is read a buffer ahead: a line-by-line reader then
  // costs one system call a buffer, not one a line. The descriptor's position runs ahead of the
  // handle's by what is left unread; a seek, a duplicate or a child given the handle puts it
  // back first, and a duplicated handle stops reading ahead. Another program's write to what
  // was read ahead shows after the next seek: DOS, even with sharing loaded, never promised a
  // sequential reader more than that.
  bool readsAhead = false;
  /// Allocated at the first read and left unfilled: only the bytes a read brings are set, so a
  /// short file touches no more memory than it holds.
  std::unique_ptr<uint8_t[]> ahead;
  size_t aheadPos = 0;
  size_t aheadEnd = 0;
};

constexpr size_t kReadAheadBytes = 8192;

/// The DOS services' state: the open files and how children are run.
struct DosState {
  /// A slot is made at its handle's first open: a table of closed files (each fd -1) would be
  /// written all over at the start, 32 kB of every door's memory for handles it never opens.
  std::array<std::optional<OpenFile>, kHandleCount> handles;
  /// The installed child runner; null: the host's.
  ChildProcesses* installedChildren = nullptr;
  /// The child's console is nothing at all (SetChildConsole's -2).
  bool childConsoleNone = false;
};
DosState dosState;

uint16_t DosErrorOf(int hostError) {
  switch (hostError) {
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
    case ENOMEM:
      return dos_error::kNotEnoughMemory;
    case ENOEXEC:
      return dos_error::kBadFormat;
    case EEXIST:
      return dos_error::kFileExists;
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
  bool otherDrive = false;  ///< a drive other than C:, which names nothing here
  /// What the mapping found at host itself, when it looked there (not when host holds a name
  /// it matched in a directory's list). What one operation asks of the path next, it asks of
  /// this look instead of looking again.
  std::optional<dos_host::Entry> seen;
  /// The directory of host's last component exists: the mapping went through it.
  bool parentFound = false;
};

MappedPath MapPath(std::string_view dosPath) {
  MappedPath mapped;
  std::string_view rest = dosPath;
  if (rest.size() >= 2 && rest[1] == ':') {
    mapped.otherDrive = AsciiLower(rest[0]) != 'c';
    if (mapped.otherDrive) {
      for (const char c : dosPath) mapped.host.push_back(IsSeparator(c) ? '/' : c);
      return mapped;
    }
    rest.remove_prefix(2);
  }
  const bool absolute = !rest.empty() && IsSeparator(rest.front());
  std::vector<std::string_view> components;
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), IsSeparator);
    const std::string_view component(rest.begin(), end);
    rest.remove_prefix(static_cast<size_t>(end - rest.begin()));
    if (!rest.empty()) rest.remove_prefix(1);
    if (!component.empty()) components.push_back(component);
  }
  // The path as written, and where each of its leading parts ends in it.
  std::string written = absolute ? "/" : "";
  std::vector<size_t> ends;
  for (const std::string_view component : components) {
    written = Join(written, component);
    ends.push_back(written.size());
  }
  // The longest leading part that exists as written, looked for from the whole path down (a
  // part exists only if every part before it does): a name that exists costs one look.
  size_t kept = components.size();
  std::optional<dos_host::Entry> whole;
  if (kept > 0) {
    whole = dos_host::LookAt(written);
    if (whole->error != 0) {
      --kept;
      while (kept > 0 && !dos_host::Exists(written.substr(0, ends[kept - 1]))) --kept;
    }
  }
  std::string resolved = kept > 0 ? written.substr(0, ends[kept - 1]) : (absolute ? "/" : "");
  mapped.parentFound = !components.empty();
  // Each later component is matched without regard to case; the first one known missing.
  bool resolving = true;
  bool matched = false;
  for (size_t i = kept; i < components.size(); ++i) {
    const std::string_view component = components[i];
    if (i + 1 == components.size()) mapped.parentFound = resolving;
    std::string next = Join(resolved, component);
    if (resolving && (i == kept || !dos_host::Exists(next))) {
      // The lowest matching name, so the choice does not depend on the directory's order.
      std::string match;
      for (const std::string& name : dos_host::DirectoryNames(resolved.empty() ? "." : resolved)) {
        if (SameIgnoringCase(name, component) && (match.empty() || name < match)) match = name;
      }
      if (match.empty()) {
        resolving = false;  // the rest cannot exist either; keep it as written
      } else {
        next = Join(resolved, match);
        matched = true;
      }
    }
    resolved = std::move(next);
  }
  if (whole && !matched) mapped.seen = whole;
  mapped.host = resolved.empty() ? "." : resolved;
  return mapped;
}

std::string ParentOf(const std::string& hostPath) {
  const size_t slash = hostPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return hostPath.substr(0, slash);
}

// A missing file in a missing directory is "path not found", as DOS says.
uint16_t PathErrorOf(int hostError, const std::string& hostPath) {
  if (hostError == ENOENT && !dos_host::Exists(ParentOf(hostPath))) {
    return dos_error::kPathNotFound;
  }
  return DosErrorOf(hostError);
}

// PathErrorOf for the mapped path itself, whose directory the mapping has already found or not.
uint16_t MappedPathErrorOf(int hostError, const MappedPath& path) {
  if (hostError == ENOENT && path.parentFound) return DosErrorOf(hostError);
  return PathErrorOf(hostError, path.host);
}

// Inspect of the mapped path, answered by the mapping's look where it can: an entry that is no
// symbolic link is what the look found (only write access is asked of the host), a missing one
// is missing. A link is followed, as Inspect follows it.
dos_host::PathInfo InspectMapped(const MappedPath& path) {
  if (!path.seen || path.seen->link) return dos_host::Inspect(path.host);
  const dos_host::Entry& seen = *path.seen;
  if (seen.error != 0) return {.error = seen.error};
  return {0, seen.directory, seen.regular, dos_host::Writable(path.host), seen.permissions};
}

// ResolveForWrite of the mapped path: it looks at the path only to follow a symbolic link, so
// an entry the mapping found to be none (or found missing) is written where it is. A link made
// there since is refused by the open, which never follows one for writing.
dos_host::Result ResolveMappedForWrite(const MappedPath& path, std::string* host) {
  if (path.seen && !path.seen->link) {
    *host = path.host;
    return {};
  }
  return dos_host::ResolveForWrite(path.host, host);
}

// ---- Handles and sharing ---------------------------------------------------------------

OpenFile* FileOf(uint16_t handle) {
  if (handle < kFirstFileHandle || handle >= kHandleCount) return nullptr;
  std::optional<OpenFile>& file = dosState.handles[handle];
  return file && file->fd >= 0 ? &*file : nullptr;
}

int FreeHandle() {
  for (uint16_t h = kFirstFileHandle; h < kHandleCount; ++h) {
    if (!dosState.handles[h] || dosState.handles[h]->fd < 0) return h;
  }
  return -1;
}

void CloseDescriptors(const OpenFile& file) {
  if (file.lockFd >= 0 && file.lockFd != file.fd) dos_host::CloseFile(file.lockFd);
  dos_host::CloseFile(file.fd);
}

/// Neighbouring lock bytes: count of them from first.
struct ByteRun {
  int first;
  int count;
};

/// The runs of neighbouring bytes in a set of lock bytes (bit n for byte n), lowest first.
std::vector<ByteRun> RunsOf(unsigned bytes) {
  std::vector<ByteRun> runs;
  for (int byte = 0; (bytes >> byte) != 0; ++byte) {
    if (((bytes >> byte) & 1u) == 0) continue;
    if (!runs.empty() && runs.back().first + runs.back().count == byte) {
      ++runs.back().count;
    } else {
      runs.push_back({byte, 1});
    }
  }
  return runs;
}

// Holds the lock bytes first and looks for conflicts after: of two opens racing for
// conflicting modes, the one that looks second always sees the other, so they never both
// succeed. (A gate lock would need write access, which a reading open does not have.)
uint16_t ClaimSharing(const OpenFile& file, uint8_t sharing) {
  const bool deniesRead = sharing == open_mode::kDenyAll || sharing == open_mode::kDenyRead;
  const bool deniesWrite = sharing == open_mode::kDenyAll || sharing == open_mode::kDenyWrite;
  struct Claim {
    bool on;
    int hold;
    int conflict;
  };
  const Claim claims[] = {
      {file.canRead, lock_byte::kHasRead, lock_byte::kDeniesRead},
      {file.canWrite, lock_byte::kHasWrite, lock_byte::kDeniesWrite},
      {deniesRead, lock_byte::kDeniesRead, lock_byte::kHasRead},
      {deniesWrite, lock_byte::kDeniesWrite, lock_byte::kHasWrite},
  };
  unsigned holds = 0;
  unsigned conflicts = 0;
  for (const Claim& c : claims) {
    if (!c.on) continue;
    holds |= 1u << c.hold;
    conflicts |= 1u << c.conflict;
  }
  // Neighbouring bytes in one call: a lock on a run is the locks on its bytes (the kernel
  // merges them anyway), and a test of a run finds a lock on any byte of it.
  for (const ByteRun& run : RunsOf(holds)) {
    if (const auto r = dos_host::HoldLock(file.lockFd, run.first, run.count); r.error != 0) {
      return DosErrorOf(r.error);
    }
  }
  for (const ByteRun& run : RunsOf(conflicts)) {
    const auto r = dos_host::LockedByOther(file.lockFd, run.first, run.count);
    if (r.error != 0) return DosErrorOf(r.error);
    if (r.value != 0) return dos_error::kSharingViolation;
  }
  return dos_error::kNone;
}

// Opens, claims the sharing mode and takes a handle; Creation::kCreateIfMissing also empties
// the file once the claim stands, so a file another program denies writing stays whole.
DosResult OpenHandle(std::string_view dosPath, uint8_t access, uint8_t sharing, Creation creation,
                     bool readOnly) {
  const MappedPath path = MapPath(dosPath);
  if (path.otherDrive) return {0, dos_error::kPathNotFound};
  const int handle = FreeHandle();
  if (handle < 0) return {0, dos_error::kTooManyOpenFiles};
  std::string host = path.host;
  if (access != kAccessRead) {
    if (const auto r = ResolveMappedForWrite(path, &host); r.error != 0) {
      return {0, PathErrorOf(r.error, path.host)};
    }
  }

  static constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kReadWrite};
  const auto opened = dos_host::OpenFile(host, kAccess[access], creation, readOnly);
  if (opened.error != 0) return {0, PathErrorOf(opened.error, host)};
  OpenFile file;
  file.fd = static_cast<int>(opened.value);
  file.canRead = access != kAccessWrite;
  file.canWrite = access != kAccessRead;
  file.lockFd = file.fd;
  if (!file.canRead) {
    // A shared lock needs a descriptor that can read.
    const auto reader = dos_host::OpenFile(host, Access::kRead, Creation::kExistingOnly, false);
    if (reader.error != 0) {
      dos_host::CloseFile(file.fd);
      return {0, DosErrorOf(reader.error)};
    }
    file.lockFd = static_cast<int>(reader.value);
  }
  uint16_t error = ClaimSharing(file, sharing);
  if (error == dos_error::kNone && creation == Creation::kCreateIfMissing) {
    error = DosErrorOf(dos_host::Resize(file.fd, 0).error);
  }
  if (error != dos_error::kNone) {
    CloseDescriptors(file);
    return {0, error};
  }
  // dos_host::OpenFile opens plain files only.
  file.readsAhead = !file.canWrite;
  dosState.handles[handle] = std::move(file);
  return {static_cast<uint32_t>(handle), dos_error::kNone};
}

size_t Unread(const OpenFile& file) {
  return file.aheadEnd - file.aheadPos;
}

// Drops what was read ahead and moves the descriptor back to the handle's position.
uint16_t Resync(OpenFile& file) {
  const size_t unread = Unread(file);
  file.aheadPos = file.aheadEnd = 0;
  if (unread == 0) return dos_error::kNone;
  return DosErrorOf(dos_host::Seek(file.fd, -static_cast<int64_t>(unread), 1).error);
}

// Copies what fd holds from its start to the end of to.
uint16_t CopyContent(int from, int to) {
  if (const auto r = dos_host::Seek(from, 0, 0); r.error != 0) return DosErrorOf(r.error);
  return DosErrorOf(dos_host::CopyRest(from, to).error);
}

// Whether the file at host may be replaced now: writable by this process, and no other open
// denying writing it.
uint16_t MayReplace(const std::string& host) {
  const auto reader = dos_host::OpenFile(host, Access::kRead, Creation::kExistingOnly, false);
  if (reader.error != 0) return DosErrorOf(reader.error);
  const int fd = static_cast<int>(reader.value);
  const auto denied = dos_host::LockedByOther(fd, lock_byte::kDeniesWrite, 1);
  dos_host::CloseFile(fd);
  if (denied.error != 0) return DosErrorOf(denied.error);
  return denied.value != 0 ? dos_error::kSharingViolation : dos_error::kNone;
}

void Discard(OpenFile& file) {
  CloseDescriptors(file);
  if (!file.temp.empty()) dos_host::DeleteFile(file.temp);
  file = OpenFile{};
}

}  // namespace

DosResult DosCreateReplacement(std::string_view dosPath, uint16_t start) {
  const MappedPath path = MapPath(dosPath);
  if (path.otherDrive) return {0, dos_error::kPathNotFound};
  std::string host;
  if (const auto r = ResolveMappedForWrite(path, &host); r.error != 0) {
    return {0, PathErrorOf(r.error, path.host)};
  }
  const auto info = host == path.host ? InspectMapped(path) : dos_host::Inspect(host);
  const bool exists = info.error == 0;
  if (exists && !info.regular) {
    // A device cannot be replaced; it is written where it is.
    if (start == replacement_start::kEmpty) return DosCreate(host);
    return DosOpen(host, kAccessReadWrite | open_mode::kCompatibility);
  }
  if (exists) {
    if (!info.writable) return {0, dos_error::kAccessDenied};
    if (const uint16_t e = MayReplace(host)) return {0, e};
  }
  const int handle = FreeHandle();
  if (handle < 0) return {0, dos_error::kTooManyOpenFiles};
  OpenFile file;
  const auto made = dos_host::CreateBeside(
      host, exists ? std::optional<uint32_t>(info.permissions) : std::nullopt, &file.temp);
  if (made.error != 0) return {0, PathErrorOf(made.error, host)};
  file.fd = file.lockFd = static_cast<int>(made.value);
  file.canRead = file.canWrite = true;
  file.target = host;
  uint16_t error = dos_error::kNone;
  if (start == replacement_start::kCurrentContent && exists) {
    const auto source = dos_host::OpenFile(host, Access::kRead, Creation::kExistingOnly, false);
    error = source.error != 0 ? DosErrorOf(source.error)
                              : CopyContent(static_cast<int>(source.value), file.fd);
    if (source.error == 0) dos_host::CloseFile(static_cast<int>(source.value));
  } else if (start != replacement_start::kEmpty && start != replacement_start::kCurrentContent) {
    OpenFile* from = FileOf(start);
    error = from == nullptr ? dos_error::kBadHandle : Resync(*from);
    if (error == dos_error::kNone) error = CopyContent(from->fd, file.fd);
  }
  if (error != dos_error::kNone) {
    Discard(file);
    return {0, error};
  }
  dosState.handles[handle] = std::move(file);
  return {static_cast<uint32_t>(handle), dos_error::kNone};
}

void DosAbandon(uint16_t handle) {
  if (OpenFile* file = FileOf(handle)) Discard(*file);
}

bool DosIsReplacement(uint16_t handle) {
  const OpenFile* file = FileOf(handle);
  return file != nullptr && !file->temp.empty();
}

DosResult DosDuplicate(uint16_t handle) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return {0, dos_error::kBadHandle};
  const int copy = FreeHandle();
  if (copy < 0) return {0, dos_error::kTooManyOpenFiles};
  // The two handles share one position, which a read-ahead of either would move under the
  // other: neither reads ahead from now on.
  if (const uint16_t e = Resync(*file)) return {0, e};
  file->readsAhead = false;
  const auto fd = dos_host::Duplicate(file->fd);
  if (fd.error != 0) return {0, DosErrorOf(fd.error)};
  OpenFile twin;
  twin.fd = static_cast<int>(fd.value);
  twin.lockFd = twin.fd;
  if (file->lockFd != file->fd) {
    const auto lock = dos_host::Duplicate(file->lockFd);
    if (lock.error != 0) {
      dos_host::CloseFile(twin.fd);
      return {0, DosErrorOf(lock.error)};
    }
    twin.lockFd = static_cast<int>(lock.value);
  }
  twin.canRead = file->canRead;
  twin.canWrite = file->canWrite;
  dosState.handles[copy] = std::move(twin);
  return {static_cast<uint32_t>(copy), dos_error::kNone};
}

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
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return {0, dos_error::kBadHandle};
  if (!file->canRead) return {0, dos_error::kAccessDenied};
  if (!file->readsAhead) {
    const auto r = dos_host::ReadFile(file->fd, buffer, count);
    if (r.error != 0) return {0, DosErrorOf(r.error)};
    return {static_cast<uint32_t>(r.value), dos_error::kNone};
  }
  // As many bytes as asked for unless the file ends first, as DOS reads a file.
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    if (Unread(*file) == 0) {
      if (count - done >= kReadAheadBytes) {
        const auto r = dos_host::ReadFile(file->fd, out + done, count - done);
        if (r.error != 0 && done == 0) return {0, DosErrorOf(r.error)};
        done += static_cast<size_t>(r.value);
        break;
      }
      if (file->ahead == nullptr) {
        file->ahead = std::make_unique_for_overwrite<uint8_t[]>(kReadAheadBytes);
      }
      const auto r = dos_host::ReadFile(file->fd, file->ahead.get(), kReadAheadBytes);
      if (r.error != 0 && done == 0) return {0, DosErrorOf(r.error)};
      if (r.error != 0) break;  // what was read so far is the answer; the error comes next time
      file->aheadPos = 0;
      file->aheadEnd = static_cast<size_t>(r.value);
      if (r.value == 0) break;
    }
    const size_t n = std::min(count - done, Unread(*file));
    std::copy_n(file->ahead.get() + file->aheadPos, n, out + done);
    file->aheadPos += n;
    done += n;
  }
  return {static_cast<uint32_t>(done), dos_error::kNone};
}

DosResult DosWrite(uint16_t handle, const void* buffer, uint16_t count) {
  const OpenFile* file = FileOf(handle);
  if (file == nullptr) return {0, dos_error::kBadHandle};
  if (!file->canWrite) return {0, dos_error::kAccessDenied};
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
  if (!file->temp.empty()) {
    const auto r = dos_host::Replace(file->fd, file->temp, file->target);
    if (r.error != 0) {
      Discard(*file);
      return DosErrorOf(r.error);
    }
  }
  CloseDescriptors(*file);
  *file = OpenFile{};
  return dos_error::kNone;
}

void DosCloseAllHandles() {
  // A replacement never closed is not the program's finished work: the path stays as it was.
  for (uint16_t h = kFirstFileHandle; h < kHandleCount; ++h) {
    if (dosState.handles[h] && dosState.handles[h]->fd >= 0) Discard(*dosState.handles[h]);
  }
}

DosResult DosSeek(uint16_t handle, int32_t offset, uint8_t whence) {
  OpenFile* file = FileOf(handle);
  if (file == nullptr) return {0, dos_error::kBadHandle};
  if (whence > 2) return {0, dos_error::kInvalidFunction};
  if (const uint16_t e = Resync(*file)) return {0, e};
  const auto r = dos_host::Seek(file->fd, offset, whence);
  if (r.error != 0) return {0, DosErrorOf(r.error)};
  return {static_cast<uint32_t>(r.value), dos_error::kNone};
}

DosResult DosGetAttributes(std::string_view path) {
  const MappedPath mapped = MapPath(path);
  if (mapped.otherDrive) return {0, dos_error::kPathNotFound};
  const auto info = InspectMapped(mapped);
  if (info.error != 0) return {0, MappedPathErrorOf(info.error, mapped)};
  uint32_t found = info.writable ? 0 : attribute::kReadOnly;
  // Hidden as find-first reports it: a name starting with ".", but "." and ".." themselves.
  const size_t slash = mapped.host.find_last_of('/');
  const std::string_view name =
      std::string_view(mapped.host).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.starts_with('.') && name != "." && name != "..") found |= attribute::kHidden;
  if (info.directory) found |= attribute::kDirectory;
  return {found, dos_error::kNone};
}

uint16_t DosDelete(std::string_view path) {
  const MappedPath mapped = MapPath(path);
  if (mapped.otherDrive) return dos_error::kPathNotFound;
  const auto r = dos_host::DeleteFile(mapped.host);
  return r.error != 0 ? PathErrorOf(r.error, mapped.host) : dos_error::kNone;
}

std::string HostPath(std::string_view dosPath) {
  return MapPath(dosPath).host;
}

namespace {

constexpr uint8_t kCDrive = 3;

// A host path as DOS writes a directory: "\" separators, no leading or trailing one.
std::string DosDirectoryOf(std::string_view host) {
  std::string dos;
  for (const char c : host) dos.push_back(c == '/' ? '\\' : c);
  while (!dos.empty() && dos.front() == '\\') dos.erase(dos.begin());
  while (!dos.empty() && dos.back() == '\\') dos.pop_back();
  return dos;
}

// DOS wildcards: "?" one character, "*" any run of them; letter case ignored.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

class HostChildProcesses final : public ChildProcesses {
 public:
  ChildOutcome Run(const ChildRequest& request) override {
    dos_host::Spawn spawn;
    spawn.program = MapPath(request.program).host;
    spawn.argv.push_back(spawn.program);
    spawn.argv.insert(spawn.argv.end(), request.arguments.begin(), request.arguments.end());
    if (request.environment) spawn.environment = &*request.environment;
    spawn.limitMs = request.timeLimitMs;
    if (request.pipedInput) {
      spawn.input = &*request.pipedInput;
      spawn.outputLimit = kChildOutputLimit;
    }
    for (size_t i = 0; i < 3 && !request.pipedInput; ++i) {
      const int handle = request.standardHandles[i];
      if (handle < 0) continue;
      OpenFile* file = FileOf(static_cast<uint16_t>(handle));
      if (file == nullptr) return {ChildOutcome::End::kNotStarted, 0, dos_error::kBadHandle};
      // The child reads on from the handle's position.
      if (const uint16_t e = Resync(*file)) return {ChildOutcome::End::kNotStarted, 0, e};
      spawn.fds[i] = file->fd;
    }
    dos_host::SpawnOutcome outcome = dos_host::SpawnAndWait(spawn);
    if (outcome.startError != 0) {
      return {ChildOutcome::End::kNotStarted, 0, DosErrorOf(outcome.startError)};
    }
    if (!outcome.signalled) {
      return {ChildOutcome::End::kExited, static_cast<uint8_t>(outcome.code), 0,
              std::move(outcome.output)};
    }
    constexpr int kInterruptSignal = 2;  // SIGINT on every host this runs on
    const auto code = static_cast<uint8_t>(128 + outcome.code);
    ChildOutcome::End end = outcome.code == kInterruptSignal ? ChildOutcome::End::kInterrupted
                                                             : ChildOutcome::End::kKilled;
    if (outcome.timedOut) end = ChildOutcome::End::kTimedOut;
    return {end, code, 0, std::move(outcome.output)};
  }
};

HostChildProcesses hostChildren;

}  // namespace

DosResult DosCurrentDirectory(uint8_t drive, std::string& directory) {
  if (drive != 0 && drive != kCDrive) return {0, dos_error::kInvalidDrive};
  std::string host;
  if (const auto r = dos_host::WorkingDirectory(&host); r.error != 0) {
    return {0, DosErrorOf(r.error)};
  }
  directory = DosDirectoryOf(host);
  return {};
}

DosResult DosCanonicalDirectory(std::string_view path, std::string& directory) {
  const MappedPath mapped = MapPath(path);
  if (mapped.otherDrive) return {0, dos_error::kPathNotFound};
  std::string canonical;
  const auto r = dos_host::CanonicalDirectory(mapped.host, &canonical);
  if (r.error == EIO) return {0, dos_error::kGeneralFailure};
  if (r.error != 0) return {0, dos_error::kPathNotFound};
  directory = DosDirectoryOf(canonical);
  return {};
}

DosResult DosFindFirst(std::string_view path, uint8_t attributes, DosFindState& state,
                       DosFound& found) {
  state.remaining.clear();
  const auto last =
      std::find_if(path.rbegin(), path.rend(), [](char c) { return IsSeparator(c) || c == ':'; });
  const size_t split = static_cast<size_t>(path.rend() - last);
  const std::string_view directory = path.substr(0, split);
  const std::string_view pattern = path.substr(split);
  const MappedPath mapped = MapPath(directory.empty() ? std::string_view(".") : directory);
  if (mapped.otherDrive) return {0, dos_error::kPathNotFound};
  const auto info = InspectMapped(mapped);
  if (info.error == EIO) return {0, dos_error::kGeneralFailure};
  if (info.error != 0 || !info.directory) return {0, dos_error::kPathNotFound};
  std::vector<std::string> names = dos_host::DirectoryNames(mapped.host);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!WildcardMatch(pattern, name)) continue;
    const auto entry = dos_host::Inspect(Join(mapped.host, name));
    if (entry.error == EIO) return {0, dos_error::kGeneralFailure};
    if (entry.error != 0) continue;  // a dangling link names nothing
    DosFound f;
    f.name = name;
    if (!entry.writable) f.attributes |= attribute::kReadOnly;
    if (name.front() == '.') f.attributes |= attribute::kHidden;
    f.attributes |= entry.directory ? attribute::kDirectory : attribute::kArchive;
    const uint8_t special = f.attributes & (attribute::kHidden | attribute::kDirectory);
    if ((special & ~attributes) != 0) continue;
    state.remaining.push_back(std::move(f));
  }
  std::reverse(state.remaining.begin(), state.remaining.end());
  return DosFindNext(state, found);
}

DosResult DosFindNext(DosFindState& state, DosFound& found) {
  if (state.remaining.empty()) return {0, dos_error::kNoMoreFiles};
  found = std::move(state.remaining.back());
  state.remaining.pop_back();
  return {};
}

namespace {

/// Makes a new entry with a unique name in directory, as DOS makes the name: from the clock,
/// passing over a name already taken. make creates the host path it is given (EEXIST when
/// taken). name is set to directory, a "\" when it ends in none, and the name made.
DosResult MakeUnique(std::string_view directory, std::string& name,
                     const std::function<dos_host::Result(const std::string&)>& make) {
  const MappedPath mapped = MapPath(directory.empty() ? std::string_view(".") : directory);
  if (mapped.otherDrive) return {0, dos_error::kPathNotFound};
  auto seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() &
                                    0xFFFFFFFF);
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt, seed = seed * 1664525u + 1013904223u) {
    char made[9];
    std::snprintf(made, sizeof made, "%08X", static_cast<unsigned>(seed));
    const auto created = make(Join(mapped.host, made));
    if (created.error == EEXIST) continue;
    if (created.error != 0) return {0, PathErrorOf(created.error, Join(mapped.host, made))};
    name = std::string(directory);
    if (!name.empty() && !IsSeparator(name.back()) && name.back() != ':') name += '\\';
    name += made;
    return {static_cast<uint32_t>(created.value), dos_error::kNone};
  }
  return {0, dos_error::kAccessDenied};
}

}  // namespace

DosResult DosCreateUnique(std::string_view directory, uint8_t attributes, std::string& name) {
  const int handle = FreeHandle();
  if (handle < 0) return {0, dos_error::kTooManyOpenFiles};
  const bool readOnly = (attributes & attribute::kReadOnly) != 0;
  const DosResult created = MakeUnique(directory, name, [readOnly](const std::string& path) {
    return dos_host::CreateNew(path, readOnly);
  });
  if (!created.ok()) return created;
  OpenFile file;
  file.fd = file.lockFd = static_cast<int>(created.value);
  file.canRead = file.canWrite = true;
  dosState.handles[handle] = std::move(file);
  return {static_cast<uint32_t>(handle), dos_error::kNone};
}

uint16_t DosCreatePrivateDirectory(std::string_view directory, std::string& name) {
  return MakeUnique(directory, name, dos_host::MakePrivateDirectory).error;
}

uint16_t DosRemoveDirectory(std::string_view path) {
  const MappedPath mapped = MapPath(path);
  if (mapped.otherDrive) return dos_error::kPathNotFound;
  const auto r = dos_host::RemoveDirectory(mapped.host);
  return r.error != 0 ? PathErrorOf(r.error, mapped.host) : dos_error::kNone;
}

uint16_t DosReserveSpace(uint16_t handle, uint32_t length) {
  const OpenFile* file = FileOf(handle);
  if (file == nullptr) return dos_error::kBadHandle;
  if (!file->canWrite) return dos_error::kAccessDenied;
  const auto r = dos_host::Reserve(file->fd, length);
  if (r.error == ENOSPC || r.error == EFBIG || r.error == EDQUOT) return dos_error::kAccessDenied;
  return DosErrorOf(r.error);
}

bool DosIsExecutable(std::string_view path) {
  const MappedPath mapped = MapPath(path);
  return !mapped.otherDrive && dos_host::Executable(mapped.host);
}

std::vector<std::string> EnvironmentStrings() {
  return dos_host::Environment();
}

void SetCallerGoneNotice(void (*notice)(std::string& line)) {
  dos_host::SetCallerGoneNotice(notice);
}

void SetChildConsole(int input, int output) {
  // -2: nothing, /dev/null.
  dosState.childConsoleNone = input == -2;
  dos_host::SetConsoleDescriptors(input, output);
}

void SetChildTerminal(std::string_view path) {
  dos_host::SetConsoleTerminal(std::string(path));
}

bool ChildHasTerminal() {
  return !dosState.childConsoleNone || seat().LendsTerminal();
}

ChildProcesses& childProcesses() {
  return dosState.installedChildren != nullptr ? *dosState.installedChildren : hostChildren;
}

void SetChildProcesses(ChildProcesses* runner) {
  dosState.installedChildren = runner;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vestry::platform
