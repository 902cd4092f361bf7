#pragma once
// For the benchmarks that run the built door: a scratch copy of the sample BBS, and recruita
// started on node 1 with one end of a socket pair as COM1 (as a BBS package hands a door its
// caller), headless, while the benchmark plays the caller on the other end; the door's counters
// as /proc shows them.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "kit/bbs_records.h"

namespace bench {

namespace fs = std::filesystem;

inline int64_t NowNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] inline void Fail(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(1);
}

/// A benchmark's command line: each argument is handed to option(name, value), where value()
/// takes the argument after it (a missing one ends the program, saying so). An option it does
/// not know (option returns false) prints usage and ends: 0 for --help, else 2.
template <typename Option>
void ParseCommandLine(int argc, char** argv, const char* usage, Option option) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail(name + " needs a value");
      return argv[++i];
    };
    if (!option(name, value)) {
      std::fputs(usage, name == "--help" ? stdout : stderr);
      std::exit(name == "--help" ? 0 : 2);
    }
  }
}

/// The cores this process may run on (fewer than the machine's under taskset).
inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

inline fs::path ExeDir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

/// The sample BBS of the source tree, seen from build/bin.
inline fs::path DefaultSampleBbs() {
  return ExeDir().parent_path().parent_path() / "sample" / "bbs";
}

/// The door run and the BBS copied for it: the options --door and --bbs of every benchmark that
/// starts the door.
struct DoorChoice {
  fs::path door = ExeDir() / "recruita";
  fs::path bbs = DefaultSampleBbs();
};

/// For ParseCommandLine: takes --door or --bbs into choice; false for any other option.
template <typename Value>
bool TakeDoorChoice(const std::string& name, Value value, DoorChoice& choice) {
  if (name == "--door") {
    choice.door = value();
  } else if (name == "--bbs") {
    choice.bbs = value();
  } else {
    return false;
  }
  return true;
}

/// A scratch copy of a BBS directory, removed afterwards.
class ScratchBbs {
 public:
  explicit ScratchBbs(const fs::path& sample) {
    if (!fs::exists(sample / "PCEDOOR.DA1")) Fail("no sample BBS at " + sample.string());
    char pattern[] = "/tmp/recruita-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
    fs::copy(sample, dir_, fs::copy_options::recursive);
  }
  ~ScratchBbs() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ScratchBbs(const ScratchBbs&) = delete;
  ScratchBbs& operator=(const ScratchBbs&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

/// Node 1's drop file with the caller's port served by the FOSSIL service (fossil) or the UART.
inline void SetPortType(const fs::path& bbs, bool fossil) {
  const fs::path drop = bbs / "PCEDOOR.DA1";
  std::string bytes;
  {
    std::ifstream in(drop, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (bytes.size() != vestry::DoorInfo::kSize) Fail("unexpected " + drop.string());
  vestry::DoorInfo info;
  std::copy(bytes.begin(), bytes.end(), info.bytes);
  info.setPortType(fossil ? vestry::DoorInfo::kFossilPort : 0);
  std::ofstream(drop, std::ios::binary)
      .write(reinterpret_cast<const char*>(info.bytes), vestry::DoorInfo::kSize);
}

/// The door's drawing of the first box of the form ends with its 28 fill characters and as
/// many cursor-lefts: from then on the door waits for the first key.
inline bool AtFirstField(std::string_view received) {
  constexpr std::string_view kFirstBoxPlace = "\x1b[14;10H";
  constexpr std::string_view kLeft = "\x1b[1D";
  constexpr int kFirstBoxWidth = 28;
  if (received.find(kFirstBoxPlace) == std::string_view::npos) return false;
  const size_t tail = kLeft.size() * kFirstBoxWidth;
  if (received.size() < tail) return false;
  for (size_t at = received.size() - tail; at < received.size(); at += kLeft.size()) {
    if (received.substr(at, kLeft.size()) != kLeft) return false;
  }
  return true;
}

/// recruita -N1 in the scratch BBS, its COM1 a socket pair; the benchmark keeps the caller's end.
class DoorProcess {
 public:
  DoorProcess(const fs::path& door, const fs::path& bbs) : bbs_(bbs) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      Fail(std::string("socketpair: ") + std::strerror(errno));
    }
    caller_ = pair[0];
    pid_ = fork();
    if (pid_ < 0) Fail(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) RunDoor(door, bbs, pair[1]);
    close(pair[1]);
  }
  ~DoorProcess() {
    if (caller_ >= 0) close(caller_);
    if (pid_ > 0) Stop();
  }
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;

  pid_t pid() const { return pid_; }
  int caller() const { return caller_; }

  /// Reads what the door sends until done(all received so far) holds; false when the door
  /// ended or timeout_ms passed first.
  template <class Done>
  bool ReadUntil(Done done, int timeoutMs, std::string* received) {
    const int64_t deadline = NowNanos() + int64_t{timeoutMs} * 1'000'000;
    char buf[4096];
    while (!done(std::string_view(*received))) {
      const int64_t leftMs = (deadline - NowNanos()) / 1'000'000;
      if (leftMs <= 0) return false;
      pollfd p{caller_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(leftMs)) <= 0) continue;
      const ssize_t n = read(caller_, buf, sizeof buf);
      if (n <= 0) return false;
      received->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  /// Waits until the door waits in the first box of the form, pressing a key to end the
  /// introduction before it, which stays until one (Ctrl-A: the form's editor ignores it,
  /// should the introduction have gone by itself first).
  void WaitForFirstField() {
    std::string received;
    const auto introduced = [](std::string_view r) {
      return AtFirstField(r) || r.find("eSC lEAVES a bOX eMPTY.") != std::string_view::npos;
    };
    if (ReadUntil(introduced, 10'000, &received) && !AtFirstField(received) &&
        write(caller_, "\x01", 1) != 1) {
      Fail(std::string("the caller cannot send: ") + std::strerror(errno));
    }
    if (!ReadUntil(AtFirstField, 10'000, &received)) {
      Fail("the door did not reach the first field of the form (" +
           std::to_string(received.size()) + " bytes received); its reports are in " +
           LogPath(bbs_).string());
    }
  }

  /// Hangs up: the caller's end of the line is closed.
  void HangUp() {
    if (caller_ >= 0) {
      close(caller_);
      caller_ = -1;
    }
  }

  /// Reaps the door if it has ended, without waiting; true then, with its wait status.
  bool TryReap(int* status) {
    if (pid_ <= 0 || waitpid(pid_, status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  const fs::path& bbs() const { return bbs_; }

  /// Hangs up (the door ends for the lost caller) and reaps the door; SIGKILL after 5 s.
  void Stop() {
    HangUp();
    if (pid_ <= 0) return;
    const int64_t deadline = NowNanos() + 5'000'000'000;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowNanos() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10'000);
    }
    pid_ = -1;
  }

 private:
  [[noreturn]] static void RunDoor(const fs::path& door, const fs::path& bbs, int line) {
    // COM1 is descriptor 3, as telnode and BBS packages hand it over.
    if (line == 3) {
      fcntl(line, F_SETFD, 0);
    } else if (dup2(line, 3) < 0) {
      _exit(127);
    }
    // Standard input and output are not a terminal: the local screen is headless.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    // The door's console reports ("No carrier..." at the hang-up) would mix with the figures.
    const int log = open(LogPath(bbs).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) dup2(log, STDERR_FILENO);
    if (chdir(bbs.c_str()) != 0) _exit(127);
    setenv("VESTRY_COM1", "fd:3", 1);
    setenv("PCEXPRESS", bbs.c_str(), 1);
    execl(door.c_str(), door.c_str(), "-N1", static_cast<char*>(nullptr));
    std::fprintf(stderr, "bench: cannot start %s: %s\n", door.c_str(), std::strerror(errno));
    _exit(127);
  }

  static fs::path LogPath(const fs::path& bbs) { return bbs / "door-stderr.txt"; }

  fs::path bbs_;
  int caller_ = -1;
  pid_t pid_ = -1;
};

/// The whole text of a file such as one of /proc; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The number after "name:" in a /proc status text; 0 when it has none.
inline int64_t StatusField(const std::string& status, const std::string& name) {
  const size_t at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + name.size() + 1);
}

}  // namespace bench
