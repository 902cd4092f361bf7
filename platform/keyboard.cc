#include "platform/keyboard.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/key_decoder.h"

namespace vestry::platform {

namespace {

NoKeyboard noKeyboard;
Keyboard* installed = &noKeyboard;

}  // namespace

Keyboard& keyboard() {
  return *installed;
}

void SetKeyboard(Keyboard* k) {
  installed = k != nullptr ? k : &noKeyboard;
}

void ScriptedKeyboard::Push(int64_t atMicros, uint16_t word, uint8_t shift) {
  keys_.push_back({atMicros, word, shift});
}

void ScriptedKeyboard::Type(uint8_t ch) {
  const int64_t now = MicrosNow();
  Push(keys_.empty() ? now : std::max(now, keys_.back().atMicros), CharacterKeyWord(ch));
}

void ScriptedKeyboard::Extended(uint8_t scan, uint8_t shift) {
  const int64_t now = MicrosNow();
  Push(keys_.empty() ? now : std::max(now, keys_.back().atMicros), KeyWord(0, scan), shift);
}

void ScriptedKeyboard::TypeText(std::string_view text) {
  for (const char c : text) Type(static_cast<uint8_t>(c));
}

bool ScriptedKeyboard::KeyWaiting() {
  return !keys_.empty() && keys_.front().atMicros <= MicrosNow();
}

uint16_t ScriptedKeyboard::ReadKey() {
  if (!KeyWaiting()) return 0;
  const Key key = keys_.front();
  keys_.pop_front();
  shift_ = key.shift;
  return key.word;
}

void ScriptedKeyboard::DiscardTypeAhead() {
  const int64_t now = MicrosNow();
  while (!keys_.empty() && keys_.front().atMicros <= now) keys_.pop_front();
}

int64_t ScriptedKeyboard::NextEventMicros() const {
  return keys_.empty() ? -1 : keys_.front().atMicros;
}

}  // namespace vestry::platform
