// The door with a caller on COM1: an emulated UART whose wire is an in-memory line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/com_port.h"
#include "kit/bbs_records.h"
#include "kit/door_settings.h"
#include "kit/io/output.h"
#include "kit/lifecycle/door_start.h"
#include "kit/lifecycle/watchdog.h"
#include "platform/fossil_service.h"
#include "platform/host_line.h"
#include "platform/io_bus.h"
#include "testing/door_test_harness.h"

namespace vestry {
namespace {

using door_test::DoorTestBbs;

constexpr uint16_t kCom1Base = 0x3F8;
constexpr uint8_t kCom1Irq = 4;
/// How long a thread may take to hand bytes on, however loaded the machine.
constexpr int64_t kPatientMicros = 20'000'000;

/// Shared with the bodies, which cannot capture.
platform::MemoryCaller* caller = nullptr;
std::string toSend;
std::vector<uint8_t> keys;

/// The caller sends toSend once the port is open; then the interrupt service is given the time
/// to move it into the port's buffer, so a decoding test does not depend on how fast that
/// thread runs. Gives up after a generous while.
void CallerTypes() {
  caller->Send(toSend);
  for (int i = 0; i < 20'000 && Door.Port->inCount.load() < toSend.size(); ++i) {
    platform::IdleUntil(platform::MicrosNow() + 1000);
  }
}

class CallerLine : public ::testing::Test {
 protected:
  CallerLine() {
    platform::ResetPcHardware();
    platform::AttachUart(kCom1Base, kCom1Irq, platform::UartType::k16550A, pair_.line.get());
    caller = pair_.caller.get();
    keys.clear();
    WriteNode(1, 0);
    BbsConfig config;
    config.SetText(1798, 122, bbs_.dir() + "\\");
    bbs_.WriteRecord("EXPRESS.CF0", config);
  }
  ~CallerLine() override { platform::ResetPcHardware(); }

  void WriteNode(uint8_t port, uint8_t portType) {
    DoorInfo drop;
    drop.setPortNumber(port);
    drop.setPortType(portType);
    drop.setTimeLeft(60);
    bbs_.WriteRecord("PCEDOOR.DA0", drop);
  }

  DoorTestBbs bbs_;
  platform::MemoryLinePair pair_ = platform::MakeMemoryLinePair();
};

TEST_F(CallerLine, OpensThePortAndKeepsTheCallerAtTheEnd) {
  ASSERT_EQ(bbs_.Run({},
                     [] {
                       StartDoor();
                       EXPECT_FALSE(Door.LocalMode);
                       EXPECT_TRUE(Door.UartDriver);
                       EXPECT_TRUE(Door.CarrierCheck);
                       ASSERT_NE(Door.Port, nullptr);
                       EXPECT_NE(Door.Modem, nullptr);
                       EXPECT_TRUE(caller->Dtr());
                       EXPECT_TRUE(caller->Rts());
                       DoorWrite("hello");
                       // The end's drain waits on the virtual clock, which passes in no real
                       // time; the interrupt service moves the bytes in real time.
                       EXPECT_TRUE(caller->WaitForReceived(5, kPatientMicros));
                     }),
            0);
  EXPECT_EQ(Door.Port, nullptr);
  EXPECT_EQ(caller->TakeReceived(), "hello");
  // Closing the port leaves DTR up: the BBS takes the caller back.
  EXPECT_TRUE(caller->Dtr());
  EXPECT_EQ(caller->DtrDrops(), 0);
}

TEST_F(CallerLine, APortOfTypeThreeIsServedByTheFossilDriver) {
  platform::MemoryLinePair fossil = platform::MakeMemoryLinePair();
  platform::SetFossilLine(0, fossil.line.get());
  WriteNode(1, DoorInfo::kFossilPort);
  ASSERT_EQ(bbs_.Run({},
                     [] {
                       StartDoor();
                       EXPECT_FALSE(Door.UartDriver);
                       DoorWrite("by fossil");
                     }),
            0);
  platform::SetFossilLine(0, nullptr);
  EXPECT_TRUE(fossil.caller->WaitForReceived(9, kPatientMicros));
  EXPECT_EQ(fossil.caller->TakeReceived(), "by fossil");
  EXPECT_TRUE(fossil.caller->Dtr());
}

TEST_F(CallerLine, DecodesTheCallersCursorKeys) {
  struct Case {
    std::string sent;
    std::vector<uint8_t> keys;
  };
  for (const Case& c : std::vector<Case>{{"\x1b[A", {200}},
                                         {"\x1b[b", {208}},
                                         {"\x1b[C\x1b[D", {205, 203}},
                                         {"\x1b[H\x1b[K", {199, 207}},
                                         {"\x1b[x", {'x'}},
                                         {"\x1bq", {'q'}},
                                         {"\x1b", {27}}}) {
    SCOPED_TRACE(c.sent.substr(1));
    keys.assign(c.keys.size(), 0);
    toSend = c.sent;
    ASSERT_EQ(bbs_.Run({},
                       [] {
                         StartDoor();
                         CallerTypes();
                         for (uint8_t& k : keys) k = GetKey();
                       }),
              0);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(CallerLine, ZeroFromTheCallerIsNoKey) {
  toSend = std::string("\0z", 2);
  keys.assign(1, 0);
  ASSERT_EQ(bbs_.Run({},
                     [] {
                       StartDoor();
                       CallerTypes();
                       keys[0] = WaitKey();
                     }),
            0);
  EXPECT_EQ(keys, (std::vector<uint8_t>{'z'}));
}

TEST_F(CallerLine, LostCarrierEndsWith99AndTheRecordsStillGoBack) {
  ASSERT_EQ(bbs_.Run({},
                     [] {
                       StartDoor();
                       DropInfo.setSecurityLevel(250);
                       caller->SetCarrier(false);
                       WaitKey();
                     }),
            99);
  EXPECT_EQ(DoorTestBbs::reports(), "No carrier..., Exiting with error level 99.\n");
  EXPECT_EQ(bbs_.ReadRecord<DoorInfo>("PCEDOOR.DA0").securityLevel(), 250);
  EXPECT_EQ(Door.Port, nullptr);
}

TEST_F(CallerLine, CarrierSwitchKeepsTheDoorGoingWithoutCarrier) {
  caller->SetCarrier(false);
  toSend = "k";
  keys.assign(1, 0);
  ASSERT_EQ(bbs_.Run({"-C"},
                     [] {
                       StartDoor();
                       DoorWrite("still here");
                       CallerTypes();
                       keys[0] = WaitKey();
                     }),
            0);
  EXPECT_EQ(keys, (std::vector<uint8_t>{'k'}));
}

TEST_F(CallerLine, NoCarrierAtTheStartIsReportedAndThePortClosed) {
  caller->SetCarrier(false);
  ASSERT_EQ(bbs_.Run({}, [] { StartDoor(); }), 99);
  EXPECT_EQ(DoorTestBbs::reports(), "\nNo carrier...\a\nError code: 99\n");
  EXPECT_EQ(Door.Port, nullptr);
}

TEST_F(CallerLine, APortThatWillNotOpenEndsWithItsResultCode) {
  struct Case {
    uint8_t port;
    uint8_t portType;
    int code;
  };
  // COM2 has no chip (8906); no FOSSIL answers for COM1 (2950); port 0 and 9 name no port.
  for (const Case& c : std::vector<Case>{{2, 0, 202}, {1, 3, 134}, {0, 0, 202}, {9, 3, 134}}) {
    SCOPED_TRACE(testing::Message() << "port " << int{c.port} << " type " << int{c.portType});
    WriteNode(c.port, c.portType);
    ASSERT_EQ(bbs_.Run({}, [] { StartDoor(); }), c.code);
    EXPECT_EQ(DoorTestBbs::reports(),
              "\nFailed to open port...\a\nError code: " + std::to_string(c.code) + "\n");
    EXPECT_EQ(Door.Port, nullptr);
    // The drop file still goes back.
    EXPECT_EQ(bbs_.ReadRecord<DoorInfo>("PCEDOOR.DA0").portNumber(), c.port);
  }
}

TEST_F(CallerLine, TheInactivityTimeOutHangsUp) {
  OutputRecorder output;
  ASSERT_EQ(bbs_.Run({},
                     [] {
                       StartDoor();
                       WaitKey();
                     }),
            0);
  EXPECT_NE(output.bytes().find("Inactivity occured"), std::string::npos);
  EXPECT_EQ(caller->DtrDrops(), 1);
  EXPECT_TRUE(caller->Dtr());
}

}  // namespace
}  // namespace vestry
