#pragma once
// Setting up the platform layer: one instance of each service, chosen at start.

#include <memory>

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/seat.h"
#include "platform/speaker.h"

namespace vestry::platform {

/// The real services for the program: host clock; the terminal view and terminal keyboard when
/// standard output is a terminal that is not the caller's line, else the headless view (or the
/// terminal named by VESTRY_CONSOLE) and no keyboard; the seat on a Unix socket.
void InstallHostPlatform();

/// The tests' services: virtual clock, headless screen, scripted keyboard, recording speaker,
/// a seat that opens nothing, all fresh. The returned objects stay installed until the next call.
struct FakePlatform {
  VirtualClock clock;
  ScriptedKeyboard keyboard;
  RecordingSpeaker speaker;
  HeadlessView view;
  FakeSeat seat;
};
FakePlatform& InstallFakePlatform(DateTime start = {});

}  // namespace vestry::platform
