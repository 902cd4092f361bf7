#include "platform/machine/cp437.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace vestry::platform {

namespace {

constexpr unsigned char kDelete = 127;

// Code page 437 as UTF-8, with the PC's glyphs for the control bytes; 0 shows as a blank.
constexpr std::string_view kGlyphs[256] = {
    " ", "☺", "☻",  "♥",      "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼", "►",  "◄",
    "↕", "‼", "¶",  "§",      "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼", " ", "!", "\"", "#",
    "$", "%", "&",  "'",      "(", ")", "*", "+", ",", "-", ".", "/", "0", "1", "2", "3", "4",  "5",
    "6", "7", "8",  "9",      ":", ";", "<", "=", ">", "?", "@", "A", "B", "C", "D", "E", "F",  "G",
    "H", "I", "J",  "K",      "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X",  "Y",
    "Z", "[", "\\", "]",      "^", "_", "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",  "k",
    "l", "m", "n",  "o",      "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}",
    "~", "⌂", "Ç",  "ü",      "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä",  "Å",
    "É", "æ", "Æ",  "ô",      "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á",  "í",
    "ó", "ú", "ñ",  "Ñ",      "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓",  "│",
    "┤", "╡", "╢",  "╖",      "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─",  "┼",
    "╞", "╟", "╚",  "╔",      "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓",  "╫",
    "╪", "┘", "┌",  "█",      "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ",  "Θ",
    "Ω", "δ", "∞",  "φ",      "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·",  "√",
    "ⁿ", "²", "■",  "\u00A0",
};

/// A glyph's bytes held in place. A table of views of them would be 256 pointers the loader
/// writes at every start, a page of the door's own memory for each running door.
struct Glyph {
  char bytes[3];
  uint8_t size;
};
static_assert(std::all_of(std::begin(kGlyphs), std::end(kGlyphs),
                          [](std::string_view g) { return g.size() <= sizeof(Glyph::bytes); }));
constexpr auto kGlyphBytes = [] {
  std::array<Glyph, 256> table{};
  for (size_t b = 0; b < table.size(); ++b) {
    std::copy(kGlyphs[b].begin(), kGlyphs[b].end(), table[b].bytes);
    table[b].size = static_cast<uint8_t>(kGlyphs[b].size());
  }
  return table;
}();

// Every byte below 128 as itself, for callers that pass the control bytes on.
constexpr auto kSelf = [] {
  std::array<char, 128> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}();

/// How a UTF-8 lead byte starts a character: the continuation bytes that follow, the least code
/// point that length may carry (a smaller one is an overlong form) and the lead's payload bits.
struct Lead {
  int follow;  ///< -1: the byte cannot start a character
  uint32_t least;
  uint8_t payload;
};

constexpr Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {0, 0, 0x7F};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0x1F};
  if (b >= 0xE0 && b <= 0xEF) return {2, 0x800, 0x0F};
  if (b >= 0xF0 && b <= 0xF4) return {3, 0x10000, 0x07};
  return {-1, 0, 0};  // continuation bytes, C0, C1 and F5 to FF
}

/// The code point of the character that starts at utf8[i], i moved past it; kMalformed (i moved
/// past the bytes that make no character) when there is none.
constexpr uint32_t kMalformed = 0xFFFFFFFF;
constexpr uint32_t DecodeAt(std::string_view utf8, size_t& i) {
  const Lead lead = LeadOf(static_cast<unsigned char>(utf8[i++]));
  if (lead.follow < 0) return kMalformed;
  uint32_t code = static_cast<unsigned char>(utf8[i - 1]) & lead.payload;
  for (int k = 0; k < lead.follow; ++k, ++i) {
    if (i == utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) return kMalformed;
    code = code << 6 | (static_cast<unsigned char>(utf8[i]) & 0x3Fu);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return code < lead.least || surrogate || code > 0x10FFFF ? kMalformed : code;
}

/// The upper half's code points, sorted, with their bytes: the table read backwards.
constexpr auto kByCodePoint = [] {
  std::array<std::pair<uint32_t, uint8_t>, 128> byCode{};
  for (size_t b = 128; b < 256; ++b) {
    size_t i = 0;
    byCode[b - 128] = {DecodeAt(kGlyphs[b], i), static_cast<uint8_t>(b)};
  }
  std::sort(byCode.begin(), byCode.end());
  return byCode;
}();
static_assert(std::adjacent_find(kByCodePoint.begin(), kByCodePoint.end(),
                                 [](auto x, auto y) { return x.first == y.first; }) ==
                  kByCodePoint.end(),
              "two bytes share a glyph");

}  // namespace

std::string_view Cp437ToUtf8(unsigned char byte, bool glyphs) {
  if (!glyphs && byte != 0 && (byte < 32 || byte == kDelete)) return {&kSelf[byte], 1};
  const Glyph& glyph = kGlyphBytes[byte];
  return {glyph.bytes, glyph.size};
}

std::string Cp437TextToUtf8(std::string_view cp437, bool glyphs) {
  std::string utf8;
  utf8.reserve(cp437.size());
  for (const char c : cp437) utf8 += Cp437ToUtf8(static_cast<unsigned char>(c), glyphs);
  return utf8;
}

int Cp437OfCodePoint(uint32_t code) {
  if (code < 0x80) return static_cast<int>(code);
  const auto it = std::lower_bound(kByCodePoint.begin(), kByCodePoint.end(),
                                   std::pair<uint32_t, uint8_t>{code, 0});
  if (it == kByCodePoint.end() || it->first != code) return kNoCp437Form;
  return it->second;
}

int Cp437OfUtf8(std::string_view utf8) {
  if (utf8.empty()) return kNoCp437Form;
  size_t i = 0;
  const uint32_t code = DecodeAt(utf8, i);
  return code == kMalformed || i != utf8.size() ? kNoCp437Form : Cp437OfCodePoint(code);
}

Cp437Text Utf8ToCp437(std::string_view utf8) {
  Cp437Text text;
  for (size_t i = 0; i < utf8.size();) {
    const size_t start = i;
    const uint32_t code = DecodeAt(utf8, i);
    const int byte = code == kMalformed ? kNoCp437Form : Cp437OfCodePoint(code);
    if (byte == kNoCp437Form) {
      text.fault = utf8.substr(start, i - start);
      text.malformed = code == kMalformed;
      return text;
    }
    text.bytes.push_back(static_cast<char>(byte));
  }
  return text;
}

}  // namespace vestry::platform
