// ParseRedirection on any arguments, from their first "<" or ">" as the command line's reader
// calls it: a malformed text leaves the arguments as they were; a good one cuts them before it.

#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "launch/redirection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vestry::fuzz::TextSplitter texts(data, size);
  vestry::ShortStr arguments;
  if (!texts.Next(arguments)) return 0;
  const size_t start = arguments.view().find_first_of("<>");
  if (start == std::string_view::npos) return 0;
  const vestry::ShortStr before = arguments;
  vestry::Redirections names;
  if (vestry::ParseRedirection(arguments, start, names)) {
    if (arguments.size() > start || !before.view().starts_with(arguments.view())) std::abort();
  } else if (!(arguments == before)) {
    std::abort();
  }
  return 0;
}
