// key_echo_latency: the time from a caller's key to its echo. Runs the built recruita on node 1
// of a scratch copy of the sample BBS with COM1 on a socket pair, headless, waits until it
// stands in the first box of the form (28 columns, upper case), then plays a caller typing:
// one "x" at a time, timing each until its echo "X" is back; after every 20 letters as many
// Backspaces, each timed until its whole echo (cursor left, blank, cursor left) is back, so
// the box never fills. A pause between keys (1 ms unless --gap-us says otherwise) lets the
// door go back to its idle wait, as it does between a person's keys. For scale, the same keys
// answered by a bare process that echoes each byte at once, each letter to the door followed
// by one to the bare echo, so that both see the machine as it is at that moment (and each
// Backspace by one the bare echo answers with the door's three-part echo). Prints the figures,
// each beside the bare echo's; it checks nothing.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/door_process.h"

namespace {

constexpr const char* kUsage =
    "usage: key_echo_latency [--samples N] [--gap-us N] [--door PATH] [--bbs DIR]\n"
    "  --samples N  letters typed and timed (default 2000)\n"
    "  --gap-us N   pause before each key, in microseconds (default 1000)\n"
    "  --door PATH  the door program (default: recruita beside key_echo_latency)\n"
    "  --bbs DIR    the BBS to copy for the run (default: the source tree's sample/bbs)\n";

/// Letters typed before the box is cleared again; the first box holds 28.
constexpr int kLettersPerRound = 20;
constexpr std::string_view kBackspaceEcho = "\x1b[1D \x1b[1D";
constexpr int kEchoTimeoutMs = 2000;

struct Options : bench::DoorChoice {
  int samples = 2000;
  long gapMicros = 1000;
};

Options Parse(int argc, char** argv) {
  Options o;
  bench::ParseCommandLine(argc, argv, kUsage, [&o](const std::string& a, auto value) {
    if (a == "--samples") {
      o.samples = std::atoi(value());
      if (o.samples < 1) bench::Fail("--samples must be 1 or more");
    } else if (a == "--gap-us") {
      o.gapMicros = std::atol(value());
      if (o.gapMicros < 0) bench::Fail("--gap-us must be 0 or more");
    } else {
      return bench::TakeDoorChoice(a, value, o);
    }
    return true;
  });
  return o;
}

void Pause(long micros) {
  if (micros == 0) return;
  const timespec t{micros / 1'000'000, micros % 1'000'000 * 1000};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

/// Sends key on fd and returns the nanoseconds until exactly echo has come back; adds the
/// reads it took to *reads (1 a key when each echo came in one piece: one send() of the far
/// side's).
int64_t TimeKey(int fd, char key, std::string_view echo, int64_t* reads) {
  std::string received;
  const int64_t start = bench::NowNanos();
  if (write(fd, &key, 1) != 1) bench::Fail("the door's line is gone");
  char buf[64];
  while (received.size() < echo.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kEchoTimeoutMs) <= 0) {
      bench::Fail("no echo within " + std::to_string(kEchoTimeoutMs) + " ms");
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) bench::Fail("the door's line is gone");
    ++*reads;
    received.append(buf, static_cast<size_t>(n));
  }
  const int64_t nanos = bench::NowNanos() - start;
  if (received != echo) {
    bench::Fail("unexpected echo of " + std::to_string(received.size()) + " bytes");
  }
  return nanos;
}

/// A bare process that sends every byte it reads straight back, in upper case, and a Backspace
/// as the door echoes it (cursor left, blank, cursor left) in one write: the least a key's
/// round trip can take on this machine.
class BareEcho {
 public:
  BareEcho() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) bench::Fail("socketpair");
    pid_ = fork();
    if (pid_ < 0) bench::Fail("fork");
    if (pid_ == 0) {
      close(pair[0]);
      char c = 0;
      while (read(pair[1], &c, 1) == 1) {
        if (c == '\b') {
          if (write(pair[1], kBackspaceEcho.data(), kBackspaceEcho.size()) !=
              static_cast<ssize_t>(kBackspaceEcho.size())) {
            break;
          }
          continue;
        }
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (write(pair[1], &c, 1) != 1) break;
      }
      _exit(0);
    }
    close(pair[1]);
    fd_ = pair[0];
  }
  ~BareEcho() {
    close(fd_);
    waitpid(pid_, nullptr, 0);
  }
  BareEcho(const BareEcho&) = delete;
  BareEcho& operator=(const BareEcho&) = delete;

  int64_t TimeLetter() {
    int64_t reads = 0;
    return TimeKey(fd_, 'x', "X", &reads);
  }
  int64_t TimeBackspace() {
    int64_t reads = 0;
    return TimeKey(fd_, '\b', kBackspaceEcho, &reads);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

/// Context switches and run time of all of a process's threads so far.
struct ProcessCounters {
  int64_t switches = 0;
  int64_t runNanos = 0;
};

ProcessCounters ReadProcess(pid_t pid) {
  ProcessCounters c;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) bench::Fail("cannot read " + dir);
  while (const dirent* e = readdir(d)) {
    if (std::atoi(e->d_name) <= 0) continue;
    const std::string task = dir + "/" + e->d_name;
    const std::string status = bench::ReadText(task + "/status");
    c.switches += bench::StatusField(status, "voluntary_ctxt_switches") +
                  bench::StatusField(status, "nonvoluntary_ctxt_switches");
    c.runNanos += std::atoll(bench::ReadText(task + "/schedstat").c_str());
  }
  closedir(d);
  return c;
}

/// Nearest rank: the smallest sample with at least p of all samples at or below it (sorted).
double Percentile(const std::vector<int64_t>& sorted, double p) {
  const size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  return static_cast<double>(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1]) / 1e6;
}

void Report(const char* what, std::vector<int64_t> nanos) {
  std::sort(nanos.begin(), nanos.end());
  auto percentile = [&nanos](double p) { return Percentile(nanos, p); };
  std::printf("%-22s %6zu samples  median %.4f ms  p90 %.4f ms  p99 %.4f ms  max %.4f ms\n", what,
              nanos.size(), percentile(0.5), percentile(0.9), percentile(0.99),
              static_cast<double>(nanos.back()) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  bench::ScratchBbs bbs(o.bbs);
  bench::DoorProcess door(o.door, bbs.dir());
  door.WaitForFirstField();

  BareEcho bareEcho;
  std::vector<int64_t> letters, backspaces, bare, bareBackspaces;
  letters.reserve(static_cast<size_t>(o.samples));
  bare.reserve(static_cast<size_t>(o.samples));
  int inBox = 0;
  int64_t echoReads = 0;
  const ProcessCounters before = ReadProcess(door.pid());
  const ProcessCounters bareBefore = ReadProcess(bareEcho.pid());
  while (letters.size() < static_cast<size_t>(o.samples)) {
    Pause(o.gapMicros);
    letters.push_back(TimeKey(door.caller(), 'x', "X", &echoReads));
    Pause(o.gapMicros);
    bare.push_back(bareEcho.TimeLetter());
    if (++inBox < kLettersPerRound) continue;
    for (; inBox > 0; --inBox) {
      Pause(o.gapMicros);
      backspaces.push_back(TimeKey(door.caller(), '\b', kBackspaceEcho, &echoReads));
      Pause(o.gapMicros);
      bareBackspaces.push_back(bareEcho.TimeBackspace());
    }
  }
  const ProcessCounters after = ReadProcess(door.pid());
  const ProcessCounters bareAfter = ReadProcess(bareEcho.pid());
  const int64_t keys = static_cast<int64_t>(letters.size() + backspaces.size());
  const double readsPerKey = static_cast<double>(echoReads) / static_cast<double>(keys);
  door.Stop();

  std::printf(
      "key echo over a socket pair, recruita in its first field, %d cores, %ld us between "
      "keys\n",
      bench::UsableCores(), o.gapMicros);
  Report("letter -> its echo", letters);
  if (!backspaces.empty()) Report("Backspace -> its echo", backspaces);
  Report("for scale, bare echo", bare);
  if (!bareBackspaces.empty()) Report("bare echo, Backspace", bareBackspaces);
  std::sort(letters.begin(), letters.end());
  std::sort(backspaces.begin(), backspaces.end());
  std::sort(bare.begin(), bare.end());
  std::sort(bareBackspaces.begin(), bareBackspaces.end());
  std::printf("letter against the bare echo: median %.2fx, p99 %.2fx\n",
              Percentile(letters, 0.5) / Percentile(bare, 0.5),
              Percentile(letters, 0.99) / Percentile(bare, 0.99));
  if (!backspaces.empty()) {
    std::printf("Backspace against the bare echo's: median %.2fx, p99 %.2fx\n",
                Percentile(backspaces, 0.5) / Percentile(bareBackspaces, 0.5),
                Percentile(backspaces, 0.99) / Percentile(bareBackspaces, 0.99));
  }
  const double doorMicros =
      static_cast<double>(after.runNanos - before.runNanos) / 1e3 / static_cast<double>(keys);
  const double bareMicros = static_cast<double>(bareAfter.runNanos - bareBefore.runNanos) / 1e3 /
                            static_cast<double>(keys);
  std::printf(
      "the door, per key: %.2f context switches (all threads), %.1f us of processor time, "
      "%.2f reads of the caller for its echo (1: the echo came in one piece)\n",
      static_cast<double>(after.switches - before.switches) / static_cast<double>(keys), doorMicros,
      readsPerKey);
  std::printf(
      "the bare echo, per key: %.2f context switches, %.1f us of processor time: "
      "the door's is %.2fx\n",
      static_cast<double>(bareAfter.switches - bareBefore.switches) / static_cast<double>(keys),
      bareMicros, doorMicros / bareMicros);
  return 0;
}
