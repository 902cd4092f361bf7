#pragma once
// Reading the node's drop file and configuration, the conference file and the call counters,
// and writing the two records back at the end.

#include <cstdint>

#include "kit/lifecycle/bbs_records.h"

namespace vestry {

void LoadDropFile();
void LoadConfig();
void LoadConference(uint8_t number);
/// BBS.DAT's first record; false when it could not be opened in 21 attempts.
bool ReadCallCounters(CallCounters& counters);
/// The write-back step of EndDoor (drop file with the minutes left, then configuration).
void WriteBackRecords();

}  // namespace vestry
