#pragma once
// The PC speaker: a tone at a frequency, and off. On a terminal a sound is one BEL to the
// sysop's terminal; the tests' speaker records the tones with their times.

#include <cstdint>
#include <vector>

namespace vestry::platform {

class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void ToneOn(uint16_t hz) = 0;
  virtual void ToneOff() = 0;
  /// The system beep of the screen's BEL: a short tone at 800 Hz, recorded like any other.
  virtual void Beep() {
    ToneOn(800);
    ToneOff();
  }
};

Speaker& speaker();
void SetSpeaker(Speaker* s);

class RecordingSpeaker final : public Speaker {
 public:
  struct Tone {
    uint16_t hz;
    int64_t on_micros;
    int64_t off_micros;  ///< -1 while still sounding
  };
  void ToneOn(uint16_t hz) override;
  void ToneOff() override;
  const std::vector<Tone>& tones() const { return tones_; }
  void Clear() { tones_.clear(); }

 private:
  std::vector<Tone> tones_;
};

}  // namespace vestry::platform
