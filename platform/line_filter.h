#pragma once
// What the lines that filter another line (`,telnet` and `,utf8`) share: the bytes they have
// made for the caller and the inner line has not taken yet.

#include <string>

#include "platform/host_line.h"

namespace vestry::platform {

/// Hands inner as much of pending as it takes; all of it is dropped once inner has hung up.
void FlushPending(HostLine& inner, std::string& pending);

/// For a hang-up: waits, up to two seconds, until inner has taken all of pending, so what the
/// door said last still reaches the caller before the line is dropped.
void FlushPendingBeforeHangup(HostLine& inner, std::string& pending);

}  // namespace vestry::platform
