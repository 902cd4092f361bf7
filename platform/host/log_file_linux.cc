#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/log_file.h"

namespace vestry::platform {

namespace {

/// Opens the log and locks it; the lock is on the file the name still names, since another
/// process may have moved the old one aside while this one waited for it. *opened is what the
/// locked file is then, its size the end every append goes to while the lock is held.
int OpenLocked(const std::string& path, struct stat* opened) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd);
        return -1;
      }
    }
    struct stat named {};
    if (fstat(fd, opened) == 0 && stat(path.c_str(), &named) == 0 &&
        opened->st_ino == named.st_ino && opened->st_dev == named.st_dev) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool AppendToSharedLog(const std::string& path, std::string_view text, size_t limitBytes) {
  struct stat st {};
  int fd = OpenLocked(path, &st);
  if (fd < 0) return false;
  if (static_cast<size_t>(st.st_size) + text.size() > limitBytes && st.st_size > 0) {
    // Moved aside under the lock; whoever waits on the old file finds the name changed.
    if (rename(path.c_str(), (path + ".1").c_str()) == 0) {
      close(fd);
      fd = OpenLocked(path, &st);
      if (fd < 0) return false;
    }
  }
  const bool written = WriteAll(fd, text);
  // A write cut short (a full disk) leaves no part line for the next to be glued to.
  if (!written) (void)ftruncate(fd, st.st_size);
  close(fd);
  return written;
}

}  // namespace vestry::platform
