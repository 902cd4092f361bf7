#pragma once
// For the communications tests: makes an allocation of the nil-yielding kind fail, as when
// memory is short. The replacement allocation functions live in com_port_test.cc.

namespace vestry::testing {

/// The number of nil-yielding allocations still to succeed before one fails; negative: none
/// fails. Counts down on each such allocation and stays negative after the failure.
extern int NothrowAllocationsBeforeFailure;

}  // namespace vestry::testing
