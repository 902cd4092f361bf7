#include "kit/io/color_codes.h"

#include <cstdint>
#include <string_view>

#include "kit/bbs_records.h"
#include "kit/door_settings.h"
#include "platform/machine/ascii.h"
#include "util/format.h"

namespace vestry {
namespace {

constexpr char kEsc = static_cast<char>(platform::ascii::kEsc);

// The theme color that pipe code 50 + n and @-code 9n stand for, n = 1 to 4.
ShortStr ThemeColor(int n) {
  switch (n) {
    case 1:
      return Config.ThemeColor1();
    case 2:
      return Config.ThemeColor2();
    case 3:
      return Config.ThemeColor3();
    default:
      return Config.ThemeColor4();
  }
}

ShortStr Foreground(uint8_t attribute) {
  return ForegroundSgr(attribute) + "m";
}

// What pipe code n (0 to 59) gives in ANSI mode; empty for the numbers without a color.
ShortStr PipeReplacement(int n) {
  if (n <= 15) return Foreground(static_cast<uint8_t>(n));
  if (n >= 20 && n <= 35) return Foreground(static_cast<uint8_t>(128 + n - 20));
  if (n >= 40 && n <= 47) return BackgroundSgr(static_cast<uint8_t>(n - 40), false) + "m";
  if (n >= 51 && n <= 54) return ThemeColor(n - 50);
  return {};
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

ShortStr Sgr(std::string_view body) {
  ShortStr s;
  s += kEsc;
  s += '[';
  s += body;
  s += 'm';
  return s;
}

ShortStr AtCodeText(int b, int f) {
  const auto map = [](int k) { return std::string_view(&ColourMap[k], 1); };
  const std::string_view reset = "\x1b[0m";
  if (b == 0) {
    if (f < 8) return reset + Sgr(ShortStr("0;3") + map(f));
    return reset + Sgr(ShortStr("1;3") + map(f - 8));
  }
  if (b == 8) {
    if (f == 8) return Sgr("1;30") + "\x1b[5m";
    return Sgr(ShortStr("0;3") + map(f % 8)) + "\x1b[5m";
  }
  if (f < 8) return Sgr(ShortStr("0;3") + map(f) + ";4" + map(b));
  if (f < 15) return Sgr(ShortStr("1;3") + map(f - 8) + ";4" + map(b));
  return Sgr(ShortStr("0;1;4") + map(b));
}

// The value of an upper-case hexadecimal digit, or -1: the codes are written exactly so.
int HexValue(char c) {
  for (int k = 0; k < 16; ++k) {
    if (kHexDigits[k] == c) return k;
  }
  return -1;
}

// The replacement of the code written as the two digits c1 c2, exactly as written; empty for
// the codes without a color (lower-case letters included). Worked out per code rather than
// kept as a table of all 149: a table would hold 38 kB of text in every door.
ShortStr AtReplacement(char c1, char c2) {
  const int b = HexValue(c1);
  const int f = HexValue(c2);
  if (b < 0 || f < 0) return {};
  // A background digit 0 to 8 with any foreground digit.
  if (b <= 8) return AtCodeText(b, f);
  // 90 resets; 91 to 94 are the theme colors, read from the configuration when met.
  if (b == 9 && f == 0) return Sgr("00");
  if (b == 9 && f <= 4) return ThemeColor(f);
  return {};
}

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(uint8_t c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// One walk over the text for codes led by lead and codeLength characters long in all. A code's
// replacement is appended and never looked at again.
template <typename IsCode, typename Replacement>
void ExpandCodes(ShortStr& text, char lead, size_t codeLength, IsCode isCode,
                 Replacement replacement) {
  const std::string_view in = text.view();
  ShortStr result;
  size_t pos = 0;
  while (true) {
    const size_t at = in.find(lead, pos);
    if (at == std::string_view::npos) {
      result += in.substr(pos);
      break;
    }
    if (at + codeLength > in.size() || !isCode(in.substr(at, codeLength))) {
      result += in.substr(pos, at + 1 - pos);
      pos = at + 1;
      continue;
    }
    result += in.substr(pos, at - pos);
    if (Door.AnsiMode) result += replacement(in.substr(at, codeLength)).view();
    pos = at + codeLength;
  }
  text = result;
}

}  // namespace

void ExpandPipeCodes(ShortStr& text) {
  ExpandCodes(
      text, '|', 3,
      [](std::string_view code) { return code[1] >= '0' && code[1] <= '5' && IsDigit(code[2]); },
      [](std::string_view code) {
        return PipeReplacement((code[1] - '0') * 10 + (code[2] - '0'));
      });
}

void ExpandColorCodes(ShortStr& text) {
  ExpandCodes(
      text, '@', 4,
      [](std::string_view code) {
        return (code[1] == 'X' || code[1] == 'x') && IsDigit(code[2]) && IsHexDigit(code[3]);
      },
      [](std::string_view code) { return AtReplacement(code[2], code[3]); });
}

void SetDefaultThemeColors() {
  Config.setThemeColor(1, Foreground(7).view());
  Config.setThemeColor(2, Foreground(9).view());
  Config.setThemeColor(3, Foreground(15).view());
  Config.setThemeColor(4, Foreground(1).view());
  Config.setThemeColor(5, Foreground(14).view());
  Config.setThemeColor(6, Foreground(11).view());
}

}  // namespace vestry
