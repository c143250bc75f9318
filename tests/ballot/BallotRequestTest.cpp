// The request value: every part read once from the request line, header and query, hostile
// inputs kept as faults for the step that needs the part.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ballot/BallotRequest.h"

namespace kovrax {
namespace {

// Sets two ballot hosts in one comma list, with spaces and a port, plus one more page origin and
// the default targets. The cases below depend on these values.
TSettings Settings() {
  TSettings s = TSettings::Defaults();
  s.BallotHost = "ballot.test, localhost:8443";
  s.PageOrigins = "https://pages.test";
  s.ServerUrl = "https://ballot.test/privzeto";
  s.OkUrl = "https://ballot.test/ok";
  s.ErrorPage = "https://ballot.test/napaka";
  return s;
}

// The query is a flat list of alternating names and values. The origin defaults to the first
// ballot host.
BallotRequest Post(std::vector<std::string> query, const std::string& origin = "https://ballot.test") {
  return ReadBallotRequest({"POST", "HTTP/1.1", std::move(query), origin}, Settings());
}

TEST(BallotRequest, ServerIsCutOnceIntoSchemeHostPortAndPath) {
  using Fault = ServerUrl::Fault;
  // allowed tells whether the host is one of the ballot hosts. asker is filled whenever the scheme
  // is https, even when the later cut fails.
  struct Case {
    std::string server;
    bool allowed;
    Fault cut;
    std::string hostPort, host;
    unsigned short port;
    std::string path;
    int endpointLine;  // 0: host and port parsed
    std::string asker;
  } cases[] = {
      {"https://ballot.test/v", true, Fault::None, "ballot.test", "ballot.test", 443, "/v", 0, "ballot.test"},
      {"https://localhost:8443/glas?x=1#f", true, Fault::None, "localhost:8443", "localhost", 8443, "/glas?x=1#f", 0,
       "localhost:8443"},
      {"HTTPS://Ballot.Test:443/v", true, Fault::None, "Ballot.Test:443", "Ballot.Test", 443, "/v", 0,
       "Ballot.Test:443"},
      {"http://ballot.test/v", false, Fault::NotHttps, "", "", 443, "", 0, ""},
      {"", false, Fault::NotHttps, "", "", 443, "", 0, ""},
      {"https://ballot.test?x=/y", true, Fault::NoPath, "", "", 443, "", 0, "ballot.test"},
      {"https://ballot.test", true, Fault::NoPath, "", "", 443, "", 0, "ballot.test"},
      {"https://" + std::string(256, 'a') + "/v", false, Fault::HostTooLong, "", "", 443, "", 0, std::string(256, 'a')},
      {"https://" + std::string(255, 'a') + "/v", false, Fault::None, std::string(255, 'a'), std::string(255, 'a'), 443,
       "/v", 0, std::string(255, 'a')},
      {"https://ballot.test:65535/v", false, Fault::None, "ballot.test:65535", "", 443, "/v", 1812,
       "ballot.test:65535"},
      {"https://user@ballot.test/v", false, Fault::None, "user@ballot.test", "", 443, "/v", 1807, "user@ballot.test"},
      {"https://ballot.test\r\nX: y/v", false, Fault::None, "ballot.test\r\nX: y", "", 443, "/v", 1812,
       "ballot.test\r\nX: y"},
      {"https:///v", false, Fault::None, "", "", 443, "/v", 1805, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const ServerUrl s = Post({"Server", c.server}).Server;
    EXPECT_EQ(s.Text, c.server);
    EXPECT_EQ(s.Allowed, c.allowed);
    EXPECT_EQ(s.Cut, c.cut);
    // Scheme is filled only when the cut succeeds.
    EXPECT_EQ(s.Scheme, c.cut == Fault::None ? "https" : "");
    EXPECT_EQ(s.HostPort, c.hostPort);
    EXPECT_EQ(s.Path, c.path);
    EXPECT_EQ(s.AskerHost, c.asker);
    // Endpoint is checked only for clean cuts that have no endpoint line. A cut fault with no line
    // leaves it unchecked.
    if (c.endpointLine == 0 && c.cut == Fault::None) {
      EXPECT_FALSE(s.EndpointFault);
      EXPECT_EQ(s.Endpoint.Host, c.host);
      EXPECT_EQ(s.Endpoint.Port, c.port);
    } else if (c.endpointLine != 0) {
      ASSERT_TRUE(s.EndpointFault);
      EXPECT_EQ(s.EndpointFault->Line, c.endpointLine);
      EXPECT_EQ(s.EndpointFault->FunctionName, "TActiveXThread::Connect_socket");
    }
  }
}

TEST(BallotRequest, ParametersAreNamedInAnyCaseAndTheFirstCounts) {
  // Names match in any case and the first occurrence wins, so server and SERVER both name the
  // server and the earlier localhost value stays.
  const BallotRequest r = Post({"server", "https://localhost:8443/a", "SERVER", "https://ballot.test/b", "pRoFiL", "7",
                                "Povratnica", "/r", "glasovnica", "/b", "ca", "s3a49", "CertHash", "ab12"});
  EXPECT_EQ(r.Server.Text, "https://localhost:8443/a");
  EXPECT_EQ(r.Profile, "7");
  EXPECT_EQ(r.ReceiptPath, "/r");
  EXPECT_EQ(r.BallotPath, "/b");
  EXPECT_EQ(r.Issuers, "s3a49");
  EXPECT_EQ(r.Thumbprint, "ab12");

  const TSettings s = Settings();
  // With an empty query the values come from the settings, and Profile falls back to 3016.
  const BallotRequest none = Post({});
  EXPECT_EQ(none.Server.Text, s.ServerUrl);
  EXPECT_EQ(none.Profile, "3016");
  EXPECT_TRUE(none.ProfileUsable);
  EXPECT_EQ(none.ReceiptPath, s.ReceiptPath);
  EXPECT_EQ(none.BallotPath, s.BallotPath);
  EXPECT_EQ(none.Issuers, "");
  EXPECT_EQ(none.Thumbprint, s.CertHash);
  EXPECT_EQ(none.Protocol, s.Protocol);
  // Cipher is read from the request only when the setting names one. With no setting, even an
  // explicit Cipher parameter gives nullopt. With HIGH set, the parameter ALL replaces it.
  EXPECT_EQ(none.Cipher, std::nullopt) << "the setting names none: the parameter is not read";
  EXPECT_EQ(Post({"Cipher", "NULL"}).Cipher, std::nullopt);

  TSettings withCipher = Settings();
  withCipher.Cipher = "HIGH";
  EXPECT_EQ(ReadBallotRequest({"POST", "HTTP/1.1", {}, ""}, withCipher).Cipher, "HIGH");
  EXPECT_EQ(ReadBallotRequest({"POST", "HTTP/1.1", {"cipher", "ALL"}, ""}, withCipher).Cipher, "ALL");
  // A profile containing CR or LF is unusable, while an empty profile stays usable.
  EXPECT_FALSE(Post({"Profil", "1\r\nX-Forged: 1"}).ProfileUsable);
  EXPECT_FALSE(Post({"Profil", "1\n"}).ProfileUsable);
  EXPECT_TRUE(Post({"Profil", ""}).ProfileUsable);
}

// Only a ballot page may post; only its POST may name a prepared reply as a target.
TEST(BallotRequest, OriginDecidesThePageAndItsPreparedReplies) {
  // A complete HTTP reply given as OkURL and ErrUrl. It is taken only from a POST whose origin is
  // a ballot page.
  const std::string prepared = "HTTP/1.1 200 OK\r\n\r\nok";
  struct Case {
    std::string method, origin;
    bool fromPage;
    std::string readableBy;
    bool prepares;
  } cases[] = {
      {"POST", "https://ballot.test", true, "https://ballot.test", true},
      {"POST", "https://localhost:8443", true, "https://localhost:8443", true},
      {"POST", "https://pages.test", true, "https://pages.test", true},
      {"GET", "https://ballot.test", true, "https://ballot.test", false},
      {"OPTIONS", "https://ballot.test", true, "https://ballot.test", false},
      {"POST", "https://evil.test", false, "", false},
      {"POST", "https://ballot.test/", false, "", false},
      {"POST", "https://ballot.test.evil.test", false, "", false},
      {"POST", "http://ballot.test", false, "", false},
      {"POST", "null", false, "", false},
      {"POST", "", false, "", false},
  };
  // The origin must match a ballot host or page origin exactly, so a trailing slash, a longer
  // host, http or the text null all fail. GET and OPTIONS from a ballot page are readable by that
  // page but do not set the targets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    const BallotRequest r =
        ReadBallotRequest({c.method, "HTTP/1.1", {"OkURL", prepared, "ErrUrl", prepared}, c.origin}, Settings());
    EXPECT_EQ(r.Origin, c.origin);
    EXPECT_EQ(r.FromBallotPage, c.fromPage);
    EXPECT_EQ(r.ReadableBy, c.readableBy);
    EXPECT_EQ(r.OkUrl, c.prepares ? prepared : Settings().OkUrl);
    EXPECT_EQ(r.ErrUrl("default"), c.prepares ? prepared : "default");
    EXPECT_TRUE(r.TargetsValid);
  }
}

TEST(BallotRequest, TargetsAreCheckedAgainstTheBallotHosts) {
  // errUrl is what ErrUrl("d") returns: the given ErrUrl even when it is invalid, or d when none
  // was given. Empty targets count as valid, while a foreign host, plain http or a CR LF in the
  // value makes TargetsValid false.
  struct Case {
    std::vector<std::string> query;
    bool valid;
    std::string errUrl;  // with "d" as the default
  } cases[] = {
      {{}, true, "d"},
      {{"OkURL", "https://ballot.test/ok", "ErrUrl", "https://localhost:8443/err"}, true, "https://localhost:8443/err"},
      {{"OkURL", "", "ErrUrl", ""}, true, ""},
      {{"OkURL", "https://evil.test/ok"}, false, "d"},
      {{"ErrUrl", "https://evil.test/err"}, false, "https://evil.test/err"},
      {{"ErrUrl", "http://ballot.test/err"}, false, "http://ballot.test/err"},
      {{"ErrUrl", "HTTP/1.0 200 OK"}, false, "HTTP/1.0 200 OK"},
      {{"OkURL", "https://ballot.test/ok\r\nSet-Cookie: x"}, false, "d"},
  };
  for (const Case& c : cases) {
    const BallotRequest r = Post(c.query);
    EXPECT_EQ(r.TargetsValid, c.valid) << ::testing::PrintToString(c.query);
    EXPECT_EQ(r.ErrUrl("d"), c.errUrl) << ::testing::PrintToString(c.query);
  }
}

}  // namespace
}  // namespace kovrax
