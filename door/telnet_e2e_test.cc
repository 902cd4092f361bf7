// The door reached over telnet, as a sysop tries it with telnode: a loopback TCP caller whose
// socket becomes the door's COM1 speaking telnet, through the UART driver or the FOSSIL driver.
// The caller is a client of the test's own (on libtelnet) and, once, Debian's telnet client on
// a pseudo-terminal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libtelnet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/caller_form.h"
#include "testing/caller_process.h"
#include "testing/caller_session.h"
#include "testing/pty_program.h"

namespace recruita::testing {
namespace {

constexpr const char* kTelnetClient = "/usr/bin/telnet";

/// telnode for node 1 of bbs, listening on a loopback port it could take.
class Telnode {
 public:
  /// standardInputClosed: started as a service manager may start it, with no descriptor 0.
  Telnode(const CallerBbs& bbs, bool fossil, bool standardInputClosed = false) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 40000);
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = ports(random);
      std::vector<std::string> args{"--port", std::to_string(port), "--bbs", bbs.dir().string()};
      if (fossil) args.emplace_back("--fossil");
      std::string program = std::string(VESTRY_BIN_DIR) + "/telnode";
      if (standardInputClosed) {
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" <&-", program});
        program = "/bin/sh";
      }
      process_ = std::make_unique<ChildProcess>(
          Launch{.program = program, .args = args, .cwd = bbs.dir(), .env = {"TERM=xterm"}});
      // It says so once it listens; a port that is taken ends it instead.
      WaitUntil([this] {
        return process_->StandardError().find("waiting for a caller") != std::string::npos ||
               process_->Exited();
      });
      if (!process_->Exited()) port_ = port;
    }
  }

  /// 0 when no port could be had.
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

  /// A TCP connection to it; -1 on failure.
  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

/// A telnet client that does what the door asks of it and nothing more: it lets the door echo,
/// suppress go-ahead and send binary, and sends binary itself. Commands never reach the screen.
class TelnetCaller : public CallerSession {
 public:
  explicit TelnetCaller(int fd) : CallerSession(fd) {
    telnet_ = telnet_init(kOptions, &TelnetCaller::OnEvent, 0, this);
  }
  ~TelnetCaller() override { telnet_free(telnet_); }

  void Type(std::string_view bytes) override { telnet_send(telnet_, bytes.data(), bytes.size()); }

  /// Options the door turned on at its end (WILL) and asked the client to turn on (DO).
  const std::set<unsigned char>& doorWill() const { return will_; }
  const std::set<unsigned char>& doorDo() const { return do_; }

 protected:
  void Arrived(std::string_view bytes) override {
    telnet_recv(telnet_, bytes.data(), bytes.size());
  }

 private:
  static constexpr telnet_telopt_t kOptions[] = {
      {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
      {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
      {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
      {-1, 0, 0},
  };

  static void OnEvent(telnet_t*, telnet_event_t* event, void* selfPointer) {
    auto* self = static_cast<TelnetCaller*>(selfPointer);
    switch (event->type) {
      case TELNET_EV_DATA:
        self->Take(std::string_view(event->data.buffer, event->data.size));
        break;
      case TELNET_EV_SEND:
        self->SendRaw(std::string_view(event->data.buffer, event->data.size));
        break;
      case TELNET_EV_WILL:
        self->will_.insert(event->neg.telopt);
        break;
      case TELNET_EV_DO:
        self->do_.insert(event->neg.telopt);
        break;
      case TELNET_EV_ERROR:
        ADD_FAILURE() << "telnet protocol error: " << event->error.msg;
        break;
      default:
        break;
    }
  }

  telnet_t* telnet_ = nullptr;
  std::set<unsigned char> will_;
  std::set<unsigned char> do_;
};

class DoorOverTelnet : public ::testing::TestWithParam<bool> {};

TEST_P(DoorOverTelnet, ATelnetCallerFillsInTheForm) {
  CallerBbs bbs;
  Telnode node(bbs, GetParam());
  ASSERT_NE(node.port(), 0) << "telnode found no free port: " << node.process().StandardError();
  const int fd = node.Connect();
  ASSERT_GE(fd, 0) << node.process().StandardError();
  {
    TelnetCaller caller(fd);
    ASSERT_TRUE(caller.WaitForForm());
    EXPECT_EQ(caller.doorWill(), (std::set<unsigned char>{TELNET_TELOPT_BINARY, TELNET_TELOPT_ECHO,
                                                          TELNET_TELOPT_SGA}));
    EXPECT_EQ(caller.doorDo(), std::set<unsigned char>{TELNET_TELOPT_BINARY});

    const std::vector<CallerAnswer> answers = EightBitAnswers();
    caller.AnswerForm(answers);
    EXPECT_TRUE(caller.WaitFor([&node] { return node.process().Exited(); }));
    EXPECT_EQ(node.process().Wait(), 0) << node.process().StandardError();
    caller.ReadRest();
    EXPECT_NE(caller.screen().Dump().find("xNT pRESENTS rECRUiTA v1.o"), std::string::npos)
        << caller.screen().Dump();

    const std::string apply = bbs.Read("APPLY.TXT");
    EXPECT_EQ(apply.rfind(" \r\n \r\n", 0), 0u) << apply;
    EXPECT_NE(apply.find(ApplicationAnswers(answers)), std::string::npos) << apply;
  }
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DoorOverTelnet, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& test) {
                           return test.param ? "Fossil" : "Uart";
                         });

// With no standard input the listening socket takes descriptor 0 and the caller's socket is
// descriptor 3 already: the door must still get it.
TEST(TelnodeWithoutStandardInput, StillHandsTheDoorItsCaller) {
  CallerBbs bbs;
  Telnode node(bbs, false, true);
  ASSERT_NE(node.port(), 0) << "telnode found no free port: " << node.process().StandardError();
  const int fd = node.Connect();
  ASSERT_GE(fd, 0) << node.process().StandardError();
  {
    TelnetCaller caller(fd);
    EXPECT_TRUE(caller.WaitForForm()) << node.process().StandardError();
  }
  close(fd);
}

// Debian's client on the caller's terminal: it answers the door's offers in its own way (bare CR
// in binary mode) and, from its command prompt, sends a telnet command in the middle of an
// answer. None of it may reach the answers.
TEST(DoorOverARealTelnetClient, ItsNegotiationAndCommandsStayOutOfTheApplication) {
  if (access(kTelnetClient, X_OK) != 0) {
    GTEST_SKIP() << kTelnetClient << " is missing (Debian package telnet)";
  }
  CallerBbs bbs;
  Telnode node(bbs, false);
  ASSERT_NE(node.port(), 0) << "telnode found no free port: " << node.process().StandardError();
  PtyProgram telnet(kTelnetClient, {"127.0.0.1", std::to_string(node.port())}, bbs.dir().string(),
                    {"TERM=xterm"});
  CallerSession caller(telnet.master());
  ASSERT_TRUE(caller.WaitForForm());

  std::vector<CallerAnswer> answers(17, CallerAnswer{"\r", ""});
  answers[0] = {"", "TELNET TESTER"};
  answers[1] = {"\x1b", ""};
  answers[3] = {"1234\r", "1234"};
  answers[4] = {"555-1234\x1b[D\x1b[D\x1b[D\x1b[D9\x1b[K\x08\r", "555-923"};
  answers[10] = {"the board, another one\r", "THE BOARD, ANOTHER ONE"};
  answers[16] = {"x\r", "X"};

  // Half the handle, then "Are You There" from the client's prompt (Ctrl-] opens it), then the
  // rest once the client has its terminal back in character mode.
  caller.Type("telnet ");
  caller.Type("\x1d");
  ASSERT_TRUE(caller.WaitFor([&] {
    return caller.received().find("telnet> ") != std::string::npos;
  })) << caller.screen().Dump();
  caller.Type("send ayt\r");
  ASSERT_TRUE(WaitUntil([&telnet] {
    termios modes{};
    return tcgetattr(telnet.master(), &modes) == 0 && (modes.c_lflag & ICANON) == 0;
  }));
  caller.Type("tester\r");
  caller.AnswerForm(answers, 1);
  EXPECT_TRUE(caller.WaitFor([&node] { return node.process().Exited(); }));
  EXPECT_EQ(node.process().Wait(), 0) << node.process().StandardError();

  const std::string apply = bbs.Read("APPLY.TXT");
  EXPECT_NE(apply.find(ApplicationAnswers(answers)), std::string::npos) << apply;
}

}  // namespace
}  // namespace recruita::testing
