// start_up: the time from a door's start until its caller has the first screen a caller can
// type into. Runs the built recruita on node 1 of a scratch copy of the sample BBS without its
// DEMO screen, so the door goes straight to the form, and times from just before the fork
// until the caller has received the form up to its first field (the box's fill characters and
// the cursor moved back into it). Two callers: a socket pair handed over as COM1
// (VESTRY_COM1=fd:3), and a pseudo-terminal on standard input and output (VESTRY_COM1=stdio),
// as Linux BBS packages start doors. For scale, in the same run and alternating with the door:
// a bare program (cat) started the same way that writes the very bytes the door sent, to the
// same kind of caller (the pseudo-terminal raw, as the door makes it). Prints the figures; it
// checks nothing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/door_process.h"

namespace {

constexpr const char* kUsage =
    "usage: start_up [--runs N] [--door PATH] [--bbs DIR]\n"
    "  --runs N     starts of each program on each caller (default 20)\n"
    "  --door PATH  the door program (default: recruita beside start_up)\n"
    "  --bbs DIR    the BBS to copy for the run (default: the source tree's sample/bbs)\n";

constexpr const char* kBareProgram = "/bin/cat";
constexpr int kFirstScreenTimeoutMs = 10'000;

struct Options : bench::DoorChoice {
  int runs = 20;
};

Options Parse(int argc, char** argv) {
  Options o;
  bench::ParseCommandLine(argc, argv, kUsage, [&o](const std::string& a, auto value) {
    if (a == "--runs") {
      o.runs = std::atoi(value());
      if (o.runs < 1) bench::Fail("--runs must be 1 or more");
    } else {
      return bench::TakeDoorChoice(a, value, o);
    }
    return true;
  });
  return o;
}

enum class Caller { kSocket, kPty };

/// One start: the caller's end of the line and the started process.
struct Started {
  int caller = -1;
  pid_t pid = -1;
};

/// The line for the program, the caller keeping the other end. For the pseudo-terminal, the
/// child's end is opened by the child itself (as its controlling terminal).
struct Line {
  int caller = -1;
  int program = -1;           ///< the socket's other end
  std::string terminal = "";  ///< the pseudo-terminal's name
};

Line MakeLine(Caller kind) {
  Line l;
  if (kind == Caller::kSocket) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) bench::Fail("socketpair");
    l.caller = pair[0];
    l.program = pair[1];
    return l;
  }
  l.caller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (l.caller < 0 || grantpt(l.caller) != 0 || unlockpt(l.caller) != 0) bench::Fail("openpt");
  l.terminal = ptsname(l.caller);
  return l;
}

/// In the child: the line as the program's caller, then exec. bare: the file to write, and a
/// raw terminal (the door makes its terminal raw itself).
[[noreturn]] void RunChild(const Line& line, const bench::fs::path& bbs, const std::string& door,
                           const std::string& bareFile) {
  const int null = open("/dev/null", O_RDWR);
  const int log = open((bbs / "door-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (line.terminal.empty()) {
    dup2(null, STDIN_FILENO);
    if (bareFile.empty()) {
      dup2(null, STDOUT_FILENO);
      if (line.program == 3) {
        fcntl(3, F_SETFD, 0);
      } else if (dup2(line.program, 3) < 0) {
        _exit(127);
      }
      setenv("VESTRY_COM1", "fd:3", 1);
    } else {
      dup2(line.program, STDOUT_FILENO);
    }
  } else {
    setsid();
    const int tty = open(line.terminal.c_str(), O_RDWR);
    if (tty < 0) _exit(127);
    if (!bareFile.empty()) {
      termios raw{};
      tcgetattr(tty, &raw);
      cfmakeraw(&raw);
      tcsetattr(tty, TCSANOW, &raw);
    }
    dup2(tty, STDIN_FILENO);
    dup2(tty, STDOUT_FILENO);
    setenv("VESTRY_COM1", "stdio", 1);
  }
  if (log >= 0) dup2(log, STDERR_FILENO);
  if (chdir(bbs.c_str()) != 0) _exit(127);
  setenv("PCEXPRESS", bbs.c_str(), 1);
  if (bareFile.empty()) {
    execl(door.c_str(), door.c_str(), "-N1", static_cast<char*>(nullptr));
  } else {
    execl(kBareProgram, kBareProgram, bareFile.c_str(), static_cast<char*>(nullptr));
  }
  _exit(127);
}

/// Reads the caller's end until done(received) holds; false when it ended or time ran out.
template <class Done>
bool ReadUntil(int fd, Done done, std::string* received) {
  const int64_t deadline = bench::NowNanos() + int64_t{kFirstScreenTimeoutMs} * 1'000'000;
  char buf[8192];
  while (!done(std::string_view(*received))) {
    const int64_t leftMs = (deadline - bench::NowNanos()) / 1'000'000;
    if (leftMs <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(leftMs)) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    received->append(buf, static_cast<size_t>(n));
  }
  return true;
}

/// Ends the started program: the caller hangs up (the door ends for the lost carrier; cat has
/// ended already), then it is reaped, killed after 5 s.
void Finish(Line& line, pid_t pid) {
  close(line.caller);
  if (line.program >= 0) close(line.program);
  const int64_t deadline = bench::NowNanos() + 5'000'000'000;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (bench::NowNanos() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    usleep(1000);
  }
}

/// One start, timed from just before the fork until the caller has the first screen: for the
/// door, the form up to its first field (its bytes kept in *screen); for the bare program, as
/// many bytes as screen holds.
int64_t TimeStart(Caller kind, const bench::fs::path& bbs, const std::string& door,
                  const std::string& bareFile, std::string* screen) {
  Line line = MakeLine(kind);
  const int64_t start = bench::NowNanos();
  const pid_t pid = fork();
  if (pid < 0) bench::Fail("fork");
  if (pid == 0) RunChild(line, bbs, door, bareFile);
  if (line.program >= 0) {
    close(line.program);
    line.program = -1;
  }
  std::string received;
  const size_t want = screen->size();
  const bool got =
      bareFile.empty()
          ? ReadUntil(line.caller, bench::AtFirstField, &received)
          : ReadUntil(
                line.caller, [want](std::string_view r) { return r.size() >= want; }, &received);
  const int64_t nanos = bench::NowNanos() - start;
  Finish(line, pid);
  if (!got) {
    bench::Fail(std::string(bareFile.empty() ? "the door" : "the bare program") +
                " did not send its first screen (" + std::to_string(received.size()) +
                " bytes); reports in " + (bbs / "door-stderr.txt").string());
  }
  if (bareFile.empty()) *screen = received;
  return nanos;
}

double Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]) / 1e6;
}

void Report(const char* what, const std::vector<int64_t>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::printf("  %-34s median %7.3f ms  range %7.3f - %7.3f ms\n", what, Median(v),
              static_cast<double>(*lo) / 1e6, static_cast<double>(*hi) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  bench::ScratchBbs bbs(o.bbs);
  // No introduction screen: the door goes straight to the form.
  for (const auto& entry : bench::fs::directory_iterator(bbs.dir())) {
    std::string name = entry.path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    if (name.starts_with("DEMO.")) bench::fs::remove(entry.path());
  }
  const std::string bareFile = (bbs.dir() / "first-screen.bin").string();

  std::printf("start-up until the caller has the form's first field, %d runs each, %d cores\n",
              o.runs, bench::UsableCores());
  for (const Caller kind : {Caller::kSocket, Caller::kPty}) {
    std::vector<int64_t> door, bare;
    std::string screen;
    for (int run = 0; run < o.runs; ++run) {
      door.push_back(TimeStart(kind, bbs.dir(), o.door.string(), "", &screen));
      if (run == 0) std::ofstream(bareFile, std::ios::binary) << screen;
      std::string bareScreen = screen;
      bare.push_back(TimeStart(kind, bbs.dir(), o.door.string(), bareFile, &bareScreen));
    }
    std::printf("%s (%zu bytes):\n",
                kind == Caller::kSocket ? "socket caller (fd:3)" : "pseudo-terminal (stdio)",
                screen.size());
    Report("recruita", door);
    Report("for scale, cat of the same bytes", bare);
    std::printf("  the door against the bare program: median %.2fx\n", Median(door) / Median(bare));
  }
  return 0;
}
