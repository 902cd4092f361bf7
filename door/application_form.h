#pragma once
// The door itself: intro screen, the one-screen application form, APPLY.TXT, closing screen.

namespace recruita {

/// The door's program, from StartDoor to the end with exit code 0.
[[noreturn]] void RunDoor();

}  // namespace recruita
