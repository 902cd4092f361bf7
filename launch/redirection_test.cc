#include "launch/redirection.h"

#include <gtest/gtest.h>

namespace vestry {
namespace {

struct Case {
  const char* arguments;
  bool ok;
  const char* left;  ///< the arguments after the call
  const char* input;
  const char* output;
  const char* error;
};

TEST(ParseRedirection, TakesEachStreamOnceAndCutsTheArguments) {
  const Case cases[] = {
      {"a <in.txt >>out.txt", true, "a ", "in.txt", ">out.txt", ""},
      {"<in", true, "", "in", "", ""},
      {"x >out b c", true, "x ", "", "out", ""},
      {"x > \t out", true, "x ", "", "out", ""},
      {"x >&err", true, "x ", "", "", "err"},
      {"x >&>err <i >o", true, "x ", "i", "o", ">err"},
      {"x >/tmp/out.txt", true, "x ", "", "/tmp/out.txt", ""},
      {"x >out;y", true, "x ", "", "out", ""},
      {"a > ", false, "a > ", "", "", ""},
      {"a >", false, "a >", "", "", ""},
      {"a >x >y", false, "a >x >y", "", "", ""},
      {"a <x <y", false, "a <x <y", "", "", ""},
      {"a >&", false, "a >&", "", "", ""},
      {"a >>|", false, "a >>|", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ShortStr arguments = c.arguments;
    Redirections names;
    const size_t start = arguments.view().find_first_of("<>");
    EXPECT_EQ(ParseRedirection(arguments, start, names), c.ok);
    EXPECT_EQ(arguments.view(), c.left);
    EXPECT_EQ(names.input.view(), c.input);
    EXPECT_EQ(names.output.view(), c.output);
    EXPECT_EQ(names.error.view(), c.error);
  }
}

TEST(ParseRedirection, NeverFailsOnAnyByteOrPosition) {
  std::string text;
  for (int i = 0; i < 255; ++i) {
    text += static_cast<char>("<>&> a\t;|\xff"[i % 11]);
    for (size_t start = 0; start <= text.size(); start += 7) {
      ShortStr arguments(text);
      Redirections names;
      if (ParseRedirection(arguments, start, names)) {
        EXPECT_EQ(arguments.size(), start);
      }
    }
  }
}

}  // namespace
}  // namespace vestry
