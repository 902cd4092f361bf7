#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/dos_host.h"
#include "platform/host/idle_host.h"
#include "platform/host/serial_ports.h"
#include "platform/machine/program_end.h"

namespace vestry::platform::dos_host {

namespace {

bool FullDisk(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The sharing locks live far beyond any real data, so they never meet a lock a program takes
// on the file's contents.
constexpr off_t kLockBase = off_t{1} << 62;

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any new file
constexpr mode_t kNewReadOnlyFileMode = 0444;
// A unique file or directory is the program's scratch (the swap file, the shell's start file).
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateReadOnlyFileMode = 0400;
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr int kMaxLinks = 8;
constexpr int kUniqueNameTries = 100;

Result Failed() {
  return {0, errno};
}

flock LockBytes(short type, int first, int count) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + first;
  lock.l_len = count;
  return lock;
}

}  // namespace

Result OpenFile(const std::string& path, Access access, Creation creation, bool readOnly) {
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
  if (access != Access::kRead) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = open(path.c_str(), flags, readOnly ? kNewReadOnlyFileMode : kNewFileMode);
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
  // O_NONBLOCK was the only status flag the open set, so none is what is left.
  fcntl(fd, F_SETFL, 0);
  return {fd, 0};
}

Result ResolveForWrite(const std::string& path, std::string* resolved) {
  std::string at = path;
  std::vector<uid_t> linkOwners;
  for (;;) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      if (linkOwners.empty()) break;  // a new file, or the open will say why not
      return {0, EACCES};             // a link that leads nowhere names nothing to write
    }
    if (!S_ISLNK(st.st_mode)) {
      for (const uid_t owner : linkOwners) {
        if (owner != st.st_uid) return {0, EACCES};
      }
      break;
    }
    if (linkOwners.size() == kMaxLinks) return {0, ELOOP};
    linkOwners.push_back(st.st_uid);
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return {0, EACCES};
    std::string next(target.data(), static_cast<size_t>(n));
    const size_t slash = at.find_last_of('/');
    if (!next.starts_with('/') && slash != std::string::npos) next = at.substr(0, slash + 1) + next;
    at = std::move(next);
  }
  *resolved = std::move(at);
  return {};
}

Result CreateBeside(const std::string& path, std::optional<uint32_t> permissions,
                    std::string* made) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int tries = 0; tries < kUniqueNameTries; ++tries) {
    std::string candidate = dir + "." + name + "." + std::to_string(getpid()) + "." +
                            std::to_string(counter.fetch_add(1));
    const int fd =
        open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return Failed();
    }
    // An existing file keeps its permissions; a new one gets those of any new file.
    if (permissions) fchmod(fd, *permissions);
    *made = std::move(candidate);
    return {fd, 0};
  }
  return {0, EEXIST};
}

Result Replace(int fd, const std::string& from, const std::string& to) {
  // The data and the size that reads it back reach the disk before the rename shows the file;
  // its times need not, so fdatasync spares their write.
  if (fdatasync(fd) != 0 && errno != EINVAL) return Failed();
  return rename(from.c_str(), to.c_str()) == 0 ? Result{} : Failed();
}

Result Duplicate(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? Failed() : Result{copy, 0};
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
      if (FullDisk(errno)) break;
      if (written == 0) return Failed();
      break;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(written), 0};
}

namespace {

// Through a buffer, where the kernel cannot copy between the two files itself. Kept out of
// CopyRest so the buffer takes stack only on this path.
[[gnu::noinline]] Result CopyThroughBuffer(int from, int to, int64_t copied) {
  char buffer[4096];
  for (;;) {
    const Result got = ReadFile(from, buffer, sizeof buffer);
    if (got.error != 0 || got.value == 0) return {copied, got.error};
    const Result put = WriteFile(to, buffer, static_cast<size_t>(got.value));
    if (put.error != 0) return {copied, put.error};
    copied += put.value;
    if (put.value < got.value) return {copied, ENOSPC};
  }
}

}  // namespace

Result CopyRest(int from, int to) {
  int64_t copied = 0;
  for (;;) {
    const ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {copied, 0};
    if (n > 0) {
      copied += n;
      continue;
    }
    if (errno == EINTR) continue;
    // Another file system, a device, a kernel without the call: the bytes go through here.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      return CopyThroughBuffer(from, to, copied);
    }
    return {copied, FullDisk(errno) ? ENOSPC : errno};
  }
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
  if (stat(path.c_str(), &st) != 0) return {.error = errno};
  return {0, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), Writable(path), st.st_mode & 07777};
}

Entry LookAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {.error = errno};
  return {0, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), S_ISREG(st.st_mode), st.st_mode & 07777};
}

bool Writable(const std::string& path) {
  return access(path.c_str(), W_OK) == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  // Read from the kernel a piece at a time: the C library's directory stream takes a 32 kB
  // buffer, whose pages a door then holds for a listing of a few names. On the heap, since a
  // listing is often the deepest call of the door's start.
  constexpr size_t kPiece = 4096;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    const ssize_t n = getdents64(fd, buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
  close(fd);
  return names;
}

Result WorkingDirectory(std::string* path) {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return Failed();
  *path = buffer;
  return {};
}

Result CanonicalDirectory(const std::string& path, std::string* canonical) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return Failed();
  struct stat st {};
  if (stat(buffer, &st) != 0) return Failed();
  if (!S_ISDIR(st.st_mode)) return {0, ENOTDIR};
  *canonical = buffer;
  return {};
}

bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Result CreateNew(const std::string& path, bool readOnly) {
  const mode_t mode = readOnly ? kPrivateReadOnlyFileMode : kPrivateFileMode;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Failed();
  // A umask that takes the owner's bits away would leave a file the door cannot use again.
  fchmod(fd, mode);
  return {fd, 0};
}

Result MakePrivateDirectory(const std::string& path) {
  return mkdir(path.c_str(), kPrivateDirectoryMode) == 0 ? Result{} : Failed();
}

Result RemoveDirectory(const std::string& path) {
  return rmdir(path.c_str()) == 0 ? Result{} : Failed();
}

Result Reserve(int fd, int64_t length) {
  // glibc writes the blocks itself where the file system cannot allocate them.
  const int error = posix_fallocate(fd, 0, length);
  return error == 0 ? Result{} : Result{0, error};
}

std::vector<std::string> Environment() {
  std::vector<std::string> texts;
  for (char** entry = environ; *entry != nullptr; ++entry) texts.emplace_back(*entry);
  return texts;
}

namespace {

/// The handles a child gets as its console (-1: the door's own, -2: none).
struct ChildConsoleState {
  int consoleIn = -1;
  int consoleOut = -1;
  /// A terminal of the child's own (the seat's pseudo-terminal), or empty.
  std::string consoleTerminal;
};
ChildConsoleState childConsole;

std::vector<char*> PointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Signals the door ignores while it waits for a child, put back after.
class IgnoredSignals {
 public:
  explicit IgnoredSignals(std::initializer_list<int> signals) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal : signals) {
      saved_.push_back({signal, {}});
      sigaction(signal, &ignore, &saved_.back().action);
    }
  }
  ~IgnoredSignals() {
    for (const Saved& s : saved_) sigaction(s.signal, &s.action, nullptr);
  }
  IgnoredSignals(const IgnoredSignals&) = delete;
  IgnoredSignals& operator=(const IgnoredSignals&) = delete;

 private:
  struct Saved {
    int signal;
    struct sigaction action;
  };
  std::vector<Saved> saved_;
};

void CloseAndForget(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

/// The door's ends and the child's ends of a piped child's two pipes.
struct ChildPipes {
  int inRead = -1, inWrite = -1, outRead = -1, outWrite = -1;
  ~ChildPipes() {
    for (int* fd : {&inRead, &inWrite, &outRead, &outWrite}) CloseAndForget(*fd);
  }
  bool Open() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    inRead = in[0];
    inWrite = in[1];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    outRead = out[0];
    outWrite = out[1];
    // Only the door's ends: the child reads and writes its own as any program does.
    return fcntl(inWrite, F_SETFL, O_NONBLOCK) == 0 && fcntl(outRead, F_SETFL, O_NONBLOCK) == 0;
  }
};

void ReadOutput(int& fd, size_t limit, std::string& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing more for now
    if (n == 0) {
      CloseAndForget(fd);
      return;
    }
    const size_t room = limit - std::min(limit, output.size());
    output.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
}

void WriteInput(int& fd, const std::string& input, size_t& written) {
  while (written < input.size()) {
    const ssize_t n = write(fd, input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) break;  // the child closed its input: what is left goes nowhere
    written += static_cast<size_t>(n);
  }
  CloseAndForget(fd);
}

/// Feeds a piped child, reads what it writes and waits until it ends or its time is up, when its
/// process group is killed. The wait is the kernel's (a pidfd in poll), never a polling loop.
void Supervise(pid_t pid, const Spawn& spawn, ChildPipes& pipes, SpawnOutcome& outcome) {
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(spawn.limitMs);
  size_t written = 0;
  bool ended = pidFd < 0;  // no pidfd: waitpid below waits, with no limit
  if (spawn.input == nullptr) CloseAndForget(pipes.inWrite);
  while (!ended) {
    pollfd fds[3] = {{pidFd, POLLIN, 0}, {pipes.outRead, POLLIN, 0}, {pipes.inWrite, POLLOUT, 0}};
    int timeout = -1;
    if (spawn.limitMs > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(-pid, SIGKILL);
        outcome.timedOut = true;
        break;
      }
      timeout = static_cast<int>(left.count());
    }
    if (poll(fds, 3, timeout) <= 0) continue;
    if (fds[0].revents != 0) ended = true;
    if (fds[1].revents != 0) ReadOutput(pipes.outRead, spawn.outputLimit, outcome.output);
    if (fds[2].revents != 0) WriteInput(pipes.inWrite, *spawn.input, written);
  }
  // What the child wrote before it ended; a process it left running keeps its pipe open.
  if (pipes.outRead >= 0) ReadOutput(pipes.outRead, spawn.outputLimit, outcome.output);
  if (pidFd >= 0) close(pidFd);
}

// The terminal the child gets as its console when the door is that terminal's foreground job:
// the child is made the foreground job while it runs. -1 when there is none.
int ForegroundTerminal() {
  const int fd = childConsole.consoleIn >= 0 ? childConsole.consoleIn
                                             : (childConsole.consoleIn == -1 ? STDIN_FILENO : -1);
  if (fd < 0 || isatty(fd) == 0) return -1;
  return tcgetpgrp(fd) == getpgrp() ? fd : -1;
}

// The door's job takes the terminal back; it is in the background until then, so the
// terminal's stop signal for that is held.
void TakeTerminalBack(int fd) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTTOU);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &stop, &saved);
  tcsetpgrp(fd, getpgrp());
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void (*callerGoneNotice)(std::string& line) = nullptr;

// Tells the sysop, once, that the caller's line hung up while the child runs: the door's own
// notice on its screens, and its line on the child's terminal.
void SayCallerGone() {
  if (callerGoneNotice == nullptr) return;
  std::string line;
  callerGoneNotice(line);
  const int fd = childConsole.consoleOut >= 0
                     ? childConsole.consoleOut
                     : (childConsole.consoleOut == -1 ? STDOUT_FILENO : -1);
  if (line.empty() || fd < 0 || isatty(fd) == 0) return;
  line = "\r\n" + line + "\r\n";
  [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
}

/// How a child is ended when the door must end while it runs: told to hang up at once, then
/// asked to end, then killed.
constexpr int64_t kTermAfterMicros = 1'000'000;
constexpr int64_t kKillAfterMicros = 5'000'000;
constexpr int64_t kLongWaitMicros = 30'000'000;

// The process groups of the child and of everything it started (an interactive shell puts each
// job in a group of its own), but the door's: from /proc, each process's parent and group.
void AddGroupsUnder(pid_t child, std::vector<pid_t>& groups) {
  struct Process {
    pid_t pid, parent, group;
  };
  std::vector<Process> all;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* stat = std::fopen(path, "re");
    if (stat == nullptr) continue;
    char line[512] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    line[n] = '\0';
    // "pid (name) state parent group ...": the name may hold anything but ends at the last ")".
    const char* rest = std::strrchr(line, ')');
    int parent = 0, group = 0;
    if (rest != nullptr && std::sscanf(rest + 1, " %*c %d %d", &parent, &group) == 2) {
      all.push_back({pid, parent, group});
    }
  }
  closedir(proc);
  std::vector<pid_t> under = {child};
  for (size_t i = 0; i < under.size(); ++i) {
    for (const Process& p : all) {
      if (p.parent == under[i]) under.push_back(p.pid);
    }
  }
  const pid_t own = getpgrp();
  for (const pid_t pid : under) {
    for (const Process& p : all) {
      if (p.pid == pid && p.group != own &&
          std::find(groups.begin(), groups.end(), p.group) == groups.end()) {
        groups.push_back(p.group);
      }
    }
  }
}

void SignalGroups(const std::vector<pid_t>& groups, int signal) {
  for (const pid_t group : groups) kill(-group, signal);
}

int64_t SteadyMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// Waits for the child (leader of its own process group) to end. A signal that ends the door
// ends the child's group first: SIGHUP (as a terminal's hang-up would), SIGTERM after a
// moment, SIGKILL after a few seconds. A caller who hangs up meanwhile is only reported: the
// door ends once the child has.
int WaitForChild(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  enum class Stage { kRunning, kHungUp, kTerminated, kKilled } stage = Stage::kRunning;
  int64_t next = 0;
  bool callerGone = false;
  std::vector<pid_t> groups = {pid};
  std::vector<WaitFd> fds;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    const int64_t now = SteadyMicros();
    if (stage == Stage::kRunning && (HangupSignalled() || TerminateSignalled())) {
      AddGroupsUnder(pid, groups);
      SignalGroups(groups, SIGHUP);
      SignalGroups(groups, SIGCONT);  // a stopped job sees its signals only once it runs
      stage = Stage::kHungUp;
      next = now + kTermAfterMicros;
    } else if (stage == Stage::kHungUp && now >= next) {
      AddGroupsUnder(pid, groups);
      SignalGroups(groups, SIGTERM);
      stage = Stage::kTerminated;
      next = now + kKillAfterMicros;
    } else if (stage == Stage::kTerminated && now >= next) {
      AddGroupsUnder(pid, groups);
      SignalGroups(groups, SIGKILL);
      stage = Stage::kKilled;
    }
    if (!callerGone && SomeLineHungUp()) {
      callerGone = true;
      SayCallerGone();
    }
    fds.clear();
    if (pidfd >= 0) fds.push_back({.fd = pidfd});
    if (!callerGone) AddLineHangupFds(fds);
    int64_t timeout = kLongWaitMicros;
    if (stage == Stage::kHungUp || stage == Stage::kTerminated)
      timeout = std::max<int64_t>(next - now, 0);
    // Without a process descriptor the child's end is looked for now and then.
    if (pidfd < 0) timeout = std::min<int64_t>(timeout, kTermAfterMicros / 10);
    idle_host::WaitReady(fds, timeout);
  }
  if (pidfd >= 0) close(pidfd);
  return status;
}

}  // namespace

void SetCallerGoneNotice(void (*notice)(std::string& line)) {
  callerGoneNotice = notice;
}

void SetConsoleDescriptors(int input, int output) {
  childConsole.consoleIn = input;
  childConsole.consoleOut = output;
}

void SetConsoleTerminal(const std::string& path) {
  childConsole.consoleTerminal = path;
}

SpawnOutcome SpawnAndWait(const Spawn& spawn) {
  SpawnOutcome outcome;
  ChildPipes pipes;
  int fds[3] = {spawn.fds[0], spawn.fds[1], spawn.fds[2]};
  if (spawn.input != nullptr) {
    if (!pipes.Open()) {
      outcome.startError = errno;
      return outcome;
    }
    fds[0] = pipes.inRead;
    fds[1] = fds[2] = pipes.outWrite;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child on a terminal of its own (the seat's) leads a session of its own on it; a piped
  // child (a program the door tells of an application) has no terminal.
  const bool ownTerminal = !childConsole.consoleTerminal.empty() && spawn.input == nullptr;
  // First of the child's steps, in its new group, while its descriptors are still the door's.
  const int terminal = spawn.input == nullptr && !ownTerminal ? ForegroundTerminal() : -1;
  if (terminal >= 0) posix_spawn_file_actions_addtcsetpgrp_np(&actions, terminal);
  int nullFd = -1;
  if (childConsole.consoleIn == -2 || childConsole.consoleOut == -2)
    nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int target = 0; target < 3; ++target) {
    int source = fds[target];
    // Opened after the child's setsid: the first of them becomes its controlling terminal.
    if (source < 0 && ownTerminal) {
      posix_spawn_file_actions_addopen(&actions, target, childConsole.consoleTerminal.c_str(),
                                       O_RDWR, 0);
      continue;
    }
    const int console = target == 0 ? childConsole.consoleIn : childConsole.consoleOut;
    if (source < 0) source = console >= 0 ? console : (console == -2 ? nullFd : -1);
    // dup2 onto itself would keep the close-on-exec flag: the door's own 0, 1, 2 have none.
    if (source >= 0 && source != target) posix_spawn_file_actions_adddup2(&actions, source, target);
  }
  // Nothing of the door but the three standard handles reaches the child: not the caller's
  // socket an inherited fd:N names, not the door's files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGQUIT, SIGPIPE, SIGHUP, SIGTERM}) sigaddset(&defaults, signal);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The child leads a process group of its own, so the door can end it and everything it
  // started with it, and it is the terminal's foreground job while it runs. On a terminal of
  // its own it leads a session instead, which makes it a group's leader too (setpgid would
  // fail for a session leader, so the two are never asked together).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(
      &attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      (ownTerminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP)));

  std::vector<char*> argv = PointersTo(spawn.argv);
  std::vector<char*> envp =
      spawn.environment != nullptr ? PointersTo(*spawn.environment) : std::vector<char*>{};
  {
    // The door's terminal signals go to the child alone while it runs, as they would under DOS,
    // where the door is not running at all; a child that stops reading its input is no fault.
    // The stop key's signal stays ignored in the child (it inherits that): a program stopped
    // there would have nobody to start it again, as the door offers no job control (a shell the
    // sysop runs sets its own for its jobs).
    const IgnoredSignals ignored({SIGINT, SIGQUIT, SIGPIPE, SIGTSTP});
    pid_t pid = -1;
    const int error = posix_spawn(&pid, spawn.program.c_str(), &actions, &attributes, argv.data(),
                                  spawn.environment != nullptr ? envp.data() : environ);
    if (error != 0) {
      outcome.startError = error;
    } else {
      CloseAndForget(pipes.inRead);
      CloseAndForget(pipes.outWrite);
      int status = 0;
      if (spawn.input != nullptr || spawn.limitMs > 0) {
        Supervise(pid, spawn, pipes, outcome);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      } else {
        status = WaitForChild(pid);
      }
      if (terminal >= 0) TakeTerminalBack(terminal);
      if (WIFSIGNALED(status)) {
        outcome.signalled = true;
        outcome.code = WTERMSIG(status);
      } else {
        outcome.code = WEXITSTATUS(status);
      }
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (nullFd >= 0) close(nullFd);
  return outcome;
}

Result HoldLock(int fd, int first, int count) {
  flock lock = LockBytes(F_RDLCK, first, count);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? Result{} : Failed();
}

Result LockedByOther(int fd, int first, int count) {
  // Asking for an exclusive lock finds any lock another open file holds there.
  flock lock = LockBytes(F_WRLCK, first, count);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return Failed();
  return {lock.l_type != F_UNLCK ? 1 : 0, 0};
}

}  // namespace vestry::platform::dos_host
