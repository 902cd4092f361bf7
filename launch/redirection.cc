#include "launch/redirection.h"

#include <string_view>

namespace vestry {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool IsCommandDelimiter(char c) {
  return std::string_view(";,=+/\"[]|<> \t").find(c) != std::string_view::npos;
}

bool ParseRedirection(ShortStr& arguments, size_t start, Redirections& names) {
  const std::string_view text = arguments.view();
  Redirections found;
  size_t pos = start;
  const auto at = [&text](size_t i) { return i < text.size() ? text[i] : '\0'; };
  while (true) {
    const char kind = at(pos);
    if (kind != '<' && kind != '>') return false;
    ++pos;
    ShortStr* slot = &found.input;
    bool append = false;
    if (kind != '<') {
      slot = &found.output;
      if (at(pos) == '&') {
        slot = &found.error;
        ++pos;
      }
      if (at(pos) == '>') {
        append = true;
        ++pos;
      }
    }
    while (IsBlank(at(pos))) ++pos;
    const size_t begin = pos;
    while (pos < text.size() && (text[pos] == '/' || !IsCommandDelimiter(text[pos]))) ++pos;
    if (pos == begin || !slot->empty()) return false;
    *slot = append ? ShortStr(">") : ShortStr();
    slot->Append(text.substr(begin, pos - begin));
    while (IsBlank(at(pos))) ++pos;
    if (at(pos) != '<' && at(pos) != '>') break;
  }
  names = found;
  arguments.Truncate(start);
  return true;
}

}  // namespace vestry
