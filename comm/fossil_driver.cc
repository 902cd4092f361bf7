#include "comm/fossil_driver.h"

#include <memory>
#include <new>

#include "platform/fossil_service.h"

namespace vestry {

namespace {

// The FOSSIL requests used, in AH.
namespace request {
constexpr uint8_t kSendWait = 0x01;
constexpr uint8_t kReceiveWait = 0x02;
constexpr uint8_t kStatus = 0x03;
constexpr uint8_t kInitialise = 0x04;
constexpr uint8_t kDeinitialise = 0x05;
constexpr uint8_t kSetDtr = 0x06;
constexpr uint8_t kPurgeOutput = 0x09;
constexpr uint8_t kPurgeInput = 0x0A;
constexpr uint8_t kSendNoWait = 0x0B;
constexpr uint8_t kFlowControl = 0x0F;
}  // namespace request

constexpr uint16_t kSignature = 0x1954;
constexpr uint16_t kNoBuffer = 0xFFFF;
constexpr uint8_t kFlowCtsRts = 0x02;
constexpr uint8_t kFlowOff = 0x00;
constexpr uint8_t kReceiveFailed = 0x07;  // all three low bits of AH after a receive
constexpr uint8_t kFailedByte = 0xFF;

// Status answer: AH line status, AL modem status.
constexpr uint8_t kDataWaiting = 0x01;
constexpr uint8_t kOutputRoom = 0x20;

constexpr uint8_t kDtrBit = 0x01;
constexpr uint8_t kRtsBit = 0x02;

using flow_option::kRequireCts;
using flow_option::kUseRts;

platform::FossilRegs Call(uint8_t ah, ComNumber com, uint8_t al = 0, uint16_t bx = 0) {
  platform::FossilRegs regs;
  regs.ah = ah;
  regs.al = al;
  regs.bx = bx;
  regs.dx = com;
  platform::Int14(regs);
  return regs;
}

// Asks for the status and keeps both bytes in the port; returns the line status.
uint8_t Status(ComPort* port) {
  const platform::FossilRegs answer = Call(request::kStatus, port->comNumber);
  port->modemStatus.store(answer.al);
  port->lineStatus.store(answer.ah);
  return answer.ah;
}

void FossilReportPortError(ComPort*, uint16_t code) {
  PortResult = code;
}

void FossilClosePort(ComPort*& port) {
  PortResult = port_result::kOk;
  if (port == nullptr) return;
  Call(request::kDeinitialise, port->comNumber);
  UnregisterPort(port);
  delete port;
  port = nullptr;
}

uint8_t TakeFossilSlot() {
  for (uint8_t slot = kFirstFossilSlot; slot <= kLastFossilSlot; ++slot) {
    if (RegisteredPort(slot) == nullptr) return slot;
  }
  return 0;
}

void FossilOpenPortKeep(ComPort*& out, ComNumber com, uint16_t, uint16_t) {
  PortResult = port_result::kOk;
  out = nullptr;
  if (Call(request::kInitialise, com).ax() != kSignature) {
    PortResult = port_result::kNoFossil;
    return;
  }
  // A nil-yielding allocation, so that short memory is a result the kit reports.
  std::unique_ptr<ComPort> port(new (std::nothrow) ComPort);
  if (port == nullptr) {
    PortResult = port_result::kNoMemory;
    return;
  }
  const uint8_t slot = TakeFossilSlot();
  if (slot == 0) {
    PortResult = port_result::kNoSlot;
    return;
  }
  port->comNumber = com;
  port->options.store(port_option::kFossilDefaults);
  port->inSize = port->outSize = kNoBuffer;
  port->driverClose = FossilClosePort;
  RegisterPort(port.get(), slot);
  out = port.release();  // the port's close frees it
}

void FossilSetModemLines(ComPort* port, bool dtr, bool rts) {
  // The interface has no request for RTS: it is only recorded.
  Call(request::kSetDtr, port->comNumber, dtr ? 1 : 0);
  uint8_t lines = port->modemControl.load() & ~(kDtrBit | kRtsBit);
  if (dtr) lines |= kDtrBit;
  if (rts) lines |= kRtsBit;
  port->modemControl.store(lines);
}

bool FossilInputReady(ComPort* port) {
  return (Status(port) & kDataWaiting) != 0;
}
bool FossilOutputRoom(ComPort* port) {
  return (Status(port) & kOutputRoom) != 0;
}

void FossilTakeByte(ComPort* port, uint8_t& byte) {
  PortResult = port_result::kOk;
  if (!FossilInputReady(port)) {
    FossilReportPortError(port, port_result::kNoByteWaiting);
    return;
  }
  const platform::FossilRegs answer = Call(request::kReceiveWait, port->comNumber);
  if ((answer.ah & kReceiveFailed) == kReceiveFailed) {
    byte = kFailedByte;
    FossilReportPortError(port, port_result::kTimeout);
    return;
  }
  byte = answer.al;
  port->lineStatus.store(answer.ah);
}

void FossilQueueByte(ComPort* port, uint8_t byte) {
  PortResult = port_result::kOk;
  if ((port->options.load() & port_option::kFossilWaitSend) != 0) {
    const platform::FossilRegs answer = Call(request::kSendWait, port->comNumber, byte);
    port->modemStatus.store(answer.al);
    port->lineStatus.store(answer.ah);
    return;
  }
  // This answer is only "taken" (1) or not (0), not a status, so the status bytes stay.
  if (Call(request::kSendNoWait, port->comNumber, byte).ax() == 0) {
    FossilReportPortError(port, port_result::kBufferOverflow);
  }
}

// The FOSSIL driver owns the interrupt and the hardware.
void FossilAttachPort(ComPort*, bool) {}
void FossilDetachPort(ComPort*, bool) {}
void FossilSavePortState(ComPort*, PortStateRecord&) {}
void FossilRestorePortState(ComPort*, const PortStateRecord&) {}

uint8_t FossilReadLineStatus(ComPort* port) {
  return Status(port);
}

uint8_t FossilReadModemStatus(ComPort* port) {
  Status(port);
  return port->modemStatus.load();
}

void FossilSetHardwareFlow(ComPort* port, bool enable, uint16_t, uint16_t, uint16_t options) {
  PortResult = port_result::kOk;
  if (!enable) {
    Call(request::kFlowControl, port->comNumber, kFlowOff);
    return;
  }
  if ((options & kUseRts) == 0 || (options & kRequireCts) == 0) {
    FossilReportPortError(port, port_result::kFlowNeedsRtsCts);
    return;
  }
  Call(request::kFlowControl, port->comNumber, kFlowCtsRts);
}

void FossilFlushBuffers(ComPort* port, bool input, bool output) {
  if (input) Call(request::kPurgeInput, port->comNumber);
  if (output) Call(request::kPurgeOutput, port->comNumber);
}

void FossilSetPortAddress(ComNumber, uint16_t, uint8_t, uint8_t) {
  PortResult = port_result::kNotSupported;
}

}  // namespace

const PortDriver kFossilDriver = {
    FossilOpenPortKeep,   FossilClosePort,       FossilSetModemLines,    FossilTakeByte,
    FossilQueueByte,      FossilInputReady,      FossilOutputRoom,       FossilAttachPort,
    FossilDetachPort,     FossilSavePortState,   FossilRestorePortState, FossilReportPortError,
    FossilReadLineStatus, FossilReadModemStatus, FossilSetHardwareFlow,  FossilFlushBuffers,
    FossilSetPortAddress,
};

}  // namespace vestry
