#include <dlfcn.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <new>

#include "platform/host/program_end_host.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/program_end.h"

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
  uintptr_t stackLow = 0;   // lowest address the main stack may grow to
  uintptr_t stackHigh = 0;  // its top
  pthread_t mainThread;

  // Where a fault on the main thread jumps to; null outside RunGuarded.
  sigjmp_buf* volatile faultReturn = nullptr;
};
TrapState trapState;
thread_local bool guardedHere = false;

uintptr_t LoadBase() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&RunProgram), &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

void FindMainStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    trapState.stackLow = reinterpret_cast<uintptr_t>(low);
    trapState.stackHigh = trapState.stackLow + size;
  }
  pthread_attr_destroy(&attr);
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
  if (trapState.stackHigh != 0 && address < trapState.stackHigh &&
      address + kStackGuardBytes >= trapState.stackLow) {
    return true;
  }
  return sp != 0 && address + kNearStackPointerBytes >= sp && address < sp + kNearStackPointerBytes;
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
  FindMainStack();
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
