#include "launch/environment.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/launch_fixture.h"

namespace vestry {
namespace {

using launch_test::LaunchTest;

class EnvironmentCopyTest : public LaunchTest {};

bool Holds(const std::vector<std::string>& entries, const std::string& text) {
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

TEST_F(EnvironmentCopyTest, LookupsGoToTheProcessUntilTheFirstPutEnv) {
  setenv("PROMPT", "$p$g", 1);
  EXPECT_EQ(GetEnvVar("prompt").view(), "$p$g");
  EXPECT_FALSE(EnvironmentCopy());
  PutEnv("NOEQUALS");
  ASSERT_TRUE(EnvironmentCopy());
  EXPECT_TRUE(Holds(*EnvironmentCopy(), "PROMPT=$p$g"));
  unsetenv("PROMPT");
  EXPECT_EQ(GetEnvVar("Prompt").view(), "$p$g") << "the copy, not the process, answers now";
}

TEST_F(EnvironmentCopyTest, PutEnvSetsReplacesAndRemoves) {
  setenv("PROMPT", "old", 1);
  const std::string longValue(300, 'v');
  setenv("TMP", longValue.c_str(), 1);
  PutEnv("path=C:\\X");
  EXPECT_EQ(GetEnvVar("PATH").view(), "C:\\X");
  PutEnv("Path=C:\\Y=Z");
  EXPECT_EQ(GetEnvVar("path").view(), "C:\\Y=Z");
  PutEnv("PROMPT=");
  EXPECT_EQ(GetEnvVar("PROMPT").view(), "");
  PutEnv("NEWVAR=");
  PutEnv("NOEQUALS");
  const std::vector<std::string> copy = *EnvironmentCopy();
  EXPECT_TRUE(Holds(copy, "PATH=C:\\Y=Z"));
  EXPECT_EQ(std::count_if(copy.begin(), copy.end(),
                          [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
  EXPECT_FALSE(Holds(copy, "PROMPT=old"));
  EXPECT_FALSE(Holds(copy, "NEWVAR="));
  EXPECT_FALSE(Holds(copy, "NOEQUALS"));
  EXPECT_TRUE(Holds(copy, "TMP=" + longValue)) << "values are kept whole";
  EXPECT_EQ(GetEnvText("TMP"), longValue);
  EXPECT_EQ(GetEnvVar("TMP").size(), 255);
}

}  // namespace
}  // namespace vestry
