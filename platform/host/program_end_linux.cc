#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <new>

#include "platform/host/program_end_host.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/program_end.h"

// The linker's name for where the program's image starts: its load base.
extern "C" const char __executable_start[];  // NOLINT(readability-identifier-naming)

namespace vestry::platform {

namespace end_host {

namespace {

constexpr uint8_t kDivisionByZero = 200;
constexpr uint8_t kStackOverflow = 202;
constexpr uint8_t kHeapOverflow = 203;
constexpr uint8_t kBadPointer = 204;

// A fault this close to the stack's limit, or to the stack pointer, is the stack running out
// (Linux keeps a guard gap of 1 MiB below the stack).
constexpr uintptr_t kStackGuardBytes = 1 << 20;
constexpr uintptr_t kNearStackPointerBytes = 64 * 1024;

constexpr size_t kAltStackBytes = 64 * 1024;

/// The fault handlers' stack, mapped at the first trap and kept. As a 64 kB array among the
/// program's variables it put the ones linked after it on a page of their own, which every
/// door then held. Null when it could not be mapped: the faults are then handled on the
/// faulting thread's stack.
void* AltStack() {
  static void* const kStack = [] {
    void* p = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }();
  return kStack;
}

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
// Every signal whose default action ends the process, but the faults and those ignored below.
constexpr int kEndSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2,
                               SIGALRM, SIGTERM, SIGVTALRM, SIGXCPU, SIGPWR};
// A write to a caller who has gone fails with EPIPE, and one past RLIMIT_FSIZE with EFBIG, the
// file layer's disk-full error: neither ends the door.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
constexpr int kShellSignalBase = 128;

/// What the traps keep: the actions and stack they replaced, a fault handed to the main
/// thread, and where the program and its main stack lie.
struct TrapState {
  struct sigaction savedFaultActions[std::size(kFaultSignals)];
  struct sigaction savedForwardAction;
  stack_t savedAltStack;

  // A fault on another thread is handed to the main thread, which ends the program; the
  // faulting thread stays parked. Its place and number wait here.
  std::atomic<uint8_t> forwardedNumber{0};
  std::atomic<uint32_t> forwardedPlace{0};
  int forwardSignal = 0;  // SIGRTMIN, known only at run time; 0 while the traps are not set

  uintptr_t loadBase = 0;
  uintptr_t stackMark = 0;  // an address on the main thread's stack; 0 before the traps are set
  uintptr_t pageSize = 0;
  pthread_t mainThread;

  // Where a fault on the main thread jumps to; null outside RunGuarded.
  sigjmp_buf* volatile faultReturn = nullptr;
};
TrapState trapState;
thread_local bool guardedHere = false;

uintptr_t LoadBase() {
  return reinterpret_cast<uintptr_t>(__executable_start);
}

/// Where the main stack lies: from high, its top, down to low, as far as it may grow.
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;  ///< 0 when not known
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// The mapping that holds stackMark, from its top down to as far as RLIMIT_STACK lets it grow,
/// but not into the mapping below it. Read from /proc/self/maps when a fault asks, with system
/// calls alone (all a fault handler may make), so that a door that never faults never reads it.
StackBounds MainStackBounds() {
  const uintptr_t mark = trapState.stackMark;
  if (mark == 0) return {};
  const int savedErrno = errno;  // the handler may return to the code it interrupted
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return {};
  }
  // Each line starts "START-END " in hexadecimal; the rest of it is skipped.
  enum class Field { kStart, kEnd, kRest } field = Field::kStart;
  uintptr_t start = 0, end = 0, previousEnd = 0;
  bool found = false;
  char buffer[4096];
  while (!found) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        field = Field::kStart;
        start = end = 0;
      } else if (field == Field::kStart) {
        if (c == '-') field = Field::kEnd;
        if (HexDigit(c) >= 0) start = start * 16 + static_cast<uintptr_t>(HexDigit(c));
      } else if (field == Field::kEnd) {
        if (c == ' ') {
          field = Field::kRest;
          found = start <= mark && mark < end;
          if (!found) previousEnd = end;
        }
        if (HexDigit(c) >= 0) end = end * 16 + static_cast<uintptr_t>(HexDigit(c));
      }
    }
  }
  close(fd);
  errno = savedErrno;
  if (!found) return {};
  uintptr_t size = end - previousEnd;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < size) {
    size = limit.rlim_cur;
  }
  size &= ~(trapState.pageSize - 1);
  return {end - size, end};
}

uintptr_t FaultPc([[maybe_unused]] const siginfo_t* info, const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return reinterpret_cast<uintptr_t>(info->si_addr);
#endif
}

uintptr_t FaultSp(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
  if (sp != 0 && address + kNearStackPointerBytes >= sp && address < sp + kNearStackPointerBytes) {
    return true;
  }
  const StackBounds stack = MainStackBounds();
  return stack.high != 0 && address < stack.high && address + kStackGuardBytes >= stack.low;
}

uint8_t FaultNumber(int signal, const siginfo_t* info, const void* context) {
  if (signal == SIGFPE) return kDivisionByZero;
  if (IsStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr), FaultSp(context))) {
    return kStackOverflow;
  }
  return kBadPointer;
}

// The faulting thread is lost: it lets go of the interrupts and sleeps until the process ends.
[[noreturn]] void ParkThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  for (;;) sigsuspend(&all);
}

// A fault on a thread other than the main one: the main thread ends the program.
[[noreturn]] void ForwardAndPark(uint8_t number, uint32_t place) {
  uint8_t none = 0;
  if (trapState.forwardedNumber.compare_exchange_strong(none, number)) {
    trapState.forwardedPlace.store(place);
    MarkThreadLostToFault();
    ReleaseInterruptsOfThisThread();
    pthread_kill(trapState.mainThread, trapState.forwardSignal);
  }
  ParkThread();
}

void OnFault(int signal, siginfo_t* info, void* context) {
  sigjmp_buf* const target = trapState.faultReturn;
  const uint8_t number = FaultNumber(signal, info, context);
  const uint32_t place = PlaceOf(reinterpret_cast<const void*>(FaultPc(info, context)));
  if (target == nullptr) {
    // No end can be run any more (the program is past its exit steps): the default action
    // takes the process down when the fault repeats.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    return;
  }
  if (!pthread_equal(pthread_self(), trapState.mainThread)) ForwardAndPark(number, place);
  RecordRuntimeError(number, place);
  siglongjmp(*target, 1);
}

// On the main thread: a fault that another thread met, ended here as if it were this one's.
void OnForwardedFault(int) {
  sigjmp_buf* const target = trapState.faultReturn;
  if (target == nullptr) return;  // the end is running already
  RecordRuntimeError(trapState.forwardedNumber.load(), trapState.forwardedPlace.load());
  siglongjmp(*target, 1);
}

void OnEndSignal(int signal) {
  if (signal == SIGHUP) {
    SimulateHangup();
  } else {
    SimulateTerminate(kShellSignalBase + signal);
  }
}

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int other : kEndSignals) sigaddset(&action.sa_mask, other);
  sigaction(signal, &action, nullptr);
}

}  // namespace

uint32_t PlaceOf(const void* codeAddress) {
  if (trapState.loadBase == 0) trapState.loadBase = LoadBase();
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(codeAddress) - trapState.loadBase);
}

bool GuardedHere() {
  return guardedHere;
}

void HandFaultToMainThread(uint8_t number, uint32_t place) {
  if (trapState.forwardSignal != 0 && trapState.faultReturn != nullptr &&
      !pthread_equal(pthread_self(), trapState.mainThread)) {
    ForwardAndPark(number, place);
  }
}

void RunGuarded(void (*fn)()) {
  sigjmp_buf here;
  if (sigsetjmp(here, 1) != 0) {
    // The fault trap has filled the termination state. Interrupts disabled where the fault
    // struck would otherwise stay disabled and the end would wait for them for good.
    trapState.faultReturn = nullptr;
    guardedHere = false;
    ReleaseInterruptsOfThisThread();
    return;
  }
  trapState.faultReturn = &here;
  guardedHere = true;
  try {
    fn();
  } catch (const ProgramEnd&) {
    // The termination state was filled by whoever ended the program.
  } catch (const std::bad_alloc&) {
    RecordRuntimeError(kHeapOverflow, PlaceOf(reinterpret_cast<const void*>(fn)));
  }
  trapState.faultReturn = nullptr;
  guardedHere = false;
  ReleaseInterruptsOfThisThread();
}

sigset_t EndSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndSignals) sigaddset(&set, signal);
  return set;
}

void HoldEndSignals() {
  const sigset_t set = EndSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TrapSignals() {
  trapState.loadBase = LoadBase();
  trapState.mainThread = pthread_self();
  trapState.stackMark = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  trapState.pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  trapState.forwardedNumber.store(0);
  trapState.forwardSignal = SIGRTMIN;

  sigaltstack(nullptr, &trapState.savedAltStack);
  if (void* stack = AltStack(); stack != nullptr) {
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = kAltStackBytes;
    sigaltstack(&alt, nullptr);
  }

  struct sigaction fault {};
  fault.sa_sigaction = OnFault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fault.sa_mask);
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    sigaction(kFaultSignals[i], &fault, &trapState.savedFaultActions[i]);
  }
  struct sigaction forward {};
  forward.sa_handler = OnForwardedFault;
  forward.sa_flags = SA_ONSTACK;
  sigemptyset(&forward.sa_mask);
  sigaction(trapState.forwardSignal, &forward, &trapState.savedForwardAction);

  for (const int signal : kEndSignals) SetAction(signal, OnEndSignal);
  for (const int signal : kIgnoredSignals) SetAction(signal, SIG_IGN);
  // Signals held during the set-up, or left blocked by the BBS, end the door too (one pending
  // already is taken now).
  const sigset_t endSignals = EndSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);
}

void ReleaseSignals() {
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    sigaction(kFaultSignals[i], &trapState.savedFaultActions[i], nullptr);
  }
  sigaction(trapState.forwardSignal, &trapState.savedForwardAction, nullptr);
  trapState.forwardSignal = 0;  // no fault can be handed to the main thread any more
  // The end has been decided and the terminal put back: a signal now must neither change the
  // exit code nor cut the last instructions short.
  for (const int signal : kEndSignals) SetAction(signal, SIG_IGN);
  sigaltstack(&trapState.savedAltStack, nullptr);
}

}  // namespace end_host

}  // namespace vestry::platform
