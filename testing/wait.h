#pragma once
// For tests: waiting for a condition that another thread or process brings about, with a limit
// generous enough for a loaded machine, never a fixed sleep.

#include <chrono>
#include <functional>

namespace vestry::test_support {

/// Checks done() every few milliseconds until it is true (true) or limit has passed (false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vestry::test_support
