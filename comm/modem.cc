#include "comm/modem.h"

#include <new>

#include "util/tick_timer.h"

namespace vestry {

void ModemInit(Modem*& modem, ComPort* port) {
  PortResult = port_result::kOk;
  modem = new (std::nothrow) Modem;
  if (modem == nullptr) {
    ReportPortError(port, port_result::kNoMemory);
    return;
  }
  modem->port = port;
}

void ModemHangup(Modem* modem) {
  PortResult = port_result::kOk;
  // A modem that could not be created has no port to hang up.
  if (modem == nullptr) return;
  SetDTR(modem->port, false);
  DelayTicks(HangupDropTicks);
  SetDTR(modem->port, true);
}

void ModemDone(Modem* modem) {
  delete modem;
}

}  // namespace vestry
