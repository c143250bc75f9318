// A ballot service behind a real nginx: the agent talks TLS to nginx, nginx passes the request on
// to the ballot server double and frames the reply its own way (a reply without a body becomes
// chunked). The server's answer must reach the voter as the server gave it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/NginxFront.h"

namespace kovrax::test {
namespace {

const std::string kBody = "kandidat=3&ime=Janez+Novak";

class BehindNginxE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(NginxFront::Binary().empty()) << "nginx is not installed (Debian package nginx-light)";
    world_ = std::make_unique<AgentWorld>();
    server_ = std::make_unique<BallotServerDouble>(world_->ballot);
    nginx_ = std::make_unique<NginxFront>(world_->ballot.tlsCert.get(), world_->ballot.tlsKey.get(), server_->Port());
    agent_ = std::make_unique<AgentProcess>(*world_, KOVRAX_BINARY, "localhost:" + std::to_string(nginx_->Port()));
  }
  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->Stop(), 0) << agent_->Log();
      EXPECT_EQ(agent_->Log().find("Sanitizer"), std::string::npos) << agent_->Log();
    }
  }

  std::string Site() const { return "https://localhost:" + std::to_string(nginx_->Port()); }

  // The browser's target after one ballot.
  std::string Submit() {
    const std::map<std::string, std::string> query{{"Server", Site() + "/glasuj"},
                                                   {"OkURL", Site() + "/ok?doc=$(Dokument)"},
                                                   {"ErrUrl", Site() + "/err?code=$(Koda)&msg=$(Opis)"}};
    HttpReply reply = ParseReply(Exchange(agent_->Port(), BallotPost(query, kBody)).bytes);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 302");
    return reply.fields["Location"];
  }

  std::unique_ptr<AgentWorld> world_;
  std::unique_ptr<BallotServerDouble> server_;
  std::unique_ptr<NginxFront> nginx_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(BehindNginxE2eTest, OkAndErrReachTheVoterWhateverTheFraming) {
  // What nginx does to a refusal without a body: it frames it chunked.
  std::string framing;
  RunCommand("curl -sS -k --http1.1 --max-time 20 -D - -o /dev/null --data-binary x https://127.0.0.1:" +
                 std::to_string(nginx_->Port()) + "/glasuj",
             &framing);
  EXPECT_NE(framing.find("Kovra-status: ERR "), std::string::npos) << framing;
  EXPECT_NE(framing.find("Transfer-Encoding: chunked"), std::string::npos) << framing;

  struct Case {
    ServerMode mode;
    bool chunked;  // how the double frames its body; nginx may frame it anew
    bool ok;
  } cases[] = {
      {ServerMode::Ok, false, true},           {ServerMode::Ok, true, true},           {ServerMode::Err, false, false},
      {ServerMode::ErrWithBody, false, false}, {ServerMode::ErrWithBody, true, false},
  };
  const size_t before = server_->Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.chunked ? " chunked" : " length"));
    server_->SetMode(c.mode);
    server_->SetChunked(c.chunked);
    const std::string target = Submit();
    if (c.ok) {
      EXPECT_EQ(target, Site() + "/ok?doc=") << agent_->Log() << nginx_->ErrorLog();
      continue;
    }
    ASSERT_EQ(target.rfind(Site() + "/err?", 0), 0u) << target << agent_->Log();
    std::map<std::string, std::string> values = QueryOf(target);
    EXPECT_EQ(values["code"].substr(values["code"].find('@') + 1), "1510");
    EXPECT_EQ(values["msg"], "Volitve so zaključene");
  }
  const std::vector<SeenRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), before + std::size(cases));
  for (size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].problem, "") << seen[i].requestLine;
}

// nginx keeps client connections alive as operators run it: a good ballot must still end without
// an error line, the agent saying that its request is the connection's last.
TEST_F(BehindNginxE2eTest, AGoodBallotEndsWithoutAnErrorLine) {
  server_->SetMode(ServerMode::Ok);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    server_->SetChunked(chunked);
    EXPECT_EQ(Submit(), Site() + "/ok?doc=") << agent_->Log();
  }
  // The worker serves one request at a time: once the status page is back, the ballots have
  // closed their sessions.
  EXPECT_EQ(ParseReply(Exchange(agent_->Port(), Get("/")).bytes).statusLine, "HTTP/1.1 200 OK");
  const std::string log = agent_->Log();
  EXPECT_EQ(log.find("R: "), std::string::npos) << log;
  EXPECT_NE(log.find("Podatki uspešno prenešeni"), std::string::npos) << log;
  // The request reached the server with its name, whatever nginx passes on.
  for (const SeenRequest& seen : server_->Requests()) EXPECT_EQ(seen.problem, "") << seen.requestLine;
}

}  // namespace
}  // namespace kovrax::test
