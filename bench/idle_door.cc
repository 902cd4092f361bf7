// idle_door: what a door costs the machine while it waits for the caller's first key. Runs the
// built recruita on node 1 of a scratch copy of the sample BBS with COM1 on a socket pair,
// headless, waits until it stands in the first box of the form, then reads the processor time
// and the context switches of every one of its threads over the measuring time (10 s unless
// --seconds says otherwise) from /proc. Beside it, for scale, the same counters of a bare thread
// that only sleeps in ppoll() for a quarter of a second at a time (how the door's wait used to
// wake): what one wake-up costs on this machine. Also what the door holds: resident and
// private memory, threads, open descriptors. --fossil serves the caller's port through the
// FOSSIL service instead of the UART; --doors N starts N doors at once (each on its own copy of
// the BBS) and gives the figures in all and per door. Prints the figures; it checks nothing.

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/door_process.h"
#include "kit/bbs_records.h"

namespace {

constexpr const char* kUsage =
    "usage: idle_door [--seconds S] [--doors N] [--fossil] [--door PATH] [--bbs DIR]\n"
    "  --seconds S  how long to measure the waiting door (default 10)\n"
    "  --doors N    doors waiting at once, each on its own copy of the BBS (default 1)\n"
    "  --fossil     the caller's port through the FOSSIL service, not the UART\n"
    "  --door PATH  the door program (default: recruita beside idle_door)\n"
    "  --bbs DIR    the BBS to copy for the run (default: the source tree's sample/bbs)\n";

/// Time after the form is drawn before measuring starts, so the start-up's last work is over.
constexpr int64_t kSettleNanos = 500'000'000;
/// The longest single wait of the door's idle loop, which the reference thread copies.
constexpr long kIdleSliceNanos = 250'000'000;

struct Options : bench::DoorChoice {
  double seconds = 10;
  int doors = 1;
  bool fossil = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  bench::ParseCommandLine(argc, argv, kUsage, [&o](const std::string& a, auto value) {
    if (a == "--seconds") {
      o.seconds = std::atof(value());
      if (o.seconds <= 0) bench::Fail("--seconds must be above 0");
    } else if (a == "--doors") {
      o.doors = std::atoi(value());
      if (o.doors < 1) bench::Fail("--doors must be 1 or more");
    } else if (a == "--fossil") {
      o.fossil = true;
    } else {
      return bench::TakeDoorChoice(a, value, o);
    }
    return true;
  });
  return o;
}

/// One thread's counters as /proc shows them.
struct ThreadCounters {
  std::string name;
  int64_t runNanos = -1;  ///< schedstat; -1 when the kernel keeps none
  int64_t ticks = 0;      ///< utime + stime, in clock ticks
  int64_t switches = 0;   ///< voluntary + involuntary context switches
};

ThreadCounters ReadThread(const std::string& task) {
  ThreadCounters c;
  c.name = bench::ReadText(task + "/comm");
  if (!c.name.empty() && c.name.back() == '\n') c.name.pop_back();
  const std::string schedstat = bench::ReadText(task + "/schedstat");
  if (!schedstat.empty()) c.runNanos = std::atoll(schedstat.c_str());
  // utime and stime are fields 14 and 15; the name in field 2 may hold spaces, so count from
  // its closing parenthesis (field 3 follows it).
  const std::string stat = bench::ReadText(task + "/stat");
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14 || n == 15) c.ticks += std::atoll(field.c_str());
    }
  }
  const std::string status = bench::ReadText(task + "/status");
  c.switches = bench::StatusField(status, "voluntary_ctxt_switches") +
               bench::StatusField(status, "nonvoluntary_ctxt_switches");
  return c;
}

std::map<int, ThreadCounters> ReadThreads(pid_t pid) {
  std::map<int, ThreadCounters> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) bench::Fail("cannot read " + dir);
  while (const dirent* e = readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid > 0) threads[tid] = ReadThread(dir + "/" + e->d_name);
  }
  closedir(d);
  return threads;
}

/// What a process holds: memory in kB (resident; private, clean and dirty; anonymous, the pages
/// of its own that no file backs), threads, descriptors.
struct Footprint {
  int64_t rssKb = 0;
  int64_t privateKb = 0;
  int64_t anonymousKb = 0;
  int64_t threads = 0;
  int64_t descriptors = 0;
};

Footprint ReadFootprint(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Footprint f;
  const std::string rollup = bench::ReadText(dir + "/smaps_rollup");
  f.rssKb = bench::StatusField(rollup, "Rss");
  f.privateKb =
      bench::StatusField(rollup, "Private_Clean") + bench::StatusField(rollup, "Private_Dirty");
  f.anonymousKb = bench::StatusField(rollup, "Anonymous");
  f.threads = bench::StatusField(bench::ReadText(dir + "/status"), "Threads");
  DIR* d = opendir((dir + "/fd").c_str());
  if (d == nullptr) bench::Fail("cannot read " + dir + "/fd");
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++f.descriptors;
  }
  closedir(d);
  return f;
}

/// The reference: a thread that does nothing but wait in ppoll() a quarter second at a time.
class SleepingThread {
 public:
  SleepingThread() : thread_([this] { Run(); }) {
    while (tid_.load() == 0) usleep(1000);
  }
  ~SleepingThread() {
    stop_.store(true);
    thread_.join();
  }
  std::string TaskPath() const { return "/proc/self/task/" + std::to_string(tid_.load()); }

 private:
  void Run() {
    tid_.store(static_cast<int>(syscall(SYS_gettid)));
    const timespec slice{0, kIdleSliceNanos};
    while (!stop_.load()) ppoll(nullptr, 0, &slice, nullptr);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> tid_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::vector<std::unique_ptr<bench::ScratchBbs>> bbses;
  std::vector<std::unique_ptr<bench::DoorProcess>> doors;
  for (int i = 0; i < o.doors; ++i) {
    bbses.push_back(std::make_unique<bench::ScratchBbs>(o.bbs));
    if (o.fossil) bench::SetPortType(bbses.back()->dir(), true);
    doors.push_back(std::make_unique<bench::DoorProcess>(o.door, bbses.back()->dir()));
  }
  for (auto& door : doors) door->WaitForFirstField();
  const int64_t settled = bench::NowNanos() + kSettleNanos;
  while (bench::NowNanos() < settled) usleep(10'000);

  SleepingThread reference;
  const ThreadCounters referenceBefore = ReadThread(reference.TaskPath());
  std::vector<std::map<int, ThreadCounters>> before;
  for (auto& door : doors) before.push_back(ReadThreads(door->pid()));
  const int64_t start = bench::NowNanos();
  const int64_t end = start + static_cast<int64_t>(o.seconds * 1e9);
  while (bench::NowNanos() < end) usleep(static_cast<useconds_t>((end - bench::NowNanos()) / 1000));
  std::vector<std::map<int, ThreadCounters>> after;
  for (auto& door : doors) after.push_back(ReadThreads(door->pid()));
  const ThreadCounters referenceAfter = ReadThread(reference.TaskPath());
  const double wall = static_cast<double>(bench::NowNanos() - start) / 1e9;
  Footprint held;
  for (auto& door : doors) {
    const Footprint f = ReadFootprint(door->pid());
    held.rssKb += f.rssKb;
    held.privateKb += f.privateKb;
    held.anonymousKb += f.anonymousKb;
    held.threads += f.threads;
    held.descriptors += f.descriptors;
  }
  // The hang-up storm: every caller goes at once; each door must end 99 and write its node's
  // drop file back.
  const auto dropTime = [](const bench::DoorProcess& d) {
    return bench::fs::last_write_time(d.bbs() / "PCEDOOR.DA1");
  };
  std::vector<bench::fs::file_time_type> dropBefore;
  for (auto& door : doors) dropBefore.push_back(dropTime(*door));
  const int64_t hangup = bench::NowNanos();
  for (auto& door : doors) door->HangUp();
  std::vector<double> endedMs;
  int ended99 = 0, written = 0;
  std::vector<bool> reaped(doors.size(), false);
  const int64_t reapDeadline = hangup + 10'000'000'000;
  while (endedMs.size() < doors.size() && bench::NowNanos() < reapDeadline) {
    for (size_t i = 0; i < doors.size(); ++i) {
      int status = 0;
      if (reaped[i] || !doors[i]->TryReap(&status)) continue;
      reaped[i] = true;
      endedMs.push_back(static_cast<double>(bench::NowNanos() - hangup) / 1e6);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 99) ++ended99;
      if (dropTime(*doors[i]) != dropBefore[i]) ++written;
    }
    usleep(200);
  }
  for (auto& door : doors) door->Stop();
  std::sort(endedMs.begin(), endedMs.end());

  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  int64_t runNanos = 0, ticks = 0, switches = 0;
  bool haveSchedstat = true;
  std::printf(
      "idle door: recruita (%s) waiting in the first field, %d at once, %.1f s measured, "
      "%d cores\n",
      o.fossil ? "FOSSIL" : "UART", o.doors, wall, bench::UsableCores());
  if (o.doors == 1) {
    std::printf("  %-8s %-16s %12s %14s\n", "thread", "name", "cpu (us)", "switches/s");
  }
  for (size_t i = 0; i < doors.size(); ++i) {
    for (const auto& [tid, now] : after[i]) {
      // A thread that started while measuring counts from zero.
      const auto was = before[i].find(tid);
      const ThreadCounters zero;
      const ThreadCounters& old = was != before[i].end() ? was->second : zero;
      if (now.runNanos < 0) haveSchedstat = false;
      const int64_t threadNanos = now.runNanos >= 0
                                      ? now.runNanos - std::max<int64_t>(old.runNanos, 0)
                                      : (now.ticks - old.ticks) * 1'000'000'000 / ticksPerSecond;
      runNanos += threadNanos;
      ticks += now.ticks - old.ticks;
      switches += now.switches - old.switches;
      if (o.doors == 1) {
        std::printf("  %-8d %-16s %12.1f %14.2f\n", tid, now.name.c_str(),
                    static_cast<double>(threadNanos) / 1e3,
                    static_cast<double>(now.switches - old.switches) / wall);
      }
    }
    for (const auto& [tid, old] : before[i]) {
      if (!after[i].contains(tid))
        std::printf("  %-8d %-16s ended while measuring\n", tid, old.name.c_str());
    }
  }
  const double n = static_cast<double>(o.doors);
  const double cpuPercent = static_cast<double>(runNanos) / 1e9 / wall * 100;
  std::printf("cpu: %.4f %% of one core in all, %.4f %% a door (%s; utime+stime %.3f s)\n",
              cpuPercent, cpuPercent / n, haveSchedstat ? "from schedstat" : "from stat ticks",
              static_cast<double>(ticks) / static_cast<double>(ticksPerSecond));
  std::printf("wake-ups: %.2f per second in all, %.2f a door (context switches of all threads)\n",
              static_cast<double>(switches) / wall, static_cast<double>(switches) / wall / n);
  std::printf(
      "a door holds: %.0f kB resident, %.0f kB private, %.0f kB anonymous, %.1f threads, %.1f "
      "descriptors\n",
      static_cast<double>(held.rssKb) / n, static_cast<double>(held.privateKb) / n,
      static_cast<double>(held.anonymousKb) / n, static_cast<double>(held.threads) / n,
      static_cast<double>(held.descriptors) / n);
  if (!endedMs.empty()) {
    std::printf(
        "all %d callers hung up at once: %zu doors ended (%d with 99, %d wrote the drop "
        "file back), the median within %.1f ms, the last within %.1f ms\n",
        o.doors, endedMs.size(), ended99, written, endedMs[endedMs.size() / 2], endedMs.back());
  }
  const int64_t referenceNanos = referenceAfter.runNanos - referenceBefore.runNanos;
  const int64_t referenceWakes = referenceAfter.switches - referenceBefore.switches;
  if (referenceBefore.runNanos >= 0 && referenceWakes > 0) {
    std::printf(
        "for scale, a bare thread waking every 0.25 s: %.4f %% of one core, %.2f wake-ups/s, "
        "%.1f us per wake-up\n",
        static_cast<double>(referenceNanos) / 1e9 / wall * 100,
        static_cast<double>(referenceWakes) / wall,
        static_cast<double>(referenceNanos) / 1e3 / static_cast<double>(referenceWakes));
  }
  return 0;
}
