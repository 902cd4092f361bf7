#pragma once
// The kit's door settings: one kit-wide record of flags and values that every part of the kit
// reads directly, with the start values the program begins with.

#include <cstdint>

#include "comm/com_port.h"
#include "util/short_str.h"

namespace vestry {

struct Modem;

/// Hour and minute of the local clock.
struct ClockTime {
  uint16_t hour = 0;
  uint16_t minute = 0;
};

struct DoorSettings {
  uint8_t NodeNumber = 0;
  uint8_t FirstSwitchParam = 1;  ///< index of the first command-line argument scanned
  bool PipeCodesOn = true;
  bool MacrosOn = true;
  bool AtCodesOn = true;
  PathStr BbsDir;      ///< the BBS directory, always ending in a backslash once loaded
  PathStr MsgBaseDir;  ///< message base of the caller's conference, or "NODIR"
  ShortStr DoorAboutLine;
  bool DropFileRead = false;
  bool ConfigRead = false;
  bool TimeCheck = true;
  bool Monochrome = false;
  bool AnsiMode = false;
  bool LocalMode = true;
  bool CarrierCheck = true;
  bool QuietMode = false;
  bool LastKeyRemote = false;
  bool InputAborted = false;
  bool ShowRuntimeErrors = true;
  uint16_t InactivityLimit = 180;    ///< seconds
  uint16_t InactivityWarning = 120;  ///< seconds
  uint16_t InBufferSize = 5000;
  uint16_t OutBufferSize = 5000;
  int16_t TimeLimit = 0;  ///< minutes
  ClockTime CallStart;
  bool TwoMinuteWarned = false;
  bool UartDriver = false;
  ComPort* Port = nullptr;
  struct Modem* Modem = nullptr;
  PortStateRecord SavedPortState;
  uint8_t SavedTextAttr = 7;  ///< local screen state saved by StartDoor
  uint8_t SavedTextMode = 3;
};

/// The one instance.
extern DoorSettings Door;

/// Puts every setting back to its start value (program start, and each in-process test).
void ResetDoorSettings();

/// Whether the local console writes into screen memory directly (on at start; -D turns it
/// off). On this platform both ways write the same screen model.
extern bool ConsoleDirect;

}  // namespace vestry
