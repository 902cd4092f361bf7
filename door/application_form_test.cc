// The door run in this process on the fake platform: the virtual clock lets a caller who walks
// away time out in milliseconds.

#include "door/application_form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/door_test_harness.h"

namespace recruita {
namespace {

using vestry::door_test::DoorTestBbs;

/// Runs the door with the BBS directory as its working directory, where APPLY.TXT goes.
class DoorInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(bbs_.dir().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_dir_), 0);
    free(old_dir_);
  }
  int RunDoorToEnd() {
    return bbs_.Run({"-N0"}, [] { RunDoor(); });
  }

  /// Noon: without a drop file the time limit is 0 from midnight, so a run in the first minute
  /// after midnight would end by time at once.
  static vestry::platform::DateTime Noon() {
    vestry::platform::DateTime t;
    t.hour = 12;
    return t;
  }
  DoorTestBbs bbs_{Noon()};
  char* old_dir_ = nullptr;
};

TEST_F(DoorInProcess, ACallerWhoWalksAwayLeavesOnlyTheTwoBlankLines) {
  int64_t start = bbs_.fake().clock.Micros();
  EXPECT_EQ(RunDoorToEnd(), 0);
  EXPECT_GE(bbs_.fake().clock.Micros() - start, 179'000'000) << "ended by the inactivity time-out";
  EXPECT_EQ(bbs_.ReadFile("APPLY.TXT"), " \r\n \r\n");
}

TEST_F(DoorInProcess, AnsweredFormEndsWithZeroAndTheAnswersInOrder) {
  // Every key the door reads empties the local type-ahead, so the keys come a moment apart.
  auto& keyboard = bbs_.fake().keyboard;
  int64_t at = bbs_.fake().clock.Micros();
  for (int i = 0; i < 17; ++i) {
    for (char c : std::string(i == 0 ? "handle\r" : "a\r")) {
      at += 100'000;
      keyboard.Push(at, static_cast<uint8_t>(c));
    }
  }
  EXPECT_EQ(RunDoorToEnd(), 0) << DoorTestBbs::reports();
  std::string apply = bbs_.ReadFile("APPLY.TXT");
  size_t handle = apply.find("hANDLE   : HANDLE\r\nrEAL nAME: A\r\n");
  size_t quiz = apply.find("XNT  : A\r\n");
  EXPECT_NE(handle, std::string::npos) << apply;
  EXPECT_NE(quiz, std::string::npos) << apply;
  EXPECT_LT(handle, quiz);
  EXPECT_EQ(apply.rfind(" \r\n \r\n\r\n", 0), 0u) << "starts with the two one-blank lines";
}

}  // namespace
}  // namespace recruita
