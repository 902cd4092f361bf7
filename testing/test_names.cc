#include "testing/test_names.h"

#include <cctype>

namespace vestry::test_support {

std::string CaseName(std::string_view description) {
  std::string name;
  bool wordStart = true;
  for (const char c : description) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      wordStart = true;
      continue;
    }
    name.push_back(static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u)));
    wordStart = false;
  }
  return name;
}

}  // namespace vestry::test_support
