// The door's artwork, drawn for it. The glyphs are written here as themselves (UTF-8) so a
// reader sees the pictures; Cp437 turns them into the bytes the caller's terminal takes.

#include "door/artwork.h"

#include <string>

#include "platform/console_report.h"

namespace recruita {

const char* const kLogo[7] = {
    "                ░▒▓█░▒▓█░▒▓█░▒▓█░▒▓█░▒▓█░▒▓█░▒▓█░▒▓█░▒▓         ",
    "                ███▄ ████ ▄███ ███▄ █  █ ████ ████ ▄██▄         ",
    "                █  █ █    █    █  █ █  █  ██   ██  █  █         ",
    "                ███▀ ███  █    ███▀ █  █  ██   ██  ████         ",
    "                █ ▀▄ █    █    █ ▀▄ █  █  ██   ██  █  █ [kST]   ",
    "                █  █ ████ ▀███ █  █ ▀██▀ ████  ██  █  █         ",
    "                ▀▀▓▒░░▒▓▀▀▓▒░░▒▓▀▀▓▒░░▒▓▀▀▓▒░░▒▓▀▀▓▒░░▒         ",
};

const char* const kLogoCompletion =
    "                              #╧%^ -iTA v1.o- ^%╧#              ";

const char* const kClosingPicture[7] = {
    "            _/\\_                 __/\\__                  _/\\_        ",
    "         __/    \\__  /\\     ____/      \\____     /\\  __/    \\__      ",
    "     ___/  ──────  \\/  \\___/   ────────     \\___/  \\/  ──────  \\___  ",
    "    /   ─────   ───────   ────────   ──────────   ─────   ─────    \\ ",
    "   /____________________________________________________________  \\  ",
    "  / ───────── ──────────── ────────── ─────────── ────────────    _\\ ",
    " /_____________________________________________________________ _/   ",
};

const char* const kUpperBar =
    "▀▀▀▀▀▀▀▀▀░▀▀▀▀▀▒▀▀▀▀▀▀▀▓▀▀▀▀▀▀▀▀▀░▀▀▀▀▀▒▀▀▀▀▀▀▀▓▀▀▀▀▀▀▀▀▀░▀▀▀▀▀▒▀▀▀▀▀▀▀▓▀▀▀▀▀▀";
const char* const kArtCredit =
    "<---------  cODE bY kESTREL/xNT  ---  gRAPHiCS bY sTEELTHORN/xNT  ----------->";
const char* const kLowerBar =
    "▄▄▄▄▄▄▄▓▄▄▄▄▄▄▄▄▄▒▄▄▄▄░▄▄▄▄▄▄▄▓▄▄▄▄▄▄▄▄▄▒▄▄▄▄░▄▄▄▄▄▄▄▓▄▄▄▄▄▄▄▄▄▒▄▄▄▄░▄▄▄▄▄▄▄▓▄";

vestry::ShortStr Cp437(std::string_view utf8) {
  vestry::ShortStr out;
  size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out += utf8[i++];
      continue;
    }
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::string_view glyph = utf8.substr(i, len);
    i += len;
    for (int b = 128; b < 256; ++b) {
      if (vestry::platform::Cp437ToUtf8(static_cast<unsigned char>(b)) == glyph) {
        out += static_cast<char>(b);
        break;
      }
    }
  }
  return out;
}

}  // namespace recruita
