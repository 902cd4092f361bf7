#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_host.h"

namespace vestry::platform::dos_host {

namespace {

// The sharing locks live far beyond any real data, so they never meet a lock a program takes
// on the file's contents.
constexpr off_t kLockBase = off_t{1} << 62;

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any new file
constexpr mode_t kNewReadOnlyFileMode = 0444;

Result Failed() {
  return {0, errno};
}

flock LockByte(short type, int byte) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + byte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

Result OpenFile(const std::string& path, Access access, Creation creation, bool read_only) {
  // Non-blocking, so a FIFO or a device can never hold the door in open(); what it is decides
  // right after.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (access) {
    case Access::kRead:
      flags |= O_RDONLY;
      break;
    case Access::kWrite:
      flags |= O_WRONLY;
      break;
    case Access::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (creation == Creation::kCreateIfMissing) flags |= O_CREAT;
  int fd;
  do {
    fd = open(path.c_str(), flags, read_only ? kNewReadOnlyFileMode : kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  // A FIFO opened for writing with no reader: not a file the door can use.
  if (fd < 0 && errno == ENXIO) return {0, EACCES};
  if (fd < 0) return Failed();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return {0, error};
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return {0, EISDIR};
  }
  // Only plain files are DOS files: a FIFO, a device or a socket would block or never end.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {0, EACCES};
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {fd, 0};
}

Result CloseFile(int fd) {
  return close(fd) == 0 ? Result{} : Failed();
}

Result ReadFile(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? Failed() : Result{n, 0};
}

Result WriteFile(int fd, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  size_t written = 0;
  while (written < count) {
    const ssize_t n = write(fd, bytes + written, count - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full disk stores what fits and says how much, as DOS does.
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
      if (written == 0) return Failed();
      break;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(written), 0};
}

Result Resize(int fd, int64_t length) {
  return ftruncate(fd, length) == 0 ? Result{} : Failed();
}

Result Seek(int fd, int64_t offset, int whence) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t position = lseek(fd, offset, kWhence[whence]);
  return position < 0 ? Failed() : Result{position, 0};
}

Result DeleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? Result{} : Failed();
}

PathInfo Inspect(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {errno, false, false};
  return {0, S_ISDIR(st.st_mode), access(path.c_str(), W_OK) == 0};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

Result HoldLock(int fd, int byte) {
  flock lock = LockByte(F_RDLCK, byte);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? Result{} : Failed();
}

Result LockedByOther(int fd, int byte) {
  // Asking for an exclusive lock finds any lock another open file holds there.
  flock lock = LockByte(F_WRLCK, byte);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return Failed();
  return {lock.l_type != F_UNLCK ? 1 : 0, 0};
}

}  // namespace vestry::platform::dos_host
