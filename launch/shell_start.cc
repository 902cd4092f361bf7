#include "launch/shell_start.h"

#include <vector>

namespace vestry {

namespace {

// A shell word in single quotes: every byte literal, a quote closed and reopened around \'.
std::string SingleQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// The literal a DOS prompt code shows; empty for "$p" (the directory) and unknown codes.
std::string_view CodeText(char code) {
  switch (code >= 'A' && code <= 'Z' ? static_cast<char>(code + 32) : code) {
    case '_':
      return "\n";
    case 'g':
      return ">";
    case 'l':
      return "<";
    case 'b':
      return "|";
    case 'q':
      return "=";
    case 'e':
      return "\x1b";
    case 'h':
      return "\b";
    case 'n':
      return "C";
    default:
      return {};
  }
}

}  // namespace

std::string ShellStartText(std::string_view prompt) {
  // The prompt as pieces: literal texts, and the directory between them.
  std::vector<std::string> literals(1);
  std::string ps1;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] != '$' || i + 1 == prompt.size()) {
      literals.back() += prompt[i];
      continue;
    }
    const char code = prompt[++i];
    if (code == '$') {
      literals.back() += '$';
    } else if (code == 'p' || code == 'P') {
      literals.emplace_back();
    } else {
      literals.back() += CodeText(code);
    }
  }
  std::string text;
  for (size_t k = 0; k < literals.size(); ++k) {
    const std::string name = "VESTRY_PS1_" + std::to_string(k);
    text += name + "=" + SingleQuoted(literals[k]) + "\n";
    if (k > 0) ps1 += "${PWD}";
    ps1 += "${" + name + "}";
  }
  text += "PS1='" + ps1 + "'\n";
  // Every spelling of exit but the shell's own lower-case one.
  constexpr std::string_view kExit = "exit";
  for (unsigned mask = 1; mask < 16; ++mask) {
    std::string name(kExit);
    for (size_t bit = 0; bit < 4; ++bit) {
      if ((mask & (1u << bit)) != 0) name[bit] = static_cast<char>(name[bit] - 32);
    }
    text += name + "() { exit \"$@\"; }\n";
  }
  // Shells the sysop starts from this one read their own start files again.
  text += "unset ENV\n";
  return text;
}

}  // namespace vestry
