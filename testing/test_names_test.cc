#include "testing/test_names.h"

#include <gtest/gtest.h>

namespace vestry::test_support {
namespace {

TEST(CaseName, RunsTheWordsTogetherCapitalised) {
  const struct {
    const char* description;
    const char* name;
  } kCases[] = {{"plain text", "PlainText"},
                {"doubled IAC is one 0xFF", "DoubledIacIsOne0xff"},
                {"CR NUL", "CrNul"},
                {"  a--b  ", "AB"},
                {"", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(CaseName(c.description), c.name);
  }
}

}  // namespace
}  // namespace vestry::test_support
