#pragma once
// For end-to-end tests of a remote caller: programs started as a BBS starts a door (in a session
// of their own, the caller's line on a descriptor or on standard input and output, no sysop
// terminal) and a scratch copy of the sample BBS.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scratch_dir.h"
#include "testing/wait.h"

extern char** environ;

namespace recruita::testing {

namespace fs = std::filesystem;

/// A scratch copy of the sample BBS, removed afterwards. Node 1 is a remote ANSI caller on
/// COM1 with the UART driver.
class CallerBbs : public vestry::test_support::ScratchBbs {
 public:
  /// The whole file; empty when it does not exist.
  std::string Read(std::string_view name) const {
    return vestry::test_support::ReadFile(dir() / name);
  }
  void Write(std::string_view name, std::string_view bytes) const {
    vestry::test_support::WriteFile(dir() / name, std::string(bytes));
  }
};

/// Reads fd, handing each piece to sink, until done() is true or the time (generous: the machine
/// may be loaded) runs out; the end of the stream stops the reading, not the waiting. Returns
/// done()'s last answer.
inline bool ReadUntil(int fd, const std::function<void(std::string_view)>& sink,
                      const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ended = false;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (ended) {
      poll(nullptr, 0, 10);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended = true;  // a pseudo-terminal's master reads EIO once the slave side is closed
    }
  }
  return true;
}

using vestry::test_support::WaitUntil;

/// Reads what fd still has: until the end of the stream, or until nothing has come for a moment
/// (for a program that has ended, whose pseudo-terminal stays open).
inline void ReadRest(int fd, const std::function<void(std::string_view)>& sink) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return;
    }
  }
}

/// How a test starts a program.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  fs::path cwd;
  /// "NAME=value" entries over the test's environment, from which every VESTRY_ and PCEXPRESS
  /// entry is taken out first.
  std::vector<std::string> env;
  int standardInput = -1;   ///< -1: /dev/null
  int standardOutput = -1;  ///< -1: /dev/null
  int descriptor3 = -1;     ///< given to the program as descriptor 3; -1: none
  /// Standard input is a terminal that becomes the program's controlling terminal.
  bool controllingTerminal = false;
};

/// A program running in a session of its own, its standard error kept; the whole session is
/// killed when the object goes (a launcher's child too).
class ChildProcess {
 public:
  explicit ChildProcess(const Launch& launch) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("VESTRY_") || entry.starts_with("PCEXPRESS=")) continue;
      env.emplace_back(entry);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{launch.program};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = launch.cwd.string();

    // Every descriptor the child gets is first copied above the standard ones, so that each
    // dup2 below makes a fresh descriptor (without close-on-exec).
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int in =
        fcntl(launch.standardInput >= 0 ? launch.standardInput : nullFd, F_DUPFD_CLOEXEC, 10);
    const int out =
        fcntl(launch.standardOutput >= 0 ? launch.standardOutput : nullFd, F_DUPFD_CLOEXEC, 10);
    const int three = launch.descriptor3 >= 0 ? fcntl(launch.descriptor3, F_DUPFD_CLOEXEC, 10) : -1;
    int err[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    const bool terminal = launch.controllingTerminal;

    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to the exec.
      setsid();
      if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
      if (three >= 0 && dup2(three, 3) < 0) _exit(126);
      if (terminal && ioctl(0, TIOCSCTTY, 0) != 0) _exit(126);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {nullFd, in, out, three, err[1]}) {
      if (fd >= 0) close(fd);
    }
    err_ = err[0];
    if (err_ >= 0) fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      if (!exited_) waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Exited() {
    TakeStandardError();
    if (exited_ || pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      TakeStandardError();
    }
    return exited_;
  }
  /// The exit code once the program has ended (-signal when killed), -1000 when it did not end
  /// in time.
  int Wait(int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Exited()) {
      if (std::chrono::steady_clock::now() > until) return -1000;
      poll(nullptr, 0, 10);
    }
    return status_;
  }
  pid_t pid() const { return pid_; }
  /// What the program wrote to standard error so far.
  const std::string& StandardError() {
    TakeStandardError();
    return stderr_;
  }

 private:
  void TakeStandardError() {
    if (err_ < 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof buffer)) > 0) stderr_.append(buffer, n);
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string stderr_;
};

}  // namespace recruita::testing
