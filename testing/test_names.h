#pragma once
// For parameterised tests: a short, readable name for each case that stays the same from build
// to build ("a doubled IAC" becomes "ADoubledIac"), so the test lines fit a terminal.

#include <string>
#include <string_view>

namespace vestry::test_support {

/// The words of a description run together, each starting with a capital (the rest of a word
/// in lower case), digits kept, everything else dropped.
std::string CaseName(std::string_view description);

}  // namespace vestry::test_support
