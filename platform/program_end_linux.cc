#include <dlfcn.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <new>

#include "platform/program_end.h"
#include "platform/program_end_host.h"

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
alignas(16) char alt_stack[kAltStackBytes];

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
constexpr int kFlagSignals[] = {SIGHUP, SIGTERM, SIGPIPE};

struct sigaction saved_fault_actions[3];
struct sigaction saved_flag_actions[3];
stack_t saved_alt_stack;

uintptr_t load_base = 0;
uintptr_t stack_low = 0;   // lowest address the main stack may grow to
uintptr_t stack_high = 0;  // its top
pthread_t main_thread;

// Where a fault on the main thread jumps to; null outside RunGuarded.
sigjmp_buf* volatile fault_return = nullptr;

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
    stack_low = reinterpret_cast<uintptr_t>(low);
    stack_high = stack_low + size;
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
  if (stack_high != 0 && address < stack_high && address + kStackGuardBytes >= stack_low) {
    return true;
  }
  return sp != 0 && address + kNearStackPointerBytes >= sp && address < sp + kNearStackPointerBytes;
}

void OnFault(int signal, siginfo_t* info, void* context) {
  sigjmp_buf* const target = fault_return;
  if (target == nullptr || !pthread_equal(pthread_self(), main_thread)) {
    // No end can be run from here (another thread, or the program is already past its exit
    // steps): the default action takes the process down when the fault repeats.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    return;
  }
  uint8_t number = kBadPointer;
  if (signal == SIGFPE) {
    number = kDivisionByZero;
  } else if (IsStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr), FaultSp(context))) {
    number = kStackOverflow;
  }
  RecordRuntimeError(number, PlaceOf(reinterpret_cast<const void*>(FaultPc(info, context))));
  siglongjmp(*target, 1);
}

void OnFlagSignal(int signal) {
  if (signal == SIGHUP) {
    SimulateHangup();
  } else {
    SimulateTerminate();
  }
}

}  // namespace

uint32_t PlaceOf(const void* code_address) {
  if (load_base == 0) load_base = LoadBase();
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code_address) - load_base);
}

void RunGuarded(void (*fn)()) {
  sigjmp_buf here;
  if (sigsetjmp(here, 1) != 0) {
    fault_return = nullptr;  // the fault trap has filled the termination state
    return;
  }
  fault_return = &here;
  try {
    fn();
  } catch (const ProgramEnd&) {
    // The termination state was filled by whoever ended the program.
  } catch (const std::bad_alloc&) {
    RecordRuntimeError(kHeapOverflow, PlaceOf(reinterpret_cast<const void*>(fn)));
  }
  fault_return = nullptr;
}

void TrapSignals() {
  load_base = LoadBase();
  main_thread = pthread_self();
  FindMainStack();

  stack_t alt{};
  alt.ss_sp = alt_stack;
  alt.ss_size = sizeof alt_stack;
  sigaltstack(&alt, &saved_alt_stack);

  struct sigaction fault {};
  fault.sa_sigaction = OnFault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fault.sa_mask);
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    sigaction(kFaultSignals[i], &fault, &saved_fault_actions[i]);
  }

  struct sigaction flag {};
  flag.sa_handler = OnFlagSignal;
  flag.sa_flags = SA_RESTART;
  sigemptyset(&flag.sa_mask);
  sigaction(SIGHUP, &flag, &saved_flag_actions[0]);
  sigaction(SIGTERM, &flag, &saved_flag_actions[1]);
  // A write to a caller who has gone must fail with EPIPE, not end the door.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_flag_actions[2]);
}

void ReleaseSignals() {
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    sigaction(kFaultSignals[i], &saved_fault_actions[i], nullptr);
  }
  for (size_t i = 0; i < std::size(kFlagSignals); ++i) {
    sigaction(kFlagSignals[i], &saved_flag_actions[i], nullptr);
  }
  sigaltstack(&saved_alt_stack, nullptr);
}

}  // namespace end_host

}  // namespace vestry::platform
