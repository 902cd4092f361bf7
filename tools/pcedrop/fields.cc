#include "tools/pcedrop/fields.h"

#include <algorithm>
#include <cctype>

#include "kit/bbs_records.h"

namespace pcedrop {

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool StartsWithLetters(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameLetters(s.substr(0, prefix.size()), prefix);
}

Field Text(std::string name, size_t offset, size_t room, std::string meaning) {
  return {std::move(name), offset, Kind::kText, room, std::move(meaning)};
}
Field Colour(std::string name, size_t offset, std::string meaning) {
  return {std::move(name), offset, Kind::kColour, 11, std::move(meaning)};
}
Field Number(std::string name, size_t offset, Kind kind, std::string meaning) {
  return {std::move(name), offset, kind, 0, std::move(meaning)};
}

RecordType Drop() {
  RecordType t{RecordKind::kDrop, "drop", "drop file", "PCEDOOR.DAn", vestry::DoorInfo::kSize, {}};
  t.fields = {
      Text("userName", 0, 31, "the caller's name"),
      Text("location", 31, 47, "the caller's location"),
      Text("phoneNumber", 78, 16, "the caller's phone number"),
      Text("lastCallTime", 94, 9, "time of the last call"),
      Text("lastCallDate", 103, 9, "date of the last call"),
      Text("firstCallDate", 112, 9, "date of the first call"),
      Text("birthDate", 121, 256, "the caller's birth date"),
      Number("msgsPosted", 1139, Kind::kU16, "messages posted"),
      Number("msgsReceived", 1141, Kind::kU16, "messages received"),
      Number("securityLevel", 1143, Kind::kU16, "security level"),
      Number("lastConference", 1145, Kind::kU16, "conference of the last call"),
      Number("calls", 1147, Kind::kU16, "the caller's calls"),
      Number("uploads", 1149, Kind::kU16, "files uploaded"),
      Number("downloads", 1151, Kind::kU16, "files downloaded"),
      Number("ratio", 1153, Kind::kU16, "upload/download ratio"),
      Number("ratioType", 1155, Kind::kU16, "0 files and bytes, 1 files, 2 bytes, 3 disabled"),
      Number("pageLength", 1157, Kind::kU16, "screen lines, for the More prompt (0 never)"),
      Number("computerType", 1159, Kind::kU16, "index into the configuration's computer types"),
      Number("timePerDay", 1161, Kind::kU16, "minutes a day"),
      Number("downBytesToday", 1165, Kind::kS32, "bytes downloaded today"),
      Number("uploadTotal", 1173, Kind::kS32, "kilobytes uploaded"),
      Number("downloadTotal", 1177, Kind::kS32, "kilobytes downloaded"),
      Number("killFlag", 1184, Kind::kFlag, "the caller is marked for deletion"),
      Number("vipFlag", 1193, Kind::kFlag, "the caller is a VIP"),
      Text("comment", 1205, 46, "the sysop's comment on the caller"),
      Number("uploadsWeek", 1251, Kind::kS32, "uploads this week"),
      Number("downloadsWeek", 1255, Kind::kS32, "downloads this week"),
      Number("topUploadCps", 1260, Kind::kU16, "best upload speed, characters a second"),
      Number("topDownloadCps", 1262, Kind::kU16, "best download speed, characters a second"),
      Number("byteCredit", 1264, Kind::kS32, "byte credit"),
      Number("fileCredit", 1268, Kind::kS16, "file credit"),
      Number("uploadsMonth", 1272, Kind::kS32, "uploads this month"),
      Number("downloadsMonth", 1276, Kind::kS32, "downloads this month"),
      Number("chatRequest", 1285, Kind::kFlag, "the caller asked for a chat"),
      Number("portNumber", 1306, Kind::kU8, "serial port 1 to 8 (COM1 to COM8)"),
      Number("baudRate", 1307, Kind::kS32, "connection speed"),
      Number("lockedRate", 1311, Kind::kS32, "port speed"),
      Number("conference", 1315, Kind::kU8, "the caller's current conference"),
      Number("nodeNumber", 1316, Kind::kU8, "the node"),
      Number("timeLeft", 1317, Kind::kS16, "minutes left for this call"),
      Number("ansi", 1319, Kind::kFlag, "the caller's terminal takes ANSI"),
      Number("local", 1383, Kind::kFlag, "a local call (no serial line)"),
      Number("portType", 1384, Kind::kU8, "3 FOSSIL driver, anything else the UART"),
  };
  return t;
}

RecordType Config() {
  RecordType t{RecordKind::kConfig,      "config", "configuration", "EXPRESS.CFn",
               vestry::BbsConfig::kSize, {}};
  t.fields = {
      Text("boardName", 501, 31, "the BBS's name"),
      Text("sysopName", 532, 256, "the sysop's name"),
  };
  for (size_t i = 0; i < vestry::BbsConfig::kComputerTypeCount; ++i) {
    t.fields.push_back(Text("computerTypeName" + std::to_string(i),
                            vestry::BbsConfig::kComputerTypeNames + 16 * i, 16,
                            i == 0 ? "computer type names, computerTypeName0 to computerTypeName" +
                                         std::to_string(vestry::BbsConfig::kComputerTypeCount - 1)
                                   : ""));
  }
  const std::vector<Field> rest = {
      Text("textDir", 1798, 122, "the text directory, with its trailing backslash"),
      Colour("ThemeColor1", 1920, "colour of |51 and @X91"),
      Colour("ThemeColor2", 1931, "colour of |52 and @X92"),
      Colour("ThemeColor3", 1942, "colour of |53 and @X93"),
      Colour("ThemeColor4", 1953, "colour of |54 and @X94"),
      Colour("ChatSysopColor", 3662, "the sysop's typing in chat"),
      Colour("ChatCallerColor", 3673, "the caller's typing in chat"),
      Number("uartIrq", 5053, Kind::kU8, "IRQ of the serial port, 0 standard"),
      Number("uartBase", 5054, Kind::kHex16, "I/O address of the serial port, 0 standard"),
      Text("bbsLocation", 5271, 256, "where the BBS is"),
  };
  t.fields.insert(t.fields.end(), rest.begin(), rest.end());
  return t;
}

RecordType Conference() {
  RecordType t{RecordKind::kConference,
               "conference",
               "conference file",
               "CONFER.CFG",
               vestry::ConferenceInfo::kSize,
               {}};
  t.fields = {
      Text("name", 0, 17, "the conference's name"),
      Text("directory", 17, 674, "its directory, with its trailing backslash"),
      Number("hasMsgBase", 691, Kind::kFlag, "it has a message base"),
  };
  return t;
}

RecordType Counters() {
  RecordType t{RecordKind::kCounters,       "counters", "call counters", "BBS.DAT",
               vestry::CallCounters::kSize, {}};
  t.fields = {
      Number("totalCalls", 0, Kind::kS32, "calls the BBS has had"),
      Number("callsToday", 17, Kind::kU16, "calls today"),
  };
  return t;
}

}  // namespace

const RecordType& TypeOf(RecordKind kind) {
  static const RecordType drop = Drop();
  static const RecordType config = Config();
  static const RecordType conference = Conference();
  static const RecordType counters = Counters();
  switch (kind) {
    case RecordKind::kDrop:
      return drop;
    case RecordKind::kConfig:
      return config;
    case RecordKind::kConference:
      return conference;
    case RecordKind::kCounters:
      break;
  }
  return counters;
}

const std::vector<const RecordType*>& AllTypes() {
  static const std::vector<const RecordType*> all = {
      &TypeOf(RecordKind::kDrop), &TypeOf(RecordKind::kConfig), &TypeOf(RecordKind::kConference),
      &TypeOf(RecordKind::kCounters)};
  return all;
}

const Field* FindField(const RecordType& type, std::string_view name) {
  for (const Field& f : type.fields) {
    if (SameLetters(f.name, name)) return &f;
  }
  return nullptr;
}

const RecordType* TypeOfFileName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto numbered = [&name](std::string_view stem) {
    return name.size() == stem.size() + 1 && StartsWithLetters(name, stem) &&
           std::isdigit(static_cast<unsigned char>(name.back()));
  };
  if (numbered("PCEDOOR.DA")) return &TypeOf(RecordKind::kDrop);
  if (numbered("EXPRESS.CF")) return &TypeOf(RecordKind::kConfig);
  if (SameLetters(name, "CONFER.CFG")) return &TypeOf(RecordKind::kConference);
  if (SameLetters(name, "BBS.DAT")) return &TypeOf(RecordKind::kCounters);
  return nullptr;
}

}  // namespace pcedrop
