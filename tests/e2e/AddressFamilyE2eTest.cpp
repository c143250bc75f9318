// A whole ballot to a server the system resolver names by IPv6 alone, and by both families. The
// machine's hosts file is left alone: the agent runs in a mount namespace of its own with the
// test's hosts file over /etc/hosts, which needs root (as CI runs).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/CaseNames.h"

namespace kovrax::test {
namespace {

const std::string kBody = "kandidat=3&ime=Janez+Novak";

struct FamilyCase {
  const char* name;
  const char* host;
  Listening listen;
  bool alsoIpv4;  // the resolver gives 127.0.0.1 too, and first in the file
};

const FamilyCase kCases[] = {
    {"Ipv6Only", kIpv6OnlyHost, Listening::Ipv6, false},
    {"DualStack", kDualStackHost, Listening::Both, true},
};

std::string HostsLines(const FamilyCase& c) {
  const std::string host = c.host;
  return (c.alsoIpv4 ? "127.0.0.1 " + host + "\n" : "") + "::1 " + host + "\n";
}

// The agent program behind a wrapper that puts hosts over /etc/hosts in a private mount namespace;
// unshare and sh exec on, so the agent keeps the process the harness started.
std::string HostsWrapper(const TempDir& dir, const std::string& hosts) {
  const std::string hostsPath = dir / "hosts";
  const std::string wrapper = dir / "agent-with-hosts";
  WriteFile(hostsPath, "127.0.0.1 localhost\n" + hosts);
  WriteFile(wrapper,
            "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c "
            "'mount --bind \"$0\" /etc/hosts && exec \"$@\"' '" +
                hostsPath + "' '" KOVRAX_BINARY "' \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  return wrapper;
}

class AddressFamilyE2eTest : public ::testing::TestWithParam<FamilyCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private /etc/hosts needs a mount namespace, which needs root";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/mount"})
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (Debian packages util-linux and mount)";
    std::string why;
    ASSERT_EQ(RunCommand("/usr/bin/unshare --mount --propagation private true", &why), 0)
        << "no mount namespace for root here: " << why;
    world_ = std::make_unique<AgentWorld>();
    server_ = std::make_unique<BallotServerDouble>(world_->ballot, GetParam().listen);
    hostPort_ = std::string(GetParam().host) + ":" + std::to_string(server_->Port());
    agent_ = std::make_unique<AgentProcess>(*world_, HostsWrapper(dirs_, HostsLines(GetParam())), hostPort_);
  }
  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->Stop(), 0) << agent_->Log();
      EXPECT_EQ(agent_->Log().find("Sanitizer"), std::string::npos) << agent_->Log();
    }
  }

  TempDir dirs_{"kovrax-hosts"};
  std::unique_ptr<AgentWorld> world_;
  std::unique_ptr<BallotServerDouble> server_;
  std::unique_ptr<AgentProcess> agent_;
  std::string hostPort_;
};

TEST_P(AddressFamilyE2eTest, TheBallotGoesOverIpv6) {
  const std::string site = "https://" + hostPort_;
  const std::map<std::string, std::string> query{{"Server", site + "/glasuj"},
                                                 {"OkURL", site + "/ok?doc=$(Dokument)"},
                                                 {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"}};
  const HttpReply reply = ParseReply(Exchange(agent_->Port(), BallotPost(query, kBody)).bytes);
  const std::string log = agent_->Log();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 302") << log;
  // The agent sends the voter on only once the receipt has verified.
  EXPECT_EQ(reply.fields.count("Location") ? reply.fields.at("Location") : "", site + "/ok?doc=") << log;

  const std::vector<SeenRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u) << log;
  EXPECT_EQ(seen[0].problem, "") << seen[0].requestLine;
  EXPECT_EQ(seen[0].host, GetParam().host);
  EXPECT_EQ(seen[0].signedContent, kBody + "&Kovra-Streznik=" + QueryEncode(site + "/glasuj") + "&Kovra-Profil=3016");
  EXPECT_EQ(seen[0].family, AF_INET6);
  EXPECT_NE(log.find("Strežnik " + hostPort_ + ": povezan na naslov [::1]:" + std::to_string(server_->Port())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("R: "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Families, AddressFamilyE2eTest, ::testing::ValuesIn(kCases), CaseName(&FamilyCase::name));

}  // namespace
}  // namespace kovrax::test
