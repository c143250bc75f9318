// A ballot's own TLS steps (Init_SSL, OpenSession, Exit_SSL) with its real server-side trust
// store, against a TLS server on loopback whose certificate comes from a fixture server CA.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "ballot/Ballot.h"
#include "base/KovraException.h"
#include "net/ServerConnection.h"
#include "pki/TrustAnchors.h"
#include "support/TestPki.h"
#include "support/TestWorker.h"
#include "support/TlsServerDouble.h"

namespace kovrax {
namespace {

using namespace std::chrono_literals;
using test::TlsServerDouble;
using test::TlsServerOptions;

// The server-side anchor of the fixture in the slot of the real one, an intermediate under it
// that issued the ballot server's certificate, and a foreign root with a certificate of the same name.
struct ServerPki : test::ServerChain {
  AuthorityTable table = pki::EmptyAuthorities();
  ServerPki() : ServerChain("volitve.example") { test::PutInSlot(table, pki::kIsrgRootX1, root.cert.get()); }
};

class TlsWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new ServerPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    TSettings settings = test::TestSettings();
    settings.UserStoreDir = dir_ / "user";
    settings.MachineStoreDir = dir_ / "machine";
    settings.SystemTrustBundle = dir_ / "bundle.pem";  // absent: nothing from the system
    settings.IssuerHashes = "s" + pki_->table.Slots[pki::kIsrgRootX1].Prefix;
    settings.CertHash.clear();
    TServices services;
    services.Notice = &notice_;
    services.Authorities = &pki_->table;
    bench_ = std::make_unique<test::BallotBench>(settings, services);
    // The worker's start: the authorities installed where missing.
    bench_->CheckRoots();
    NewBallot();
  }

  // Init_SSL wants a signer; any certificate and key will do for the TLS part.
  void NewBallot() {
    ballot_.reset();
    ballot_ = std::make_unique<Ballot>(bench_->Context());
    X509_up_ref(pki_->server.get());
    EVP_PKEY_up_ref(pki_->key.get());
    ballot_->UseSigner(EvpPkeyPtr(pki_->key.get()), X509Ptr(pki_->server.get()));
  }

  void TearDown() override {
    ballot_.reset();
    bench_.reset();
    ERR_clear_error();
  }

  static TlsServerOptions Server(X509* cert, bool sendIntermediate) {
    TlsServerOptions o;
    o.Cert = cert;
    o.Key = pki_->key.get();
    if (sendIntermediate) o.Chain = {pki_->sub.cert.get()};
    return o;
  }

  // Init_SSL, a direct connection and OpenSession as the driver runs them, for a request whose
  // server is serverHost (reached on loopback); the failure, if any.
  std::optional<std::string> Submit(int port, const std::string& serverHost) {
    const BallotRequest request = Request("https://" + serverHost + ":" + std::to_string(port) + "/glas");
    try {
      ballot_->Init_SSL(request);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      ballot_->UseServerSocket(fd);
      ServerLink link;
      link.Discover = [](const TSettings&, const std::string&, const std::string&, std::string&) { return 0; };
      ConnectServerSocket(fd, "127.0.0.1:" + std::to_string(port), link);
      ballot_->OpenSession(request);
    } catch (const KovraException& e) {
      return e.Message();
    }
    return std::nullopt;
  }

  BallotRequest Request(const std::string& server = "https://volitve.example/glas") const {
    return ReadBallotRequest({"POST", "HTTP/1.1", {"Server", server}, ""}, bench_->settings);
  }

  test::TempDir dir_{"kovrax-net"};
  test::RecordingNotice notice_;
  std::unique_ptr<test::BallotBench> bench_;
  std::unique_ptr<Ballot> ballot_;
  static ServerPki* pki_;
};

ServerPki* TlsWorkerTest::pki_ = nullptr;

TEST_F(TlsWorkerTest, ServerCertificateIsJudgedByTheServerSideTrustStoreAndTheName) {
  TlsServerDouble full(Server(pki_->server.get(), true));
  TlsServerDouble bare(Server(pki_->server.get(), false));
  TlsServerDouble foreign(Server(pki_->foreignServer.get(), false));
  struct Case {
    const char* name;
    const TlsServerDouble* server;
    std::string host;
    std::string verifyFlags;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"trusted chain", &full, "volitve.example", "3", true},
      {"intermediate not sent", &bare, "volitve.example", "3", false},
      {"foreign root", &foreign, "volitve.example", "1", false},
      {"flags 2 skip the check", &foreign, "drugi.example", "2", true},
      {"flags not a number check", &foreign, "volitve.example", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench_->settings.VerifyFlags = c.verifyFlags;
    NewBallot();
    auto failure = Submit(c.server->Port(), c.host);
    if (c.opens) {
      EXPECT_FALSE(failure) << *failure;
      ASSERT_NE(ballot_->Stream(), nullptr);
      EXPECT_EQ(BIO_puts(ballot_->Stream(), "x"), 1);
    } else {
      EXPECT_EQ(failure, LoadStr(1051));
    }
    ballot_->Exit_SSL();
    EXPECT_EQ(ballot_->Session(), nullptr);
    EXPECT_EQ(ballot_->Context(), nullptr);
    EXPECT_EQ(ballot_->PeerCert(), nullptr);
    EXPECT_EQ(ballot_->Stream(), nullptr);
    ballot_->Close();
    EXPECT_EQ(ballot_->ServerSocket(), -1);
    ERR_clear_error();
  }
}

// A submission that asks for less than the floor (here through the settings, the defaults of the
// request's parameters) is served at the floor, with one line saying so; one that does not ask for
// less leaves no line.
TEST_F(TlsWorkerTest, InitSslSaysWhenItServesASubmissionAtTheFloor) {
  TlsServerOptions only12 = Server(pki_->server.get(), true);
  only12.MaxVersion = TLS1_2_VERSION;
  TlsServerDouble server(only12);
  struct Case {
    std::string protocol;
    std::string cipher;
    std::string named;  // empty: no line
  };
  const std::vector<Case> cases = {
      {"TLSv12", "", ""},
      {"SSLv23", "HIGH", ""},
      {"TLSv1", "", "Protocol=TLSv1"},
      {"SSLv23", "DEFAULT:@SECLEVEL=0", "Cipher=DEFAULT:@SECLEVEL=0"},
      // The page's text reaches the log cut short.
      {"TLSv12", "ALL:@SECLEVEL=1:" + std::string(100, 'x'),
       "Cipher=ALL:@SECLEVEL=1:" + std::string(80 - 23, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " '" + c.cipher + "'");
    bench_->settings.Protocol = c.protocol;
    bench_->settings.Cipher = c.cipher;
    NewBallot();
    const size_t before = bench_->sink.Texts().size();
    ASSERT_FALSE(Submit(server.Port(), "volitve.example"));
    const std::vector<std::string> texts = bench_->sink.Texts();
    const std::vector<std::string> lines(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
    if (c.named.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"O: Zahtevana zaščita povezave (" + c.named +
                                                 ") je prešibka: uporabljam TLS 1.2 ali novejši, raven varnosti 2"}));
    }
    EXPECT_EQ(SSL_version(ballot_->Session()), TLS1_2_VERSION);
    ballot_->Close();
    ERR_clear_error();
  }
}

TEST_F(TlsWorkerTest, InitSslNeedsAKnownProtocolARunningWorkerAndASigner) {
  bench_->settings.Protocol = "SSLv3";
  try {
    ballot_->Init_SSL(Request());
    ADD_FAILURE() << "context made";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), FmtLoadStr(1014, {std::string("SSL_CTX_new")}));
  }
  bench_->settings.Protocol = "TLSv12";
  bench_->stopped = true;
  try {
    ballot_->Init_SSL(Request());
    ADD_FAILURE() << "context made";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), LoadStr(1003));
  }
  ballot_->UseSigner(nullptr, nullptr);
  try {
    ballot_->Init_SSL(Request());
    ADD_FAILURE() << "context made";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), LoadStr(1005));
  }
}

}  // namespace
}  // namespace kovrax
