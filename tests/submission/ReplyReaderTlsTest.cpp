// The reply reader and the receipt check against the ballot-server double over real TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "base/KovraException.h"
#include "base/Messages.h"
#include "base/SslOwners.h"
#include "net/TlsClient.h"
#include "net/LineReader.h"
#include "submission/ReceiptCheck.h"
#include "submission/ReplyReader.h"
#include "support/BallotServerDouble.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using test::ServerMode;

// Result of one exchange. line stays 0 when the receipt was read and every check passed; otherwise
// line and message come from the first KovraException thrown. seen is what the double recorded of
// the request, left default if none arrived in time.
struct Outcome {
  int line = 0;  // 0: accepted
  std::string message;
  std::string document;
  test::SeenRequest seen;
};

// All tests share one PKI, one voter key and certificate, and one ballot-server double built in
// SetUpTestSuite, so settings made on the double carry over from one test to the next.
class ReplyOverTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new test::BallotPki;
    voterKey_.reset(test::MakeEcKey().release());
    test::CertSpec voter;
    voter.cn = "Volivec";
    voterCert_.reset(test::IssueCert(voter, voterKey_.get()).release());
    server_ = new test::BallotServerDouble(*pki_);
  }
  // The double is deleted before the PKI it was constructed from.
  static void TearDownTestSuite() {
    delete server_;
    voterCert_.reset();
    voterKey_.reset();
    delete pki_;
  }

  // One exchange as the agent makes it: TLS to the double with the server CA trusted, the
  // request, then the reply read through the line reader and the receipt checked.
  Outcome Submit(ServerMode mode, bool chunked, std::shared_ptr<ServerWaits> waits = nullptr,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    server_->SetMode(mode);
    server_->SetChunked(chunked);
    // Counting the requests first lets the end of Submit wait for exactly this exchange's request.
    const size_t before = server_->Requests().size();
    test::CmsPtr ballot =
        test::SignBallot("glas=A&Kovra-Streznik=x&Kovra-Profil=3016", voterKey_.get(), voterCert_.get());
    test::Bytes der = test::CmsToDer(ballot.get());
    // Taken 30 seconds before now and handed to CheckReceiptTime together with 30.
    const auto notBefore = submission::Clock::now() - std::chrono::seconds(30);

    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // Only the server CA is in the store, and SSL_VERIFY_PEER makes SSL_connect fail unless the
    // double's certificate chains to it. The same store later verifies the receipt.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), pki_->serverCa.cert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A 10-second receive timeout keeps a blocking read from hanging the test when no ServerWaits
    // is given.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SslPtr ssl(SSL_new(ctx.get()));
    // With waits, socket reads go through the waiting BIO built from ServerWaits. Without, the SSL
    // reads the descriptor directly.
    if (waits) {
      BIO* socketBio = NewWaitingSocketBio(fd, waits).release();
      SSL_set_bio(ssl.get(), socketBio, socketBio);
    } else {
      SSL_set_fd(ssl.get(), fd);
    }
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    EXPECT_EQ(SSL_connect(ssl.get()), 1);
    BIO* sslBio = BIO_new(BIO_f_ssl());
    // BIO_NOCLOSE leaves the session owned by its SslPtr, so freeing the BIO chain does not free
    // it.
    BIO_set_ssl(sslBio, ssl.get(), BIO_NOCLOSE);
    // The stream refers to the session without owning it, so it goes first.
    BioChainPtr stream(BIO_push(NewLineReaderBio(), sslBio));

    // The request is written straight to the TLS BIO; the line reader is used only to read the
    // reply.
    std::string header = "POST /glasuj HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(der.size()) +
                         "\r\nKovra-Profil: 3016\r\n\r\n";
    BIO_write(sslBio, header.data(), static_cast<int>(header.size()));
    BIO_write(sslBio, der.data(), static_cast<int>(der.size()));
    (void)BIO_flush(sslBio);
    // The deadline is given only once the request has been written.
    if (waits) waits->SetDeadline(deadline);

    Outcome out;
    // The steps run in order and stop at the first exception: read the status and receipt, take
    // the document from the status, verify the receipt against the ballot with the server CA
    // store, then check its time.
    try {
      std::string status;
      CmsPtr receipt = submission::ReadReceipt(stream.get(), status, waits.get());
      out.document = submission::ReceiptDocumentOf(status);
      submission::VerifyReceipt(receipt.get(), ballot.get(), SSL_CTX_get_cert_store(ctx.get()), 3, "Kovra",
                                "Melsa, d.o.o.");
      submission::CheckReceiptTime(receipt.get(), ballot.get(), notBefore, 30);
    } catch (const KovraException& e) {
      out.line = e.Line;
      out.message = e.Message();
    }
    // Teardown goes stream, session, socket, context, so nothing is freed while another object
    // still refers to it. The error queue is cleared so later tests start clean.
    stream.reset();
    ssl.reset();
    close(fd);
    ctx.reset();
    ERR_clear_error();
    // Waits up to 10 seconds for the double to record this request; if it never does, seen stays
    // default and the request-line check fails.
    if (server_->WaitRequests(before + 1, std::chrono::seconds(10))) out.seen = server_->Requests().back();
    return out;
  }

  static test::BallotPki* pki_;
  static EvpPkeyPtr voterKey_;
  static X509Ptr voterCert_;
  static test::BallotServerDouble* server_;
};

test::BallotPki* ReplyOverTlsTest::pki_ = nullptr;
EvpPkeyPtr ReplyOverTlsTest::voterKey_;
X509Ptr ReplyOverTlsTest::voterCert_;
test::BallotServerDouble* ReplyOverTlsTest::server_ = nullptr;

TEST_F(ReplyOverTlsTest, EachServerBehaviourGivesItsOutcome) {
  struct Case {
    ServerMode mode;
    bool chunked;
    int line;
    int message;  // 0 with line 1510: the server's text
  };
  const Case cases[] = {
      {ServerMode::Ok, false, 0, 0},
      {ServerMode::Ok, true, 0, 0},
      {ServerMode::OkDocument, true, 0, 0},
      {ServerMode::Err, false, 1510, 0},
      {ServerMode::ErrWithBody, false, 1510, 0},
      {ServerMode::ErrWithBody, true, 1510, 0},
      {ServerMode::WrongIdentifier, false, 1543, 1019},
      {ServerMode::ForeignSigner, true, 1543, 1019},
      {ServerMode::TimeOutsideWindow, false, 1573, 1025},
      {ServerMode::TruncatedBody, false, 1525, 1020},
      {ServerMode::NoStatus, false, 1511, 1020},
  };
  for (const Case& c : cases) {
    // The trace label packs mode and framing together: mode 3 chunked gives 31, unchunked 30.
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.chunked);
    Outcome out = Submit(c.mode, c.chunked);
    EXPECT_EQ(out.seen.problem, "");
    EXPECT_EQ(out.seen.requestLine, "POST /glasuj HTTP/1.1");
    EXPECT_EQ(out.seen.profile, "3016");
    EXPECT_EQ(out.line, c.line) << out.message;
    if (c.line == 1510) {
      EXPECT_EQ(out.message, "Volitve so zaključene");
    } else if (c.message != 0 && c.message != 1025) {
      EXPECT_EQ(out.message, LoadStr(c.message));
    }
    if (c.mode == ServerMode::OkDocument) {
      EXPECT_EQ(out.document, "42");
    }
  }
}

// Servers that would hold the agent: each ends in its own failure, within the exchange's deadline.
TEST_F(ReplyOverTlsTest, EveryWaitForTheReplyIsBounded) {
  struct Case {
    const char* name;
    ServerMode mode;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"receipt lying about its length", ServerMode::LyingReceipt, 1525, LoadStr(1020)},
      {"header dribbling without end", ServerMode::Dribble, 1513, FmtLoadStr(1071, {2LL})},
      {"header of endless lines", ServerMode::EndlessHeader, 1512, FmtLoadStr(1072, {100LL})},
  };
  // The interval is set on the shared double and never reset, so the stop test below also sees 200
  // ms dribbling when it runs after this one.
  server_->SetDribbleInterval(std::chrono::milliseconds(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh ServerWaits with -1 where the stop test passes an eventfd, and a
    // 2-second reply deadline instead of the 60-second default.
    Outcome out =
        Submit(c.mode, false, std::make_shared<ServerWaits>(-1, std::chrono::seconds(30)), std::chrono::seconds(2));
    EXPECT_EQ(out.line, c.line) << out.message;
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(ReplyOverTlsTest, StopOfTheWorkerEndsTheWaitForTheReply) {
  // The eventfd starts at 0, so it stays unsignalled until the stopper writes 1 after half a
  // second.
  const int wake = eventfd(0, EFD_CLOEXEC);
  std::thread stopper([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t one = 1;
    EXPECT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  // The deadline stays at its 60-second default, so the end is expected to come from the eventfd
  // write.
  Outcome out = Submit(ServerMode::Dribble, false, std::make_shared<ServerWaits>(wake, std::chrono::seconds(30)));
  // Joined before the descriptor is closed, so the write never lands on a closed eventfd.
  stopper.join();
  close(wake);
  EXPECT_EQ(out.line, 1514) << out.message;
  EXPECT_EQ(out.message, LoadStr(1003));
}

}  // namespace
}  // namespace kovrax
