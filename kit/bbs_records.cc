#include "kit/bbs_records.h"

namespace vestry {

DoorInfo DropInfo;
BbsConfig Config;
ConferenceInfo Conference;

namespace {

constexpr size_t kColourRoom = 11;
/// Offsets of the six colour texts: four themes, then the chat colours of sysop and caller.
constexpr size_t kColourAt[6] = {1920, 1931, 1942, 1953, 3662, 3673};

}  // namespace

void BbsConfig::setThemeColor(int index, std::string_view s) {
  if (index < 1 || index > 6) return;
  SetText(kColourAt[index - 1], kColourRoom, s);
}

}  // namespace vestry
