#include "platform/speaker.h"

#include "platform/clock.h"

namespace vestry::platform {

namespace {

TerminalBellSpeaker silent(-1);
Speaker* installed = &silent;

}  // namespace

Speaker& speaker() {
  return *installed;
}
void SetSpeaker(Speaker* s) {
  installed = s != nullptr ? s : &silent;
}

void RecordingSpeaker::ToneOn(uint16_t hz) {
  const int64_t now = MicrosNow();
  ToneOff();
  tones_.push_back({hz, now, -1});
}

void RecordingSpeaker::ToneOff() {
  if (!tones_.empty() && tones_.back().offMicros < 0) tones_.back().offMicros = MicrosNow();
}

}  // namespace vestry::platform
