#pragma once
// The FOSSIL driver: the operation table's implementation that hands every request to the
// FOSSIL serial driver loaded in the machine (INT 14h, port number in DX). The port keeps no
// buffers of its own.

#include "comm/com_port.h"

namespace vestry {

/// The driver's table, put in place by SelectFossilDriver.
extern const PortDriver kFossilDriver;

}  // namespace vestry
