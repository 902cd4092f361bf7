#include "comm/modem.h"

#include <memory>
#include <new>

#include "util/tick_timer.h"

namespace vestry {

void ModemInit(Modem*& modem, ComPort* port) {
  PortResult = port_result::kOk;
  // A nil-yielding allocation, so that short memory is a result the kit reports.
  std::unique_ptr<Modem> made(new (std::nothrow) Modem);
  if (made == nullptr) {
    modem = nullptr;
    ReportPortError(port, port_result::kNoMemory);
    return;
  }
  made->port = port;
  modem = made.release();  // ModemDone frees it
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
