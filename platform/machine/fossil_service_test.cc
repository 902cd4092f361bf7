#include "platform/machine/fossil_service.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/host/host_line.h"
#include "platform/machine/idle.h"
#include "testing/fake_platform.h"
#include "testing/memory_line.h"

namespace vestry::platform {
namespace {

constexpr uint8_t kSend = 0x01, kReceive = 0x02, kStatus = 0x03, kInit = 0x04, kDeinit = 0x05,
                  kDtr = 0x06, kPurgeOutput = 0x09, kPurgeInput = 0x0A, kOffer = 0x0B, kFlow = 0x0F;

/// A request's answer, AX taken apart.
struct Answer {
  uint8_t ah;
  uint8_t al;
  uint16_t ax() const { return static_cast<uint16_t>(ah << 8 | al); }
};

Answer Call(uint8_t ah, uint8_t al = 0, uint16_t port = 0) {
  const uint16_t ax = Int14(ah, al, 0, port);
  return {static_cast<uint8_t>(ax >> 8), static_cast<uint8_t>(ax)};
}

std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 & 0xFF));
  return s;
}

class FossilService : public testing::Test {
 protected:
  explicit FossilService(size_t capacity = 131072) : pair_(MakeMemoryLinePair(capacity)) {}
  void SetUp() override {
    fake_ = &InstallFakePlatform();
    SetFossilLine(0, pair_.line.get());
  }
  void TearDown() override {
    SetFossilEnabled(0, true);
    SetFossilLine(0, nullptr);
  }
  /// The door looking for input, as the kit's key wait does (carrier, input, then the idle
  /// wait): whatever it wrote has gone to the line after this.
  void Look() {
    Call(kStatus);
    Call(kStatus);
    IdleUntil(fake_->clock.Micros());
  }
  std::string ReceiveAll() {
    std::string got;
    while (Call(kStatus).ah & 0x01) {
      const Answer r = Call(kReceive);
      EXPECT_NE(r.ah & 0x07, 0x07);
      got.push_back(static_cast<char>(r.al));
    }
    return got;
  }

  FakePlatform* fake_ = nullptr;
  MemoryLinePair pair_;
};

TEST_F(FossilService, PortsWithoutALineAnswerAsWhenNoFossilIsLoaded) {
  struct Case {
    const char* what;
    uint16_t port;
  };
  const Case cases[] = {
      {"COM2, not mapped", 1}, {"COM8, not mapped", 7}, {"port 9", 8}, {"port FFFFh", 0xFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint8_t request : {kInit, kStatus, kSend, kReceive, kOffer, kDtr, kFlow}) {
      EXPECT_EQ(Call(request, 'x', c.port).ax(), 0) << "request " << int{request};
    }
  }
  ASSERT_NE(Call(kStatus).ax(), 0) << "the port in use";
  SetFossilEnabled(0, false);
  EXPECT_EQ(Call(kInit).ax(), 0) << "a served port switched off has no signature either";
  EXPECT_EQ(Call(kStatus).ax(), 0) << "nor a status, though it was in use";
  SetFossilEnabled(0, true);
  EXPECT_EQ(Call(kInit).ax(), 0x1954);
  SetFossilLine(0, nullptr);
  EXPECT_EQ(Call(kStatus).ax(), 0) << "a port whose line went";
}

TEST_F(FossilService, StatusShowsTheBuffersAndTheCallersModem) {
  Answer r = Call(kStatus);
  EXPECT_EQ(r.ah, 0x60) << "room for output, all sent, nothing received";
  EXPECT_EQ(r.al, 0x80 | 0x20 | 0x10) << "carrier, DSR, CTS";
  pair_.caller->SetCarrier(false);
  pair_.caller->SetRi(true);
  r = Call(kStatus);
  EXPECT_EQ(r.al, 0x40 | 0x20 | 0x10);
  pair_.caller->Send("k");
  EXPECT_EQ(Call(kStatus).ah & 0x01, 0x01);
}

TEST_F(FossilService, ReceivesInOrderAndHoldsTheLineBackInsteadOfLosingBytes) {
  const std::string sent = Bytes(10'000);
  pair_.caller->Send(sent);
  EXPECT_EQ(ReceiveAll(), sent);
}

TEST_F(FossilService, InputReadWhileSomeIsStillHeldComesInOrder) {
  const std::string first = Bytes(3000);
  const std::string second = Bytes(3001).substr(1);
  pair_.caller->Send(first);
  Look();
  std::string got;
  for (int i = 0; i < 2000; ++i) got.push_back(static_cast<char>(Call(kReceive).al));
  pair_.caller->Send(second);
  Look();
  got += ReceiveAll();
  EXPECT_EQ(got, first + second);
}

TEST_F(FossilService, AReceiveWithoutCarrierFailsAtOnce) {
  pair_.caller->SetCarrier(false);
  const Answer r = Call(kReceive);
  EXPECT_EQ(r.ah & 0x07, 0x07);
  EXPECT_EQ(r.al, 0xFF);
}

TEST_F(FossilService, OutputGoesOutWhenTheDoorWaitsOrPauses) {
  // As the kit writes text: the display's and the write's carrier tests and the room test.
  auto write = [this](const std::string& text) {
    for (char c : text) {
      Call(kStatus);
      Call(kStatus);
      Call(kStatus);
      EXPECT_EQ(Call(kSend, static_cast<uint8_t>(c)).ah & 0x20, 0x20);
    }
  };
  write("ab");
  Call(kStatus);
  Call(kStatus);
  EXPECT_EQ(pair_.caller->ReceivedCount(), 0u) << "still writing: no write per byte";
  const int64_t before = fake_->clock.Micros();
  IdleUntil(before + 1'000'000);
  EXPECT_EQ(fake_->clock.Micros(), before) << "held output ends the idle wait at once";
  EXPECT_EQ(pair_.caller->TakeReceived(), "ab") << "the door waits: what it wrote goes out";
  EXPECT_EQ(Call(kStatus).ah & 0x40, 0x40);

  // A door that looks for input without waiting has paused all the same.
  write("cd");
  for (int i = 0; i < 3; ++i) Call(kStatus);
  EXPECT_EQ(pair_.caller->ReceivedCount(), 0u) << "three status requests a byte: still writing";
  Call(kStatus);
  EXPECT_EQ(pair_.caller->TakeReceived(), "cd");
}

TEST_F(FossilService, ALongTextGoesOutInBatchesWhileTheDoorWrites) {
  const std::string text = Bytes(40000);
  for (char c : text) {
    Call(kStatus);
    Call(kStatus);
    Call(kStatus);
    Call(kSend, static_cast<uint8_t>(c));
  }
  const size_t written = pair_.caller->ReceivedCount();
  EXPECT_EQ(written, 32768u) << "whole batches only, no write per byte; the tail waits";
  Look();
  EXPECT_EQ(pair_.caller->TakeReceived(), text);
}

TEST_F(FossilService, AWaitingDoorLeavesTheLineToTheIdleWait) {
  // After an idle wait the key wait's status requests do not read the line: the wait watched
  // it and reads it when it is ready. A door that keeps asking without waiting reads it itself.
  Call(kStatus);
  IdleUntil(fake_->clock.Micros() + 1000);
  pair_.caller->Send("k");
  EXPECT_EQ(Call(kStatus).ah & 0x01, 0);
  EXPECT_EQ(Call(kStatus).ah & 0x01, 0);
  IdleUntil(fake_->clock.Micros() + 1'000'000);
  EXPECT_EQ(Call(kStatus).ah & 0x01, 0x01) << "the idle wait read the key";
  EXPECT_EQ(Call(kReceive).al, 'k');
  pair_.caller->Send("m");
  for (int i = 0; i < 4; ++i) Call(kStatus);
  EXPECT_EQ(Call(kStatus).ah & 0x01, 0x01) << "asking on and on, the door reads it itself";
}

TEST_F(FossilService, EndingThePortsUseSendsWhatIsHeld) {
  Call(kSend, 'z');
  Call(kDeinit);
  EXPECT_EQ(pair_.caller->TakeReceived(), "z");
}

TEST_F(FossilService, DtrAndPurges) {
  Call(kDtr, 1);
  EXPECT_TRUE(pair_.caller->Dtr());
  Call(kDtr, 0);
  EXPECT_FALSE(pair_.caller->Dtr());
  EXPECT_EQ(pair_.caller->DtrDrops(), 1);

  Call(kSend, 'q');
  Call(kPurgeOutput);
  Look();
  EXPECT_EQ(pair_.caller->ReceivedCount(), 0u);
  pair_.caller->Send("old");
  Call(kStatus);
  Call(kPurgeInput);
  EXPECT_EQ(Call(kStatus).ah & 0x01, 0);
}

TEST_F(FossilService, CtsFlowHoldsOutputWhileTheCallerHoldsCtsLow) {
  Call(kFlow, 0x02);
  pair_.caller->SetCts(false);
  Call(kSend, 'x');
  Look();
  EXPECT_EQ(pair_.caller->ReceivedCount(), 0u);
  pair_.caller->SetCts(true);
  Look();
  EXPECT_EQ(pair_.caller->TakeReceived(), "x");

  Call(kFlow, 0x00);
  pair_.caller->SetCts(false);
  Call(kSend, 'y');
  Look();
  EXPECT_EQ(pair_.caller->TakeReceived(), "y") << "without flow control CTS is not waited for";
}

TEST_F(FossilService, RtsFlowHoldsTheCallerBackWhileTheInputIsFull) {
  Call(kFlow, 0x02);
  EXPECT_TRUE(pair_.caller->Rts());
  const std::string sent = Bytes(4000);
  pair_.caller->Send(sent);
  Call(kStatus);
  EXPECT_FALSE(pair_.caller->Rts()) << "three quarters full";
  std::string got;
  while (!pair_.caller->Rts() && got.size() < sent.size()) {
    got.push_back(static_cast<char>(Call(kReceive).al));
  }
  EXPECT_GT(got.size(), 2000u) << "RTS rises again only below a quarter";
  got += ReceiveAll();
  EXPECT_EQ(got, sent);
}

class FossilServiceSmallLine : public FossilService {
 protected:
  FossilServiceSmallLine() : FossilService(16) {}
};

TEST_F(FossilServiceSmallLine, AnOfferIsRefusedOnlyWhenTheBufferIsFullAndNothingIsLost) {
  std::string taken;
  for (int i = 0; i < 100'000; ++i) {
    const auto byte = static_cast<uint8_t>(i * 13);
    if (Call(kOffer, byte).ax() == 0) break;
    taken.push_back(static_cast<char>(byte));
  }
  EXPECT_GE(taken.size(), 65536u) << "the service's whole output buffer";
  EXPECT_LT(taken.size(), 100'000u);
  std::string got;
  for (int i = 0; i < 100'000 && got.size() < taken.size(); ++i) {
    got += pair_.caller->TakeReceived();
    Look();
  }
  EXPECT_EQ(got, taken);
}

TEST_F(FossilService, AHungUpLineAnswersWithoutCarrier) {
  pair_.caller.reset();
  EXPECT_EQ(Call(kStatus).al & 0x80, 0);
  EXPECT_EQ(Call(kReceive).ah & 0x07, 0x07);
  EXPECT_EQ(Call(kOffer, 'a').ax(), 1) << "taken, and dropped: there is no one to send to";
  Look();
  EXPECT_EQ(Call(kStatus).ah & 0x40, 0x40);
  EXPECT_EQ(Call(kInit).ax(), 0x1954);
}

}  // namespace
}  // namespace vestry::platform
