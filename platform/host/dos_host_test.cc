#include "platform/host/dos_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vestry::platform::dos_host {
namespace {

/// Every byte value, more of them than one buffer holds.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

/// A file open for reading and writing with nothing in it, gone when closed.
int EmptyFile() {
  char name[] = "/tmp/vestry-copy-XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  return fd;
}

std::string ReadBack(int fd) {
  std::string s;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) s.append(buffer, n);
  return s;
}

/// What from is, after `skip` bytes already read: a plain file, which the kernel copies itself,
/// or a pipe, whose bytes go through the program.
struct Source {
  const char* kind;
  int fd;
  int writer = -1;  // the pipe's other end
};

Source Make(const char* kind, const std::string& content, size_t skip) {
  if (std::string(kind) == "file") {
    const int fd = EmptyFile();
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    lseek(fd, static_cast<off_t>(skip), SEEK_SET);
    return {kind, fd};
  }
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  EXPECT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(ends[1]);
  std::string skipped(skip, '\0');
  EXPECT_EQ(read(ends[0], skipped.data(), skip), static_cast<ssize_t>(skip));
  return {kind, ends[0]};
}

TEST(DosHost, CopyRestCopiesWhatFollowsThePositionToTheEnd) {
  const std::string content = Pattern(70'001);
  for (const char* kind : {"file", "pipe"}) {
    SCOPED_TRACE(kind);
    const Source from = Make(kind, content, 1'000);
    const int to = EmptyFile();
    ASSERT_EQ(write(to, "head", 4), 4);
    const Result r = CopyRest(from.fd, to);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.value, 69'001);
    EXPECT_EQ(ReadBack(to), "head" + content.substr(1'000));
    close(from.fd);
    close(to);
  }
}

TEST(DosHost, CopyRestStopsAtAFullDiskSayingHowFarItGot) {
  const std::string content = Pattern(20'000);
  for (const char* kind : {"file", "pipe"}) {
    SCOPED_TRACE(kind);
    const Source from = Make(kind, content, 0);
    const int to = EmptyFile();
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 8'192;
    const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    const Result r = CopyRest(from.fd, to);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r.error, ENOSPC);
    EXPECT_EQ(r.value, 8'192);
    EXPECT_EQ(ReadBack(to), content.substr(0, 8'192));
    close(from.fd);
    close(to);
  }
}

}  // namespace
}  // namespace vestry::platform::dos_host
