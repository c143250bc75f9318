// A ballot's refusals before it asks the voter or touches a key or the server: each at the step
// that needs the part of the request, with the Line the page has always seen, whatever else the
// request gets wrong.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ballot/Ballot.h"
#include "base/Messages.h"
#include "support/TestWorker.h"

namespace kovrax {
namespace {

TEST(BallotRun, RefusesInTheDriversOrder) {
  const std::string ok = "https://ballot.test/v";
  struct Case {
    const char* name;
    std::vector<std::string> query;
    std::string origin;
    bool browserWaits;
    int line;
    bool replyOwed;
  } cases[] = {
      {"server of another host, targets and page foreign too",
       {"Server", "https://evil.test/v", "OkURL", "https://evil.test/ok"},
       "https://evil.test",
       false,
       1099,
       true},
      {"server without https", {"Server", "http://ballot.test/v"}, "https://ballot.test", true, 1099, true},
      {"targets of another host",
       {"Server", ok, "ErrUrl", "https://evil.test/e"},
       "https://evil.test",
       false,
       1101,
       true},
      {"foreign page", {"Server", ok}, "https://evil.test", false, 3100, true},
      {"no page at all", {"Server", ok}, "", true, 3100, true},
      {"browser gone", {"Server", ok, "Profil", "1\r\nX: y"}, "https://ballot.test", false, 3101, false},
      // No key storage: no signer, before the bad address or profile is looked at.
      {"no signer",
       {"Server", "https://ballot.test?x", "Profil", "1\r\nX: y"},
       "https://ballot.test",
       true,
       1104,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::BallotBench bench;
    BallotContext context = bench.Context();
    context.BrowserWaiting = [&c] { return c.browserWaits; };
    Ballot ballot(context);
    const BallotRequest request = ReadBallotRequest({"POST", "HTTP/1.1", c.query, c.origin}, bench.settings);
    try {
      ballot.Run(request, "a=1");
      ADD_FAILURE() << "ran through";
    } catch (const KovraException& e) {
      EXPECT_EQ(e.Line, c.line);
      EXPECT_EQ(e.FunctionName, "TActiveXThread::Pravi_Kovra");
    }
    EXPECT_EQ(ballot.ReplyOwed(), c.replyOwed);
    EXPECT_EQ(ballot.ServerSocket(), -1) << "no connection before the signer";
    EXPECT_TRUE(bench.sink.Posts().empty()) << "nothing shown of a ballot that never started";
  }
}

// A failure of another kind than the program's own becomes one, naming its type.
TEST(BallotRun, ForeignFailuresBecomeTheDriversOwn) {
  const KovraException own = Ballot::OwnFailure(std::make_exception_ptr(std::bad_alloc()));
  EXPECT_EQ(own.Line, 1179);
  EXPECT_EQ(own.FunctionName, "TActiveXThread::Pravi_Kovra");
  EXPECT_EQ(own.Message(), FmtLoadStr(MsgCriticalError, {std::string("std::bad_alloc")}));
  EXPECT_EQ(Ballot::OwnFailure(std::make_exception_ptr(42)).Message(),
            FmtLoadStr(MsgCriticalError, {std::string("unknown")}));
  const KovraException kept(__FILE__, FmtArgs{}, MsgTerminated, 1134, "x");
  EXPECT_EQ(Ballot::OwnFailure(std::make_exception_ptr(kept)).Line, 1134);
}

}  // namespace
}  // namespace kovrax
