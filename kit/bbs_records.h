#pragma once
// The BBS's fixed-layout records: byte arrays with named accessors at their offsets,
// little-endian numbers and length-prefixed texts. Bytes that no accessor names go back to the
// file exactly as they were read.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/short_str.h"

namespace vestry {

/// A record of N bytes with typed reads and writes at byte offsets.
template <size_t N>
struct ByteRecord {
  static constexpr size_t kSize = N;
  uint8_t bytes[N] = {};

  uint8_t U8(size_t at) const { return bytes[at]; }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
  int16_t S16(size_t at) const { return static_cast<int16_t>(U16(at)); }
  int32_t S32(size_t at) const {
    return static_cast<int32_t>(static_cast<uint32_t>(U16(at)) |
                                static_cast<uint32_t>(U16(at + 2)) << 16);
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
  /// Stores a text cut to room - 1 characters; the bytes after it in the field stay as they are.
  void SetText(size_t at, size_t room, std::string_view s) {
    size_t len = s.size() < room - 1 ? s.size() : room - 1;
    if (at + 1 + len > N) len = N - at - 1;
    bytes[at] = static_cast<uint8_t>(len);
    std::memcpy(bytes + at + 1, s.data(), len);
  }
};

/// The drop-file record, the first record of PCEDOOR.DAn.
struct DoorInfo : ByteRecord<1704> {
  // Texts, with the room up to the next named field.
  ShortStr userName() const { return Text(0, 31); }
  void setUserName(std::string_view v) { SetText(0, 31, v); }
  ShortStr location() const { return Text(31, 47); }
  void setLocation(std::string_view v) { SetText(31, 47, v); }
  ShortStr phoneNumber() const { return Text(78, 16); }
  ShortStr lastCallTime() const { return Text(94, 9); }
  ShortStr lastCallDate() const { return Text(103, 9); }
  ShortStr firstCallDate() const { return Text(112, 9); }
  ShortStr birthDate() const { return Text(121, 256); }
  ShortStr comment() const { return Text(1205, 46); }

  uint16_t msgsPosted() const { return U16(1139); }
  uint16_t msgsReceived() const { return U16(1141); }
  uint16_t securityLevel() const { return U16(1143); }
  void setSecurityLevel(uint16_t v) { SetU16(1143, v); }
  uint16_t lastConference() const { return U16(1145); }
  uint16_t calls() const { return U16(1147); }
  uint16_t uploads() const { return U16(1149); }
  uint16_t downloads() const { return U16(1151); }
  uint16_t ratio() const { return U16(1153); }
  uint16_t ratioType() const { return U16(1155); }
  uint16_t pageLength() const { return U16(1157); }
  void setPageLength(uint16_t v) { SetU16(1157, v); }
  uint16_t computerType() const { return U16(1159); }
  uint16_t timePerDay() const { return U16(1161); }
  int32_t downBytesToday() const { return S32(1165); }
  int32_t uploadTotal() const { return S32(1173); }
  int32_t downloadTotal() const { return S32(1177); }
  uint8_t killFlag() const { return U8(1184); }
  void setKillFlag(uint8_t v) { SetU8(1184, v); }
  uint8_t vipFlag() const { return U8(1193); }
  void setVipFlag(uint8_t v) { SetU8(1193, v); }
  int32_t uploadsWeek() const { return S32(1251); }
  int32_t downloadsWeek() const { return S32(1255); }
  uint16_t topUploadCps() const { return U16(1260); }
  uint16_t topDownloadCps() const { return U16(1262); }
  int32_t byteCredit() const { return S32(1264); }
  int16_t fileCredit() const { return S16(1268); }
  int32_t uploadsMonth() const { return S32(1272); }
  int32_t downloadsMonth() const { return S32(1276); }
  uint8_t chatRequest() const { return U8(1285); }
  uint8_t portNumber() const { return U8(1306); }
  void setPortNumber(uint8_t v) { SetU8(1306, v); }
  int32_t baudRate() const { return S32(1307); }
  void setBaudRate(int32_t v) { SetS32(1307, v); }
  int32_t lockedRate() const { return S32(1311); }
  uint8_t conference() const { return U8(1315); }
  uint8_t nodeNumber() const { return U8(1316); }
  void setNodeNumber(uint8_t v) { SetU8(1316, v); }
  int16_t timeLeft() const { return S16(1317); }
  void setTimeLeft(int16_t v) { SetS16(1317, v); }
  uint8_t ansi() const { return U8(1319); }
  void setAnsi(uint8_t v) { SetU8(1319, v); }
  uint8_t local() const { return U8(1383); }
  void setLocal(uint8_t v) { SetU8(1383, v); }
  uint8_t portType() const { return U8(1384); }
  void setPortType(uint8_t v) { SetU8(1384, v); }
  /// Port type of a port served by a FOSSIL driver; any other value means the UART.
  static constexpr uint8_t kFossilPort = 3;
};

/// The configuration record, the first record of EXPRESS.CFn.
struct BbsConfig : ByteRecord<15211> {
  static constexpr size_t kComputerTypeNames = 1232;
  /// Entries of the computer-type table: 16 bytes each, up to the text directory at 1798.
  static constexpr size_t kComputerTypeCount = (1798 - kComputerTypeNames) / 16;

  ShortStr boardName() const { return Text(501, 31); }
  ShortStr sysopName() const { return Text(532, 256); }
  /// Entry i of the computer-type names; i below kComputerTypeCount.
  ShortStr computerTypeName(size_t i) const { return Text(kComputerTypeNames + 16 * i, 16); }
  ShortStr textDir() const { return Text(1798, 122); }
  ShortStr ThemeColor1() const { return Text(1920, 11); }
  ShortStr ThemeColor2() const { return Text(1931, 11); }
  ShortStr ThemeColor3() const { return Text(1942, 11); }
  ShortStr ThemeColor4() const { return Text(1953, 11); }
  ShortStr ChatSysopColor() const { return Text(3662, 11); }
  ShortStr ChatCallerColor() const { return Text(3673, 11); }
  void setThemeColor(int index, std::string_view s);  ///< 1-4 themes, 5 chat sysop, 6 caller
  uint8_t uartIrq() const { return U8(5053); }
  uint16_t uartBase() const { return U16(5054); }
  ShortStr bbsLocation() const { return Text(5271, 256); }
};

/// One record of CONFER.CFG; record k describes conference k + 1.
struct ConferenceInfo : ByteRecord<718> {
  ShortStr name() const { return Text(0, 17); }
  ShortStr directory() const { return Text(17, 691 - 17); }
  uint8_t hasMsgBase() const { return U8(691); }
};

/// The first record of BBS.DAT.
struct CallCounters : ByteRecord<139> {
  int32_t totalCalls() const { return S32(0); }
  uint16_t callsToday() const { return U16(17); }
};

/// The kit's records for the whole run.
extern DoorInfo DropInfo;
extern BbsConfig Config;
extern ConferenceInfo Conference;

}  // namespace vestry
