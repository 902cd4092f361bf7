#include "platform/machine/console_report.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "platform/host/serial_ports.h"
#include "platform/machine/ascii.h"
#include "platform/machine/cp437.h"
#include "platform/machine/screen.h"

namespace vestry::platform {

namespace {

constexpr char kBell = 7;
constexpr char kBackspace = static_cast<char>(ascii::kBackspace);
constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;

/// The reports kept for standard error after the end.
struct KeptReportState {
  std::string kept;
  std::string hints;  ///< KeepHint's lines, UTF-8
};
KeptReportState reportState;

/// Warnings kept for a log opened later; a few are plenty, the rest reached standard error.
constexpr size_t kEarlyWarnings = 32;
std::vector<std::string> earlyWarnings;

/// Where warnings go, set and forgotten together with the log.
struct LogSinkState {
  LogSink logSink = nullptr;
  /// Standard error is the caller's line: warnings and kept reports stay off it.
  bool stderrIsCallers = false;
};
LogSinkState sinkState;

/// True when descriptor fd is the same file as one of others.
bool SameFileAsOneOf(int fd, std::initializer_list<int> others) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return false;
  for (const int other : others) {
    struct stat st {};
    if (fstat(other, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
  }
  return false;
}

void Keep(std::string_view text) {
  for (const char c : text) {
    if (c != kCarriageReturn) reportState.kept.push_back(c);
  }
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void ConsoleWrite(std::string_view text) {
  screen().Write(text);
  Keep(text);
  RefreshViewIfDue();
}

void ConsoleWriteLn(std::string_view text) {
  ConsoleWrite(text);
  ConsoleWrite("\r\n");
}

void KeepScreenAsReport() {
  const Screen& s = screen();
  std::string rows;
  size_t endOfLastText = 0;
  for (int row = s.WindowTop(); row <= s.WindowBottom(); ++row) {
    int last = s.WindowRight();
    while (last >= s.WindowLeft() && (s.At(last, row).ch == ' ' || s.At(last, row).ch == 0)) {
      --last;
    }
    for (int column = s.WindowLeft(); column <= last; ++column) {
      rows.push_back(static_cast<char>(s.At(column, row).ch));
    }
    if (last >= s.WindowLeft()) endOfLastText = rows.size();
    rows.push_back(kLineFeed);
  }
  rows.resize(endOfLastText);
  if (!rows.empty()) rows.push_back(kLineFeed);
  reportState.kept += rows;
}

const std::string& KeptReports() {
  return reportState.kept;
}

const std::string& KeptHints() {
  return reportState.hints;
}

void SetLogSink(LogSink sink) {
  sinkState.logSink = sink;
  sinkState.stderrIsCallers = sink != nullptr && CallerOnStdio() &&
                              SameFileAsOneOf(STDERR_FILENO, {STDOUT_FILENO, STDIN_FILENO});
  if (sink == nullptr) return;
  for (const std::string& line : earlyWarnings) sink(line);
  earlyWarnings.clear();
}

void Warn(std::string_view utf8Line) {
  if (sinkState.logSink != nullptr) {
    sinkState.logSink(utf8Line);
  } else if (earlyWarnings.size() < kEarlyWarnings) {
    earlyWarnings.emplace_back(utf8Line);
  }
  if (sinkState.stderrIsCallers) return;
  WriteAll(STDERR_FILENO, utf8Line);
  WriteAll(STDERR_FILENO, "\n");
}

void KeepHint(std::string_view utf8) {
  reportState.hints.append(utf8);
  reportState.hints.push_back(kLineFeed);
}

void FlushKeptReports(bool onTerminal) {
  std::string utf8;
  for (const char c : reportState.kept) {
    // The bell was heard and the backspace moved the cursor when the report was written.
    if (c == kBell || c == kBackspace) continue;
    if (c == kLineFeed) {
      utf8.push_back(kLineFeed);
    } else {
      utf8 += Cp437ToUtf8(static_cast<unsigned char>(c));
    }
  }
  // With the log holding them, standard error that is the caller's line gets none of it.
  if (!sinkState.stderrIsCallers) {
    WriteAll(onTerminal ? STDOUT_FILENO : STDERR_FILENO, utf8);
    WriteAll(STDERR_FILENO, reportState.hints);
  }
  reportState = KeptReportState{};
}

void ForgetKeptReports() {
  reportState = KeptReportState{};
  // A new run opens its own log; warnings of the platform's set-up still wait for it.
  sinkState = LogSinkState{};
}

}  // namespace vestry::platform
