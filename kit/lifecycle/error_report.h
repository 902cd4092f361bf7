#pragma once
// The kit's reports for a bad command line, a port that will not open and a run-time error.

#include <cstdint>

#include "util/short_str.h"

namespace vestry {

[[noreturn]] void ReportSwitchError(uint8_t type, const ShortStr& detail);
[[noreturn]] void ReportPortFailure(const ShortStr& message, uint8_t code);
void DescribeRuntimeError(uint8_t number);
void ReportRuntimeError();
/// "  DOS ERROR: File not found at 0001:0ABC" without writing it.
ShortStr RuntimeErrorLine(uint8_t number, uint32_t place);

}  // namespace vestry
