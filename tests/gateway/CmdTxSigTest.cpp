#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "support/SubmissionTestUtil.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/HTTPHeaderUnit.h"
#include "support/RecordingSink.h"
#include "support/TestWorker.h"

namespace kovrax::test {
namespace {

// A worker whose thread has already ended (its port setting is unusable), so that Cmd_TxSIG
// runs on the test's thread against fields the test sets.
class Worker {
 public:
  // query: the request's query text, e.g. "Server=...&Profil=3"; empty for no parameters.
  explicit Worker(const std::string& query, const Signer& signer = RsaSigner()) {
    TSettings settings = TSettings::Defaults();
    settings.ServerUrl = "https://volitve.example/privzeto";
    settings.SendPause = "0";
    t_ = EndedWorker(settings);
    t_->Terminated = false;
    t_->Services.Notify = &sink;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string request = "POST /sig" + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    t_->Header = std::make_unique<THTTPHeader>(fds[0]);
    close(fds[0]);
    close(fds[1]);
    EVP_PKEY_up_ref(signer.key.get());
    t_->SignerKey.reset(signer.key.get());
    X509_up_ref(signer.cert.get());
    t_->SignerCert.reset(signer.cert.get());
    // The server end answers nothing: the exchange ends in the reply reader once the request
    // is out, and what was sent waits in the socket for Sent().
    int server[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server), 0);
    t_->SslBio.reset(BIO_new_socket(server[0], BIO_CLOSE));
    peer_ = server[1];
    shutdown(peer_, SHUT_WR);
    t_->ServerHost = "localhost";
  }
  ~Worker() { close(peer_); }
  TActiveXThread& operator*() { return *t_; }
  TActiveXThread* operator->() { return t_.get(); }
  std::string Sent() {
    char buf[4096];
    for (ssize_t n; (n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) sent_.append(buf, static_cast<size_t>(n));
    return sent_;
  }
  // Cmd_TxSIG up to the reply, which never comes (1020, 1511); the ballot as it was sent.
  Bytes SendOnly(const std::string& path, const std::string& body) {
    ExpectRaise([&] { t_->Cmd_TxSIG(path, body); }, 1020, 1511);
    const std::string sent = Sent();
    const size_t end = sent.find("\r\n\r\n");
    return end == std::string::npos ? Bytes() : Bytes(sent.begin() + static_cast<long>(end) + 4, sent.end());
  }
  RecordingSink sink;

 private:
  std::unique_ptr<TActiveXThread> t_;
  int peer_ = -1;
  std::string sent_;
};

std::string Content(const Bytes& ballotDer) {
  const unsigned char* p = ballotDer.data();
  kovrax::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(ballotDer.size())));
  EXPECT_NE(cms, nullptr);
  ASN1_OCTET_STRING** c = CMS_get0_content(cms.get());
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*c)), ASN1_STRING_length(*c));
}

TEST(CmdTxSig, SendsTheRequestAndKeepsTheBallot) {
  Worker w("Server=https%3A%2F%2Fvolitve.example%2Foddaj&Profil=P%207");
  const Bytes ballot = w.SendOnly("\\oddaj\\glas?x=1", "glas=A&ime=%C5%A0ola");
  ASSERT_FALSE(ballot.empty());
  const std::string der(ballot.begin(), ballot.end());
  EXPECT_EQ(w.Sent(),
            "POST /oddaj/glas?x=1 HTTP/1.1\r\n"
            "Host: localhost\r\n"
            "Connection: close\r\n"
            "Content-Length: " +
                std::to_string(der.size()) +
                "\r\n"
                "Kovra-Profil: P 7\r\n"
                "\r\n" +
                der);
  EXPECT_EQ(Content(ballot),
            "glas=A&ime=%C5%A0ola&Kovra-Streznik=https%3A%2F%2Fvolitve.example%2Foddaj&Kovra-Profil=P+7");
  // 6 with the size, 7 per piece with the running total, 8 at the end.
  const long long size = static_cast<long long>(der.size());
  std::vector<std::pair<int, long long>> want{{6, size}};
  for (long long sent = 512; sent < size; sent += 512) want.emplace_back(7, sent);
  want.emplace_back(7, size);
  want.emplace_back(8, 0);
  want.emplace_back(8, 0);  // again on the way out of the failed exchange
  EXPECT_EQ(w.sink.Posts(), want);
  ASSERT_EQ(w.sink.Texts().size(), 2u);
  EXPECT_EQ(w.sink.Texts()[0].substr(0, 3), "B: ");
  EXPECT_EQ(w.sink.Texts()[1].substr(0, 3), "B: ");
  EXPECT_EQ(w->BallotCms, nullptr) << "released once the exchange is over";
  const auto lower = std::chrono::system_clock::now() - std::chrono::seconds(30);
  EXPECT_LE(w->ReceiptNotBefore, lower);
  EXPECT_GT(w->ReceiptNotBefore, lower - std::chrono::seconds(10));
}

TEST(CmdTxSig, DefaultsAndUnresolvableHost) {
  Worker w("");
  w->ServerHost = "kovrax-test.invalid";
  const Bytes ballot = w.SendOnly("/glas", "");
  const std::string sent = w.Sent();
  EXPECT_EQ(sent.substr(0, sent.find("\r\n\r\n") + 4),
            "POST /glas HTTP/1.1\r\nHost: kovrax-test.invalid\r\nConnection: close\r\nContent-Length: " +
                std::to_string(ballot.size()) + "\r\nKovra-Profil: 3016\r\n\r\n");
  EXPECT_EQ(Content(ballot), "&Kovra-Streznik=https%3A%2F%2Fvolitve.example%2Fprivzeto&Kovra-Profil=3016");
}

TEST(CmdTxSig, EmptyProfileParameterIsSentEmpty) {
  Worker w("Profil=");
  const Bytes ballot = w.SendOnly("/glas", "a=1");
  EXPECT_NE(w.Sent().find("\r\nKovra-Profil: \r\n\r\n"), std::string::npos);
  EXPECT_EQ(Content(ballot).substr(Content(ballot).size() - 14), "&Kovra-Profil=");
}

// Every failure empties what a previous submission left for download and re-raises.
TEST(CmdTxSig, FailuresEmptyReceiptAndBallot) {
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    int number;
    int line;
    FmtArgs args;
    std::function<void(Worker&)> setup;
  } cases[] = {
      {"reserved name", "", "a=1&kovra%2Dstreznik=x", 1059, 1405, {}, nullptr},
      {"forged header", "Profil=1%0D%0AX-Forged%3A%201", "a=1", 1050, 1407, {}, nullptr},
      {"no key", "", "a=1", 1014, 1426, {std::string("CMS_add1_signer")}, [](Worker& w) { w->SignerKey.reset(); }},
      {"stopped", "", "a=1", 1003, 1494, {}, [](Worker& w) { w->Terminated = true; }},
      {"stream gone",
       "",
       "a=1",
       1014,
       1492,
       {std::string("BIO_write")},
       [](Worker& w) {
         static const char ro[] = "x";
         w->SslBio.reset(BIO_new_mem_buf(ro, 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w(c.query);
    w->Receipt = {1, 2, 3};
    w->Ballot = {4, 5, 6};
    w->Settings.ReceiptDocument = "prejsnji";
    if (c.setup) c.setup(w);
    ExpectRaise([&] { w->Cmd_TxSIG("/glas", c.body); }, c.number, c.line, c.args);
    EXPECT_TRUE(w->Receipt.empty());
    EXPECT_TRUE(w->Ballot.empty());
    EXPECT_EQ(w->BallotCms, nullptr);
    EXPECT_EQ(w->Settings.ReceiptDocument, "");
    ASSERT_FALSE(w.sink.Posts().empty());
    EXPECT_EQ(w.sink.Posts().back(), (std::pair<int, long long>{8, 0}));
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace kovrax::test
