// The command line and the real program in headless mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/Headless.h"
#include "app/qtfree/StartedProgram.h"
#include "support/Loopback.h"
#include "support/TestPki.h"
#include "support/TestWorker.h"

namespace kovrax {
namespace {

using namespace std::chrono_literals;

// The port is kept as text with no numeric check ("abc" and "-8000" pass through). "--" ends
// option parsing, so "--odd" becomes the port. A second positional argument is an error, but the
// first is still kept as the port.
TEST(CommandLine, NumbersArePortsAndOptionsAreKnown) {
  struct Case {
    std::vector<std::string> args;
    bool headless, help, version;
    std::string port;
    bool error;
  } cases[] = {
      {{}, false, false, false, "", false},
      {{"8080"}, false, false, false, "8080", false},
      {{"-8000"}, false, false, false, "-8000", false},
      {{"--headless", "-8000"}, true, false, false, "-8000", false},
      {{"-8000", "--headless"}, true, false, false, "-8000", false},
      {{"--help"}, false, true, false, "", false},
      {{"--version"}, false, false, true, "", false},
      {{"--", "--odd"}, false, false, false, "--odd", false},
      {{"abc"}, false, false, false, "abc", false},  // not a number: the gateway refuses it with 1024
      {{"--bogus"}, false, false, false, "", true},
      {{"-x"}, false, false, false, "", true},
      {{"81", "82"}, false, false, false, "81", true},
  };
  for (const Case& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    // The first argument labels a failing case, or "(none)" for the empty argument list.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.headless, c.headless) << label;
    EXPECT_EQ(cl.help, c.help) << label;
    EXPECT_EQ(cl.version, c.version) << label;
    EXPECT_EQ(cl.port, c.port) << label;
    // The error is a message string, and only whether it is empty is compared.
    EXPECT_EQ(!cl.error.empty(), c.error) << label;
  }
}

// The unknown option must exit with 2, distinct from 0 for help and version.
TEST(Program, HelpAndVersionExitZeroAndUnknownOptionDoesNot) {
  const std::string binary = KOVRAX_BINARY;
  std::string out;
  EXPECT_EQ(test::RunCommand(binary + " --version", &out), 0);
  EXPECT_NE(out.find(KOVRAX_VERSION), std::string::npos);
  EXPECT_EQ(test::RunCommand(binary + " --help", &out), 0);
  EXPECT_NE(out.find("--headless"), std::string::npos);
  EXPECT_EQ(test::RunCommand(binary + " --bogus", &out), 2);
}

TEST(Program, HeadlessServesUntilSigtermAndExitsZero) {
  test::TempDir home;
  // The port argument is passed with a leading '-', the same form the parser keeps verbatim above.
  test::StartedProgram program({"--headless", "-" + std::to_string(test::RandomPortBase())}, home.Path());
  ASSERT_GT(program.Pid(), 0);
  // The actual port comes from the program's own announcement, as the digits after the last colon,
  // rather than from the argument.
  std::string listening = program.WaitForLine("kovrax: listening on 127.0.0.1:", std::chrono::seconds(10));
  ASSERT_FALSE(listening.empty());
  int port = std::stoi(listening.substr(listening.rfind(':') + 1));

  // The OPTIONS answer must match the fixed reply byte for byte, while the GET answer need only
  // contain the version line.
  EXPECT_EQ(test::Exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n").bytes, test::kOptionsReply);
  test::Received status = test::Exchange(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(status.bytes.find(ProgramVersionLine()), std::string::npos);
  // Status texts arrive as UTF-8 lines with their prefix.
  EXPECT_EQ(program.WaitForLine("B: ", std::chrono::seconds(10)),
            "B: Podatki uspe\xC5\xA1no prene\xC5\xA1"
            "eni");

  // SIGTERM is the orderly stop; the headless server must finish serving and exit with 0.
  ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
  EXPECT_EQ(program.WaitExit(std::chrono::seconds(10)), 0);
}

// 65536 lies beyond the TCP port range, so the program reports it on an "R: " line and ends.
TEST(Program, HeadlessWithRefusedPortExitsNonZero) {
  test::TempDir home;
  test::StartedProgram program({"--headless", "65536"}, home.Path());
  ASSERT_GT(program.Pid(), 0);
  EXPECT_EQ(program.WaitForLine("R: ", std::chrono::seconds(10)),
            "R: Napa\xC4\x8D"
            "en port");
  int status = program.WaitExit(std::chrono::seconds(10));
  EXPECT_NE(status, 0);
  // -1 is rejected too, so only a real non-zero exit status counts as the expected failure.
  EXPECT_NE(status, -1);
}

}  // namespace
}  // namespace kovrax
