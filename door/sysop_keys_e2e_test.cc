// The built door with both people at once: the sysop on a pseudo-terminal (the door's own
// terminal, where it draws the local screen and reads the hot keys) and the caller on a socket
// handed over as descriptor 3, the caller's screen drawn by a real terminal emulator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "kit/bbs_records.h"
#include "testing/caller_form.h"
#include "testing/caller_process.h"
#include "testing/caller_session.h"

namespace recruita::testing {
namespace {

using vestry::DoorInfo;

/// Foregrounds of the sample BBS's chat colours, as the caller's terminal numbers them.
constexpr int kSysopYellow = 11;
constexpr int kCallerCyan = 14;

class SysopAndCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    callerFd_ = pair[0];
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    int slave = -1;
    ASSERT_EQ(openpty(&sysop_, &slave, nullptr, nullptr, &size), 0);
    fcntl(sysop_, F_SETFD, FD_CLOEXEC);
    fcntl(sysop_, F_SETFL, O_NONBLOCK);
    door_ = std::make_unique<ChildProcess>(
        Launch{.program = std::string(VESTRY_BIN_DIR) + "/recruita",
               .args = {"-N1"},
               .cwd = bbs_.dir(),
               .env = {"PCEXPRESS=" + bbs_.dir().string(), "VESTRY_COM1=fd:3", "TERM=xterm"},
               .standardInput = slave,
               .standardOutput = slave,
               .descriptor3 = pair[1],
               .controllingTerminal = true});
    close(pair[1]);
    close(slave);
    caller_ = std::make_unique<CallerSession>(callerFd_);
  }
  void TearDown() override {
    door_.reset();
    if (callerFd_ >= 0) close(callerFd_);
    if (sysop_ >= 0) close(sysop_);
  }

  /// Waits for the caller's screen, reading the sysop's terminal meanwhile so the door's
  /// drawing never blocks on it.
  bool CallerSees(const std::function<bool()>& done) {
    return caller_->WaitFor([&] {
      char buffer[4096];
      while (read(sysop_, buffer, sizeof buffer) > 0) {
      }
      return done();
    });
  }
  bool CallerSeesText(const std::string& text) {
    return CallerSees([&] { return caller_->screen().Dump().find(text) != std::string::npos; });
  }
  /// What the caller's screen shows on the cursor's row up to the cursor.
  std::string BeforeCursor() const {
    const VirtualTerminal& s = caller_->screen();
    return s.Text(s.CursorRow(), 1, s.CursorColumn() - 1);
  }
  /// The sysop types one key and waits until the caller's cursor row ends with expected: the
  /// key wait empties the local type-ahead after each key, as a keyboard buffer is emptied.
  bool SysopTypes(const std::string& keys, const std::string& expected) {
    if (write(sysop_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return false;
    return CallerSees([&] { return BeforeCursor().ends_with(expected); });
  }
  bool CallerTypes(const std::string& keys, const std::string& expected) {
    caller_->Type(keys);
    return CallerSees([&] { return BeforeCursor().ends_with(expected); });
  }

  CallerBbs bbs_;
  int callerFd_ = -1;
  int sysop_ = -1;
  std::unique_ptr<ChildProcess> door_;
  std::unique_ptr<CallerSession> caller_;
};

TEST_F(SysopAndCaller, ChatBothWaysThenTheLockoutReachesTheCallerAndTheBbs) {
  ASSERT_TRUE(caller_->WaitForForm()) << caller_->screen().Dump();

  // Alt-C as xterm sends it with its Meta key sending Escape.
  ASSERT_TRUE(write(sysop_,
                    "\x1b"
                    "c",
                    2) == 2);
  ASSERT_TRUE(CallerSeesText("tHE sYSOP iS bREAKiNG iN fOR a cHAT")) << caller_->screen().Dump();
  std::string line;
  for (char c : std::string("hallo")) {
    line += c;
    ASSERT_TRUE(SysopTypes(std::string(1, c), line)) << caller_->screen().Dump();
  }
  // Backspace from the sysop's terminal (DEL) erases on the caller's screen.
  ASSERT_TRUE(SysopTypes("\x7f", "hall")) << caller_->screen().Dump();
  ASSERT_TRUE(SysopTypes("o", "hallo")) << caller_->screen().Dump();
  ASSERT_TRUE(CallerTypes(" hi!", "hallo hi!")) << caller_->screen().Dump();
  ASSERT_TRUE(CallerTypes("\x08", "hallo hi")) << caller_->screen().Dump();
  ASSERT_TRUE(CallerTypes("?", "hallo hi?")) << caller_->screen().Dump();
  const VirtualTerminal& screen = caller_->screen();
  const int row = screen.CursorRow();
  EXPECT_EQ(screen.Foreground(row, 1), kSysopYellow);
  EXPECT_EQ(screen.Foreground(row, 7), kCallerCyan);

  // The caller's Esc ends the chat.
  caller_->Type("\x1b");
  ASSERT_TRUE(CallerSeesText("cHAT iS oVER")) << screen.Dump();

  // Alt-L: the lockout screen, then the line drops.
  ASSERT_TRUE(write(sysop_,
                    "\x1b"
                    "l",
                    2) == 2);
  EXPECT_TRUE(CallerSees([this] { return door_->Exited(); }));
  EXPECT_EQ(door_->Wait(), 0) << door_->StandardError();
  caller_->ReadRest();
  // The hang-up lets the door's output drain first: after the chat's end the caller gets the
  // whole lockout screen, and nothing else.
  const std::string lockout = bbs_.Read("TEXT/LOCKOUT.ANS");
  ASSERT_FALSE(lockout.empty());
  const std::string chatEnd = bbs_.Read("TEXT/CHATEND.ANS");
  const size_t chatEnded = caller_->received().rfind(chatEnd);
  ASSERT_NE(chatEnded, std::string::npos);
  const std::string got = caller_->received().substr(chatEnded + chatEnd.size());
  EXPECT_EQ(got, lockout);

  DoorInfo back;
  const std::string bytes = bbs_.Read("PCEDOOR.DA1");
  ASSERT_EQ(bytes.size(), DoorInfo::kSize);
  std::memcpy(back.bytes, bytes.data(), DoorInfo::kSize);
  EXPECT_EQ(back.securityLevel(), 0);
}

// Alt-Q hands the caller back to the BBS without a hang-up: the countdown's last word still
// reaches the caller before the door lets go of the line.
TEST_F(SysopAndCaller, TheThrowOutReachesTheCallerToItsLastWord) {
  ASSERT_TRUE(caller_->WaitForForm()) << caller_->screen().Dump();
  ASSERT_TRUE(write(sysop_,
                    "\x1b"
                    "q",
                    2) == 2);
  EXPECT_TRUE(CallerSees([this] { return door_->Exited(); }));
  EXPECT_EQ(door_->Wait(), 1) << door_->StandardError();
  caller_->ReadRest();
  const std::string& got = caller_->received();
  EXPECT_NE(got.find("The Sysop is throwing you out of the door!"), std::string::npos);
  EXPECT_TRUE(got.ends_with("5 4 3 2 1 Poff!"))
      << ::testing::PrintToString(got.substr(got.size() - 80));
}

}  // namespace
}  // namespace recruita::testing
