/*
 * Tests Ballot::Cmd_TxSIG, which signs the page's form body, writes it as a POST to the ballot
 * server and then waits for a reply. BallotAtServer builds a Ballot on a BallotBench with a fixed
 * server URL and no send pause. It gives the ballot an RSA signer and, as its server stream, one
 * end of a Unix socket pair whose other end is half closed, so the reply read fails while the
 * bytes sent stay readable through Sent(). SendOnly runs the command up to that expected failure
 * and cuts the DER ballot out after the blank line. Content decodes that CMS and returns the
 * signed text. The tests check headers, signed content, progress posts and that the ballot is
 * released on every way out.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "ballot/Ballot.h"
#include "support/RecordingSink.h"
#include "support/SubmissionTestUtil.h"
#include "support/TestWorker.h"

namespace kovrax::test {
namespace {

// A ballot past its connection: the signer given, the server's end a socket pair, so that
// Cmd_TxSIG runs on the test's thread.
class BallotAtServer {
 public:
  // query: the request's query as name, value, ...; the server's default is settings' ServerUrl.
  explicit BallotAtServer(std::vector<std::string> query, const Signer& signer = RsaSigner()) : bench(Settings()) {
    // The query becomes a POST request read against bench.settings, so a missing Server falls back
    // to the ServerUrl set in Settings().
    request = ReadBallotRequest({"POST", "HTTP/1.1", std::move(query), ""}, bench.settings);
    ballot_ = std::make_unique<Ballot>(bench.Context());
    // One reference is taken on the key and on the certificate first, because the wrappers handed
    // to UseSigner own what they get, while the signer keeps its own.
    EVP_PKEY_up_ref(signer.key.get());
    X509_up_ref(signer.cert.get());
    ballot_->UseSigner(EvpPkeyPtr(signer.key.get()), X509Ptr(signer.cert.get()));
    // The server end answers nothing: the exchange ends in the reply reader once the request
    // is out, and what was sent waits in the socket for Sent().
    int server[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server), 0);
    // BIO_CLOSE makes the BIO close server[0] when it is freed, so the destructor closes only
    // peer_.
    ballot_->UseServerStream(BioChainPtr(BIO_new_socket(server[0], BIO_CLOSE)));
    peer_ = server[1];
    // Shutting down the peer's write side lets the ballot's reply read see end of stream at once
    // instead of waiting for a time-out.
    shutdown(peer_, SHUT_WR);
  }
  ~BallotAtServer() { close(peer_); }
  Ballot& operator*() { return *ballot_; }
  Ballot* operator->() { return ballot_.get(); }
  std::string Sent() {
    char buf[4096];
    // MSG_DONTWAIT drains only what is already waiting and never blocks. The bytes are appended to
    // sent_, so every call returns all that was sent so far.
    for (ssize_t n; (n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) sent_.append(buf, static_cast<size_t>(n));
    return sent_;
  }
  // Cmd_TxSIG up to the reply, which never comes (1020, 1511); the ballot as it was sent.
  Bytes SendOnly(const std::string& body) {
    ExpectRaise([&] { ballot_->Cmd_TxSIG(request, body); }, 1020, 1511);
    const std::string sent = Sent();
    const size_t end = sent.find("\r\n\r\n");
    // The ballot is the body, 4 bytes past the blank line. If no blank line was sent, the result
    // is empty.
    return end == std::string::npos ? Bytes() : Bytes(sent.begin() + static_cast<long>(end) + 4, sent.end());
  }
  test::BallotBench bench;
  RecordingSink& sink = bench.sink;
  BallotRequest request;

 private:
  static TSettings Settings() {
    TSettings settings = TSettings::Defaults();
    settings.ServerUrl = "https://volitve.example/privzeto";
    // A SendPause of "0" keeps the send from being slowed down.
    settings.SendPause = "0";
    return settings;
  }
  std::unique_ptr<Ballot> ballot_;
  int peer_ = -1;
  std::string sent_;
};

std::string Content(const Bytes& ballotDer) {
  const unsigned char* p = ballotDer.data();
  kovrax::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(ballotDer.size())));
  EXPECT_NE(cms, nullptr);
  ASN1_OCTET_STRING** c = CMS_get0_content(cms.get());
  // CMS_get0_content gives the address of the content's octet string, and its bytes are copied out
  // as text.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*c)), ASN1_STRING_length(*c));
}

TEST(CmdTxSig, SendsTheRequestAndKeepsTheBallot) {
  BallotAtServer w({"Server", "https://volitve.example/oddaj/glas?x=1", "Profil", "P 7"});
  // The form body is already URL-encoded and must reach the signed content as given.
  const Bytes ballot = w.SendOnly("glas=A&ime=%C5%A0ola");
  ASSERT_FALSE(ballot.empty());
  const std::string der(ballot.begin(), ballot.end());
  EXPECT_EQ(w.Sent(),
            "POST /oddaj/glas?x=1 HTTP/1.1\r\n"
            "Host: volitve.example\r\n"
            "Connection: close\r\n"
            "Content-Length: " +
                std::to_string(der.size()) +
                "\r\n"
                "Kovra-Profil: P 7\r\n"
                "\r\n" +
                der);
  // The signed text is the body followed by Kovra-Streznik (the server URL, URL-encoded) and
  // Kovra-Profil, whose space is encoded as "+".
  EXPECT_EQ(
      Content(ballot),
      "glas=A&ime=%C5%A0ola&Kovra-Streznik=https%3A%2F%2Fvolitve.example%2Foddaj%2Fglas%3Fx%3D1&Kovra-Profil=P+7");
  // 6 with the size, 7 per piece with the running total, 8 at the end.
  const long long size = static_cast<long long>(der.size());
  // Worked example: a 1300-byte ballot expects (6,1300), (7,512), (7,1024), (7,1300), (8,0),
  // (8,0).
  std::vector<std::pair<int, long long>> want{{6, size}};
  for (long long sent = 512; sent < size; sent += 512) want.emplace_back(7, sent);
  want.emplace_back(7, size);
  want.emplace_back(8, 0);
  want.emplace_back(8, 0);  // again on the way out of the failed exchange
  EXPECT_EQ(w.sink.Posts(), want);
  ASSERT_EQ(w.sink.Texts().size(), 2u);
  EXPECT_EQ(w.sink.Texts()[0].substr(0, 3), "B: ");
  EXPECT_EQ(w.sink.Texts()[1].substr(0, 3), "B: ");
  EXPECT_FALSE(w->HoldsBallot()) << "released once the exchange is over";
  // ReceiptNotBefore must lie between 40 and 30 seconds before now, that is, at least 30 seconds
  // in the past with a 10-second margin.
  const auto lower = std::chrono::system_clock::now() - std::chrono::seconds(30);
  EXPECT_LE(w->ReceiptNotBefore(), lower);
  EXPECT_GT(w->ReceiptNotBefore(), lower - std::chrono::seconds(10));
}

TEST(CmdTxSig, DefaultsAndUnresolvableHost) {
  BallotAtServer w({});
  const Bytes ballot = w.SendOnly("");
  const std::string sent = w.Sent();
  // With no Server and no Profil, the path comes from ServerUrl and the profile header carries
  // 3016.
  EXPECT_EQ(sent.substr(0, sent.find("\r\n\r\n") + 4),
            "POST /privzeto HTTP/1.1\r\nHost: volitve.example\r\nConnection: close\r\nContent-Length: " +
                std::to_string(ballot.size()) + "\r\nKovra-Profil: 3016\r\n\r\n");
  // An empty body leaves the signed text starting with the "&" that comes before the added names.
  EXPECT_EQ(Content(ballot), "&Kovra-Streznik=https%3A%2F%2Fvolitve.example%2Fprivzeto&Kovra-Profil=3016");
}

TEST(CmdTxSig, EmptyProfileParameterIsSentEmpty) {
  BallotAtServer w({"Profil", ""});
  const Bytes ballot = w.SendOnly("a=1");
  EXPECT_NE(w.Sent().find("\r\nKovra-Profil: \r\n\r\n"), std::string::npos);
  // 14 is the length of "&Kovra-Profil=", so an empty Profil ends the content with nothing after
  // the "=".
  EXPECT_EQ(Content(ballot).substr(Content(ballot).size() - 14), "&Kovra-Profil=");
}

// Every failure passes on, releases the ballot and ends the sending notice.
TEST(CmdTxSig, FailuresLeaveNothingBehind) {
  // Each case gives the number, line value and format arguments ExpectRaise must see, plus an
  // optional change to the ballot made before the call.
  struct Case {
    const char* name;
    std::vector<std::string> query;
    std::string body;
    int number;
    int line;
    FmtArgs args;
    std::function<void(BallotAtServer&)> setup;
  } cases[] = {
      {"reserved name", {}, "a=1&kovra%2Dstreznik=x", 1059, 1405, {}, nullptr},
      {"forged header", {"Profil", "1\r\nX-Forged: 1"}, "a=1", 1050, 1407, {}, nullptr},
      {"no key",
       {},
       "a=1",
       1014,
       1426,
       {std::string("CMS_add1_signer")},
       [](BallotAtServer& w) {
         // A null key with a valid certificate makes signing fail at CMS_add1_signer. The
         // reference is taken because the wrapper owns the certificate it is given.
         X509_up_ref(RsaSigner().cert.get());
         w->UseSigner(nullptr, X509Ptr(RsaSigner().cert.get()));
       }},
      {"stopped", {}, "a=1", 1003, 1494, {}, [](BallotAtServer& w) { w.bench.stopped = true; }},
      {"stream gone",
       {},
       "a=1",
       1014,
       1492,
       {std::string("BIO_write")},
       [](BallotAtServer& w) {
         // A read-only memory BIO refuses writes, so sending fails at BIO_write.
         static const char ro[] = "x";
         w->UseServerStream(BioChainPtr(BIO_new_mem_buf(ro, 1)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BallotAtServer w(c.query);
    if (c.setup) c.setup(w);
    // A fresh BallotAtServer per case keeps one case's sink posts and ballot state out of the
    // next.
    ExpectRaise([&] { w->Cmd_TxSIG(w.request, c.body); }, c.number, c.line, c.args);
    EXPECT_FALSE(w->HoldsBallot());
    ASSERT_FALSE(w.sink.Posts().empty());
    // Whatever path failed, the last progress post is (8,0), ending the sending notice.
    EXPECT_EQ(w.sink.Posts().back(), (std::pair<int, long long>{8, 0}));
  }
  // The failing cases leave errors on the OpenSSL error queue; clearing it keeps them from showing
  // up in later tests.
  ERR_clear_error();
}

}  // namespace
}  // namespace kovrax::test
