#include "platform/machine/program_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/host/host_line.h"
#include "platform/machine/check.h"
#include "platform/machine/dos.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/pic.h"
#include "testing/fake_platform.h"
#include "testing/memory_line.h"

namespace vestry::platform {
namespace {

// What the steps and bodies of these programs saw, in order.
std::string seen;

void StepA() {
  seen += "A";
}
void StepB() {
  seen += "B";
}
void StepC() {
  seen += "C";
}

class ProgramEnd : public testing::Test {
 protected:
  void SetUp() override {
    InstallFakePlatform();
    seen.clear();
  }
  int Run(void (*body)(), const std::vector<std::string>& args = {}) {
    return RunProgram(args, body, Host::kInProcess);
  }
};

TEST_F(ProgramEnd, StepsRunInReverseOrderOnceAtANormalEnd) {
  EXPECT_EQ(Run([] {
              InstallExitStep(StepA);
              InstallExitStep(StepB);
              InstallExitStep(StepC);
              seen += "body;";
            }),
            0);
  EXPECT_EQ(seen, "body;CBA");
}

// As DOS does at a program's end: run after run in one process, handles must not run out.
TEST_F(ProgramEnd, FilesTheProgramLeftOpenAreClosed) {
  static uint16_t handle;
  static const std::string kPath = ::testing::TempDir() + "left-open";
  EXPECT_EQ(Run([] {
              const DosResult r = DosCreate(kPath);
              ASSERT_TRUE(r.ok());
              handle = static_cast<uint16_t>(r.value);
              EndProgram(3);
            }),
            3);
  EXPECT_EQ(DosClose(handle), dos_error::kBadHandle);
  std::remove(kPath.c_str());
}

TEST_F(ProgramEnd, EndProgramUnwindsAtOnceWithItsCode) {
  EXPECT_EQ(Run([] {
              InstallExitStep(StepA);
              InstallExitStep(StepB);
              EndProgram(42);
              seen += "never";
            }),
            42);
  EXPECT_EQ(seen, "BA");
  EXPECT_EQ(termination().errorPlace, 0u);
}

TEST_F(ProgramEnd, AnEndInsideAStepAbandonsOnlyThatStep) {
  EXPECT_EQ(Run([] {
              InstallExitStep(StepA);
              InstallExitStep([] {
                seen += "B";
                EXPECT_TRUE(EndingProgram());
                EndProgram(99);
                seen += "never";
              });
              InstallExitStep(StepC);
              EndProgram(5);
            }),
            99);
  EXPECT_EQ(seen, "CBA");
  EXPECT_FALSE(EndingProgram());
}

TEST_F(ProgramEnd, ARuntimeErrorNobodyReportsIsWrittenToStandardError) {
  testing::internal::CaptureStderr();
  const int code = Run([] {
    InstallExitStep(StepA);
    RaiseRuntimeError(103);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 103);
  EXPECT_EQ(seen, "A");
  const uint32_t place = termination().errorPlace;
  EXPECT_NE(place, 0u);
  char expected[64];
  std::snprintf(expected, sizeof expected, "Runtime error 103 at %04X:%04X.\n", place >> 16,
                place & 0xFFFF);
  EXPECT_EQ(err, expected);
}

TEST_F(ProgramEnd, ARuntimeErrorTheStepReportsEndsWithItsStateCleared) {
  static Termination reported;
  testing::internal::CaptureStderr();
  const int code = Run([] {
    InstallExitStep([] {
      reported = termination();
      termination() = {};
    });
    RaiseRuntimeErrorAt(2, 0x00010ABC);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reported.exitCode, 2);
  EXPECT_EQ(reported.errorPlace, 0x00010ABCu);
}

TEST_F(ProgramEnd, TheErrorPlaceIsNeverZero) {
  testing::internal::CaptureStderr();
  Run([] { RaiseRuntimeErrorAt(201, 0); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Runtime error 201 at 0000:0001.\n");
  EXPECT_EQ(termination().errorPlace, 1u);
}

TEST_F(ProgramEnd, ARuntimeErrorInsideTheReportingStepIsNotReportedAgain) {
  static int reports = 0;
  reports = 0;
  testing::internal::CaptureStderr();
  const int code = Run([] {
    InstallExitStep(StepA);
    InstallExitStep([] {
      ++reports;
      EXPECT_EQ(termination().exitCode, 2);
      RaiseRuntimeError(101);  // as if writing a record back failed
    });
    RaiseRuntimeError(2);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(seen, "A");
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err.rfind("Runtime error 101 at ", 0), 0u) << err;
}

TEST_F(ProgramEnd, MemoryExhaustedIsRuntimeError203) {
  testing::internal::CaptureStderr();
  const int code = Run([] {
    InstallExitStep(StepA);
    throw std::bad_alloc();
  });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 203);
  EXPECT_NE(termination().errorPlace, 0u);
  EXPECT_EQ(seen, "A");
}

TEST_F(ProgramEnd, ArgumentsCountFromOne) {
  Run([] { seen = std::to_string(ArgCount()) + Arg(1) + Arg(2) + "|" + Arg(0) + Arg(3); },
      {"-N2", "/L"});
  EXPECT_EQ(seen, "2-N2/L|");
}

TEST_F(ProgramEnd, EachRunStartsFresh) {
  SimulateHangup();
  SimulateTerminate();
  Run([] {
    InstallExitStep(StepA);
    termination().exitCode = 7;
    seen += HangupSignalled() || TerminateSignalled() ? "signalled;" : "fresh;";
    SimulateHangup();
    seen += HangupSignalled() ? "hangup;" : "";
  });
  EXPECT_EQ(Run([] {
              seen += std::to_string(termination().exitCode) + ";";
              seen += HangupSignalled() ? "signalled;" : "fresh;";
            }),
            0);
  EXPECT_EQ(seen, "fresh;hangup;A0;fresh;");
}

// ---- The real host's traps, in a child process -----------------------------------------------

int reportFd = -1;
void (*childBody)() = nullptr;

void ReportTermination() {
  const std::string line = std::to_string(termination().exitCode) + " " +
                           std::to_string(termination().errorPlace != 0) + ";";
  EXPECT_EQ(write(reportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

struct ChildRun {
  int exitCode = -1;
  std::string report;  ///< what the exit step wrote: code, place set, ";"
  std::string err;     ///< the child's standard error
};

// Runs body as a real program in a child process, with an exit step that reports the
// termination state it finds.
ChildRun RunChild(void (*body)()) {
  int report[2], err[2];
  EXPECT_EQ(pipe(report), 0);
  EXPECT_EQ(pipe(err), 0);
  childBody = body;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(err[0]);
    dup2(err[1], STDERR_FILENO);
    reportFd = report[1];
    InstallFakePlatform();
    _exit(RunProgram(
        {},
        [] {
          InstallExitStep(ReportTermination);
          childBody();
        },
        Host::kReal));
  }
  close(report[1]);
  close(err[1]);
  ChildRun run;
  // A child that hangs (an end waiting for a lock it can never take) is stopped after a
  // generous time and fails the test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[] = {{report[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[] = {&run.report, &run.err};
  int openPipes = 2;
  while (openPipes > 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the child hangs";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[256];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  close(report[0]);
  close(err[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.exitCode = -WTERMSIG(status);
  return run;
}

// The faults are the point here, so the sanitizers must not stop them first.
#define VESTRY_UNCHECKED __attribute__((noinline, no_sanitize("address", "undefined")))

VESTRY_UNCHECKED void WriteThroughNull() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Each frame passes its own address on, so no frame can be reused and the stack runs out.
VESTRY_UNCHECKED int Recurse(volatile char* previous, int depth) {
  volatile char frame[512];
  frame[0] = previous[0];
  if (depth == 1 << 30) return frame[0];
  return Recurse(frame, depth + 1) + frame[1];
}

// A write just below the lowest address the main stack may grow to, far from the stack pointer
// (as a frame too large for what is left would make): only the stack's bounds tell it is the
// stack running out.
VESTRY_UNCHECKED void WriteBelowTheStack() {
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  volatile char* const below = static_cast<char*>(low) - 4096;
  *below = 1;
}

VESTRY_UNCHECKED void DivideByZero() {
  volatile int zero = 0;
  volatile int dividend = 12345;
  volatile int quotient = dividend / zero;
  (void)quotient;
}

TEST(ProgramEndTraps, ProcessorFaultsBecomeRuntimeErrorsAndTheStepsRun) {
  struct Case {
    const char* name;
    void (*body)();
    int number;
  };
  const Case cases[] = {
    {"bad pointer", WriteThroughNull, 204},
    {"bad pointer in an exit step", [] { InstallExitStep(WriteThroughNull); }, 204},
    {"stack overflow",
     [] {
       volatile char first = 0;
       Recurse(&first, 0);
     },
     202},
    {"stack overflow far from the stack pointer", WriteBelowTheStack, 202},
#if defined(__x86_64__) || defined(__i386__)  // where dividing by zero traps
    {"division by zero", DivideByZero, 200},
#endif
  };
  rlimit stack{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no limit, the stack may grow down to the mapping below it, which is then no fault.
    if (c.body == WriteBelowTheStack && stack.rlim_cur == RLIM_INFINITY) continue;
    const ChildRun run = RunChild(c.body);
    EXPECT_EQ(run.exitCode, c.number);
    EXPECT_EQ(run.report, std::to_string(c.number) + " 1;");
    EXPECT_EQ(run.err.rfind("Runtime error " + std::to_string(c.number) + " at ", 0), 0u)
        << run.err;
  }
}

// A fault where the program has disabled interrupts, or on another thread, still ends through
// the single end: the exit steps run (and can disable interrupts themselves) and report it.
void ReportWithInterruptsOff() {
  InterruptsOff off;
  ReportTermination();
}

// Runs handler as COM1's interrupt handler on the interrupt service, the main thread waiting
// until the end comes. The service is stopped in the end, though its thread never comes back.
[[noreturn]] void RunOnTheInterruptService(InterruptHandler handler) {
  InstallExitStep([] {
    ResetPcHardware();
    ReportWithInterruptsOff();
  });
  static MemoryLinePair pair = MakeMemoryLinePair();
  constexpr uint16_t kBase = 0x3F8;
  constexpr uint8_t kIrq = 4;
  AttachUart(kBase, kIrq, UartType::k16550A, pair.line.get());
  SetVector(InterruptControllers::VectorOf(kIrq), HandlerAddress(handler));
  OutPort(pic_port::kFirstMask, static_cast<uint8_t>(InPort(pic_port::kFirstMask) & ~(1 << kIrq)));
  OutPort(kBase + 1, 0x01);  // received data raises the IRQ, OUT2 lets it through
  OutPort(kBase + 4, 0x0B);
  pair.caller->Send("x");
  for (;;) pause();
}

TEST(ProgramEndTraps, AFaultWithInterruptsOffOrOnAnotherThreadEndsThroughTheEnd) {
  struct Case {
    const char* name;
    void (*body)();
  };
  const Case cases[] = {
      {"interrupts off",
       [] {
         InstallExitStep(ReportWithInterruptsOff);
         DisableInterrupts();
         WriteThroughNull();
       }},
      {"another thread",
       [] {
         InstallExitStep(ReportWithInterruptsOff);
         std::thread other(WriteThroughNull);
         other.join();
       }},
      {"an interrupt handler on the interrupt service",
       [] { RunOnTheInterruptService(WriteThroughNull); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = RunChild(c.body);
    EXPECT_EQ(run.exitCode, 204);
    EXPECT_EQ(run.report, "204 1;204 1;") << "both exit steps ran";
    EXPECT_EQ(run.err.rfind("Runtime error 204 at ", 0), 0u) << run.err;
  }
}

// A failed check ends the program the same way, wherever it fails, as run-time error 201, and
// names the check after the reports.
void FailACheck() {
  volatile bool broken = true;
  VESTRY_CHECK(!broken, "the test's invariant");
}

TEST(ProgramEndTraps, AFailedCheckEndsThroughTheEndAndIsNamed) {
  struct Case {
    const char* name;
    void (*body)();
  };
  const Case cases[] = {
      {"the program", FailACheck},
      {"an exit step", [] { InstallExitStep(FailACheck); }},
      {"interrupts off",
       [] {
         InstallExitStep(ReportWithInterruptsOff);
         DisableInterrupts();
         FailACheck();
       }},
      {"another thread",
       [] {
         InstallExitStep(ReportWithInterruptsOff);
         std::thread other(FailACheck);
         other.join();
       }},
      {"an interrupt handler on the interrupt service",
       [] { RunOnTheInterruptService(FailACheck); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = RunChild(c.body);
    EXPECT_EQ(run.exitCode, 201);
    EXPECT_EQ(run.report.rfind("201 1;", 0), 0u) << run.report;
    EXPECT_EQ(run.err.rfind("Runtime error 201 at ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\ncheck failed: platform/machine/program_end_test.cc:"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("!broken (the test's invariant)\n"), std::string::npos) << run.err;
  }
}

TEST_F(ProgramEnd, AFailedCheckInProcessComesBackAsRuntimeError201) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(FailACheck), 201);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Runtime error 201 at ", 0), 0u) << err;
  EXPECT_NE(err.find("check failed: "), std::string::npos) << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run([] {}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the next run starts without it";
}

TEST(Check, OutsideARunTheProcessAbortsNamingTheCheck) {
  EXPECT_DEATH(FailACheck(), "check failed: .*program_end_test.cc:[0-9]+: !broken");
}

// Every signal that ends a process ends the program at its next check, through its end, with
// the signal's exit code; the program acts on the flags as the kit's carrier check does.
TEST(ProgramEndTraps, EndingSignalsAreFlagsWithTheirExitCodes) {
  static int signalNumber = 0;
  struct Case {
    int signal;
    int exitCode;
  };
  const Case cases[] = {{SIGHUP, 99},     {SIGINT, 130},  {SIGQUIT, 131}, {SIGUSR1, 138},
                        {SIGUSR2, 140},   {SIGALRM, 142}, {SIGTERM, 143}, {SIGXCPU, 152},
                        {SIGVTALRM, 154}, {SIGPWR, 158}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    signalNumber = c.signal;
    const ChildRun run = RunChild([] {
      raise(signalNumber);
      if (HangupSignalled()) EndProgram(99);
      if (TerminateSignalled()) EndProgram(TerminateExitCode());
    });
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.report, std::to_string(c.exitCode) + " 0;");
  }

  // The first request counts; a signal after the end changes nothing.
  const ChildRun late = RunChild([] {
    raise(SIGUSR1);
    raise(SIGTERM);
    InstallExitStep([] { raise(SIGQUIT); });
    EndProgram(TerminateExitCode());
  });
  EXPECT_EQ(late.exitCode, 138);
}

TEST(ProgramEndTraps, AWriteToAClosedPipeFailsInsteadOfEndingTheProgram) {
  const ChildRun run = RunChild([] {
    int fds[2];
    if (pipe(fds) != 0) EndProgram(1);
    close(fds[0]);
    const bool failed = write(fds[1], "x", 1) < 0 && errno == EPIPE;
    EndProgram(failed ? 3 : 4);
  });
  EXPECT_EQ(run.exitCode, 3);
}

// The file layer reports a file grown past the limit as a full disk.
TEST(ProgramEndTraps, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProgram) {
  const ChildRun run = RunChild([] {
    char pattern[] = "/tmp/vestry-fsize-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) EndProgram(1);
    unlink(pattern);
    const rlimit small{4, 4};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) EndProgram(2);
    const bool failed = write(fd, "too long", 8) == 4 && write(fd, "x", 1) < 0 && errno == EFBIG;
    EndProgram(failed ? 3 : 4);
  });
  EXPECT_EQ(run.exitCode, 3);
}

}  // namespace
}  // namespace vestry::platform
