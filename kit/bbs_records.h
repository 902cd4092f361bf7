#pragma once
// The BBS's fixed-layout records: byte arrays with named accessors at their offsets,
// little-endian numbers and length-prefixed texts. Bytes that no accessor names go back to the
// file exactly as they were read.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/short_str.h"

namespace vestry {

/// Where a field lies in its record: its offset and, for a text, its room (the length byte
/// included; 0 for a number). The records' accessors and pcedrop's field table both use these.
struct FieldPlace {
  size_t at;
  size_t room = 0;
};

/// A record of N bytes with typed reads and writes at byte offsets.
template <size_t N>
struct ByteRecord {
  static constexpr size_t kSize = N;
  uint8_t bytes[N] = {};

  uint8_t U8(size_t at) const { return bytes[at]; }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
  int16_t S16(size_t at) const { return static_cast<int16_t>(U16(at)); }
  int32_t S32(size_t at) const {
    return static_cast<int32_t>(static_cast<uint32_t>(U16(at)) | static_cast<uint32_t>(U16(at + 2))
                                                                     << 16);
  }
  void SetU8(size_t at, uint8_t v) { bytes[at] = v; }
  void SetU16(size_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void SetS16(size_t at, int16_t v) { SetU16(at, static_cast<uint16_t>(v)); }
  void SetS32(size_t at, int32_t v) {
    SetU16(at, static_cast<uint16_t>(v));
    SetU16(at + 2, static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16));
  }
  /// A length-prefixed text whose field spans room bytes (length byte included); a stored
  /// length beyond the room, or beyond the record, is cut so nothing outside is read.
  ShortStr Text(size_t at, size_t room) const {
    size_t len = bytes[at];
    if (len > room - 1) len = room - 1;
    if (at + 1 + len > N) len = N - at - 1;
    return ShortStr(std::string_view(reinterpret_cast<const char*>(bytes + at + 1), len));
  }
  ShortStr Text(FieldPlace field) const { return Text(field.at, field.room); }
  /// Stores a text cut to room - 1 characters; the bytes after it in the field stay as they are.
  void SetText(size_t at, size_t room, std::string_view s) {
    size_t len = s.size() < room - 1 ? s.size() : room - 1;
    if (at + 1 + len > N) len = N - at - 1;
    bytes[at] = static_cast<uint8_t>(len);
    std::memcpy(bytes + at + 1, s.data(), len);
  }
  void SetText(FieldPlace field, std::string_view s) { SetText(field.at, field.room, s); }
};

/// The drop file (DoorInfo).
namespace drop_field {
constexpr FieldPlace kUserName{0, 31};
constexpr FieldPlace kLocation{31, 47};
constexpr FieldPlace kPhoneNumber{78, 16};
constexpr FieldPlace kLastCallTime{94, 9};
constexpr FieldPlace kLastCallDate{103, 9};
constexpr FieldPlace kFirstCallDate{112, 9};
constexpr FieldPlace kBirthDate{121, 256};
constexpr FieldPlace kComment{1205, 46};
constexpr FieldPlace kMsgsPosted{1139};
constexpr FieldPlace kMsgsReceived{1141};
constexpr FieldPlace kSecurityLevel{1143};
constexpr FieldPlace kLastConference{1145};
constexpr FieldPlace kCalls{1147};
constexpr FieldPlace kUploads{1149};
constexpr FieldPlace kDownloads{1151};
constexpr FieldPlace kRatio{1153};
constexpr FieldPlace kRatioType{1155};
constexpr FieldPlace kPageLength{1157};
constexpr FieldPlace kComputerType{1159};
constexpr FieldPlace kTimePerDay{1161};
constexpr FieldPlace kDownBytesToday{1165};
constexpr FieldPlace kUploadTotal{1173};
constexpr FieldPlace kDownloadTotal{1177};
constexpr FieldPlace kKillFlag{1184};
constexpr FieldPlace kVipFlag{1193};
constexpr FieldPlace kUploadsWeek{1251};
constexpr FieldPlace kDownloadsWeek{1255};
constexpr FieldPlace kTopUploadCps{1260};
constexpr FieldPlace kTopDownloadCps{1262};
constexpr FieldPlace kByteCredit{1264};
constexpr FieldPlace kFileCredit{1268};
constexpr FieldPlace kUploadsMonth{1272};
constexpr FieldPlace kDownloadsMonth{1276};
constexpr FieldPlace kChatRequest{1285};
constexpr FieldPlace kPortNumber{1306};
constexpr FieldPlace kBaudRate{1307};
constexpr FieldPlace kLockedRate{1311};
constexpr FieldPlace kConference{1315};
constexpr FieldPlace kNodeNumber{1316};
constexpr FieldPlace kTimeLeft{1317};
constexpr FieldPlace kAnsi{1319};
constexpr FieldPlace kLocal{1383};
constexpr FieldPlace kPortType{1384};
}  // namespace drop_field

/// The configuration (BbsConfig).
namespace config_field {
constexpr FieldPlace kBoardName{501, 31};
constexpr FieldPlace kSysopName{532, 256};
constexpr FieldPlace kTextDir{1798, 122};
constexpr FieldPlace kThemeColor1{1920, 11};
constexpr FieldPlace kThemeColor2{1931, 11};
constexpr FieldPlace kThemeColor3{1942, 11};
constexpr FieldPlace kThemeColor4{1953, 11};
constexpr FieldPlace kChatSysopColor{3662, 11};
constexpr FieldPlace kChatCallerColor{3673, 11};
constexpr FieldPlace kUartIrq{5053};
constexpr FieldPlace kUartBase{5054};
constexpr FieldPlace kBbsLocation{5271, 256};
}  // namespace config_field

/// A conference (ConferenceInfo).
namespace conference_field {
constexpr FieldPlace kName{0, 17};
constexpr FieldPlace kDirectory{17, 674};
constexpr FieldPlace kHasMsgBase{691};
}  // namespace conference_field

/// The call counters (CallCounters).
namespace counter_field {
constexpr FieldPlace kTotalCalls{0};
constexpr FieldPlace kCallsToday{17};
}  // namespace counter_field
/// The drop-file record, the first record of PCEDOOR.DAn.
struct DoorInfo : ByteRecord<1704> {
  // Texts, with the room up to the next named field.
  ShortStr userName() const { return Text(drop_field::kUserName); }
  void setUserName(std::string_view v) { SetText(drop_field::kUserName, v); }
  ShortStr location() const { return Text(drop_field::kLocation); }
  void setLocation(std::string_view v) { SetText(drop_field::kLocation, v); }
  ShortStr phoneNumber() const { return Text(drop_field::kPhoneNumber); }
  ShortStr lastCallTime() const { return Text(drop_field::kLastCallTime); }
  ShortStr lastCallDate() const { return Text(drop_field::kLastCallDate); }
  ShortStr firstCallDate() const { return Text(drop_field::kFirstCallDate); }
  ShortStr birthDate() const { return Text(drop_field::kBirthDate); }
  ShortStr comment() const { return Text(drop_field::kComment); }

  uint16_t msgsPosted() const { return U16(drop_field::kMsgsPosted.at); }
  uint16_t msgsReceived() const { return U16(drop_field::kMsgsReceived.at); }
  uint16_t securityLevel() const { return U16(drop_field::kSecurityLevel.at); }
  void setSecurityLevel(uint16_t v) { SetU16(drop_field::kSecurityLevel.at, v); }
  uint16_t lastConference() const { return U16(drop_field::kLastConference.at); }
  uint16_t calls() const { return U16(drop_field::kCalls.at); }
  uint16_t uploads() const { return U16(drop_field::kUploads.at); }
  uint16_t downloads() const { return U16(drop_field::kDownloads.at); }
  uint16_t ratio() const { return U16(drop_field::kRatio.at); }
  uint16_t ratioType() const { return U16(drop_field::kRatioType.at); }
  uint16_t pageLength() const { return U16(drop_field::kPageLength.at); }
  void setPageLength(uint16_t v) { SetU16(drop_field::kPageLength.at, v); }
  uint16_t computerType() const { return U16(drop_field::kComputerType.at); }
  uint16_t timePerDay() const { return U16(drop_field::kTimePerDay.at); }
  int32_t downBytesToday() const { return S32(drop_field::kDownBytesToday.at); }
  int32_t uploadTotal() const { return S32(drop_field::kUploadTotal.at); }
  int32_t downloadTotal() const { return S32(drop_field::kDownloadTotal.at); }
  uint8_t killFlag() const { return U8(drop_field::kKillFlag.at); }
  void setKillFlag(uint8_t v) { SetU8(drop_field::kKillFlag.at, v); }
  uint8_t vipFlag() const { return U8(drop_field::kVipFlag.at); }
  void setVipFlag(uint8_t v) { SetU8(drop_field::kVipFlag.at, v); }
  int32_t uploadsWeek() const { return S32(drop_field::kUploadsWeek.at); }
  int32_t downloadsWeek() const { return S32(drop_field::kDownloadsWeek.at); }
  uint16_t topUploadCps() const { return U16(drop_field::kTopUploadCps.at); }
  uint16_t topDownloadCps() const { return U16(drop_field::kTopDownloadCps.at); }
  int32_t byteCredit() const { return S32(drop_field::kByteCredit.at); }
  int16_t fileCredit() const { return S16(drop_field::kFileCredit.at); }
  int32_t uploadsMonth() const { return S32(drop_field::kUploadsMonth.at); }
  int32_t downloadsMonth() const { return S32(drop_field::kDownloadsMonth.at); }
  uint8_t chatRequest() const { return U8(drop_field::kChatRequest.at); }
  uint8_t portNumber() const { return U8(drop_field::kPortNumber.at); }
  void setPortNumber(uint8_t v) { SetU8(drop_field::kPortNumber.at, v); }
  int32_t baudRate() const { return S32(drop_field::kBaudRate.at); }
  void setBaudRate(int32_t v) { SetS32(drop_field::kBaudRate.at, v); }
  int32_t lockedRate() const { return S32(drop_field::kLockedRate.at); }
  uint8_t conference() const { return U8(drop_field::kConference.at); }
  uint8_t nodeNumber() const { return U8(drop_field::kNodeNumber.at); }
  void setNodeNumber(uint8_t v) { SetU8(drop_field::kNodeNumber.at, v); }
  int16_t timeLeft() const { return S16(drop_field::kTimeLeft.at); }
  void setTimeLeft(int16_t v) { SetS16(drop_field::kTimeLeft.at, v); }
  uint8_t ansi() const { return U8(drop_field::kAnsi.at); }
  void setAnsi(uint8_t v) { SetU8(drop_field::kAnsi.at, v); }
  uint8_t local() const { return U8(drop_field::kLocal.at); }
  void setLocal(uint8_t v) { SetU8(drop_field::kLocal.at, v); }
  uint8_t portType() const { return U8(drop_field::kPortType.at); }
  void setPortType(uint8_t v) { SetU8(drop_field::kPortType.at, v); }
  /// Port type of a port served by a FOSSIL driver; any other value means the UART.
  static constexpr uint8_t kFossilPort = 3;
};

/// The configuration record, the first record of EXPRESS.CFn.
struct BbsConfig : ByteRecord<15211> {
  static constexpr size_t kComputerTypeNames = 1232;
  static constexpr size_t kComputerTypeRoom = 16;
  /// Entries of the computer-type table: 16 bytes each, up to the text directory at 1798.
  static constexpr size_t kComputerTypeCount =
      (config_field::kTextDir.at - kComputerTypeNames) / kComputerTypeRoom;

  ShortStr boardName() const { return Text(config_field::kBoardName); }
  ShortStr sysopName() const { return Text(config_field::kSysopName); }
  /// Entry i of the computer-type names; i below kComputerTypeCount.
  ShortStr computerTypeName(size_t i) const {
    return Text(kComputerTypeNames + kComputerTypeRoom * i, kComputerTypeRoom);
  }
  ShortStr textDir() const { return Text(config_field::kTextDir); }
  ShortStr ThemeColor1() const { return Text(config_field::kThemeColor1); }
  ShortStr ThemeColor2() const { return Text(config_field::kThemeColor2); }
  ShortStr ThemeColor3() const { return Text(config_field::kThemeColor3); }
  ShortStr ThemeColor4() const { return Text(config_field::kThemeColor4); }
  ShortStr ChatSysopColor() const { return Text(config_field::kChatSysopColor); }
  ShortStr ChatCallerColor() const { return Text(config_field::kChatCallerColor); }
  void setThemeColor(int index, std::string_view s);  ///< 1-4 themes, 5 chat sysop, 6 caller
  uint8_t uartIrq() const { return U8(config_field::kUartIrq.at); }
  uint16_t uartBase() const { return U16(config_field::kUartBase.at); }
  ShortStr bbsLocation() const { return Text(config_field::kBbsLocation); }
};

/// One record of CONFER.CFG; record k describes conference k + 1.
struct ConferenceInfo : ByteRecord<718> {
  ShortStr name() const { return Text(conference_field::kName); }
  ShortStr directory() const { return Text(conference_field::kDirectory); }
  uint8_t hasMsgBase() const { return U8(conference_field::kHasMsgBase.at); }
};

/// The first record of BBS.DAT.
struct CallCounters : ByteRecord<139> {
  int32_t totalCalls() const { return S32(counter_field::kTotalCalls.at); }
  uint16_t callsToday() const { return U16(counter_field::kCallsToday.at); }
};

/// The kit's records for the whole run.
extern DoorInfo DropInfo;
extern BbsConfig Config;
extern ConferenceInfo Conference;

}  // namespace vestry
