// The TLS client towards the ballot server against a real TLS server on loopback with
// certificates from a fixture CA.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "base/KovraException.h"
#include "net/ServerConnection.h"
#include "net/TlsClient.h"
#include "net/LineReader.h"
#include "support/ConnectProxy.h"
#include "support/LoopbackAcceptor.h"
#include "support/Socks4Proxy.h"
#include "support/TestPki.h"
#include "support/TlsServerDouble.h"

namespace kovrax {
namespace {

using namespace std::chrono_literals;
using test::TlsServerDouble;
using test::TlsServerOptions;

// What a caught KovraException carried: its message, the function name and the line it recorded,
// kept as values so a test can compare each one after the exception is gone.
struct Failure {
  std::string message;
  std::string function;
  int line = 0;
};

// Formats message resource 1014 with the name of the library call, so tests compare against the
// same text the code under test builds when that call fails.
std::string CallFailed(const std::string& call) { return FmtLoadStr(1014, {call}); }

// The fixture PKI: a root with an intermediate that issued the ballot server's certificate, and
// an unrelated root with a certificate for the same name.
using Pki = test::ServerChain;

// One PKI serves the whole suite, while each test starts its own server doubles and clients. The
// helpers below turn a KovraException into an optional Failure, so tests can assert on its
// message, function and line instead of catching.
class TlsClientTest : public ::testing::Test {
 protected:
  // The PKI is built once for the name volitve.example and reused by every test; P() may only be
  // called between this and TearDownTestSuite.
  static void SetUpTestSuite() { pki_ = new Pki("volitve.example"); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static Pki& P() { return *pki_; }

  // With sendIntermediate false, the server sends only its own certificate. The client's store
  // holds only the root, so it then has no path to an anchor, which is what the "intermediate not
  // sent" case relies on.
  static TlsServerOptions ServerOptions(bool sendIntermediate = true) {
    TlsServerOptions o;
    o.Cert = P().server.get();
    o.Key = P().key.get();
    if (sendIntermediate) o.Chain = {P().sub.cert.get()};
    return o;
  }

  // A trust store holding the fixture root only.
  static X509StorePtr RootStore() {
    // The intermediate is deliberately absent, so verification succeeds only when the server
    // itself supplies the intermediate in its chain.
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), P().root.cert.get());
    return store;
  }

  // The store is handed over as a factory rather than as a store, so the context builder decides
  // whether one is built at all. The protocol-table test checks that none is built for a context
  // that fails.
  static SslCtxPtr Context(const TlsContextOptions& o) {
    return NewTlsClientContext(o, [] { return RootStore(); });
  }

  // A client connection as the worker makes one: socket, connection, session, close.
  struct Client {
    // Stays -1 until Open creates a socket; the destructor closes the descriptor only when one was
    // made.
    int fd = -1;
    SslCtxPtr ctx;
    SslPtr ssl;
    X509Ptr peer;
    BioChainPtr bio;
    // Collects every text the session close reports through its callback, in order.
    std::vector<std::string> texts;

    explicit Client(SslCtxPtr context) : ctx(std::move(context)) {}
    // The session is closed before the descriptor, so its close still runs on an open socket.
    ~Client() {
      Close();
      if (fd >= 0) close(fd);
    }
    // CloseTlsSession releases ssl, ctx, peer and bio; the tests check that all four are null
    // afterwards. replyDone says whether the reply was already whole and verified, which turns a
    // missing close notify from an error line into a note.
    void Close(bool replyDone = false) {
      CloseTlsSession(
          ssl, ctx, peer, bio, [this](const std::string& t) { texts.push_back(t); }, 2s, replyDone);
    }
  };

  // The chain check of the server side: the fixture root trusted, what the server sent after
  // its own certificate usable to reach it.
  static std::function<bool(X509*)> ChainToFixtureRoot(const SslPtr& ssl) {
    // Captures ssl by reference because c.ssl is still empty when Open builds the options. The
    // callback reads it only when it is invoked, after OpenTlsSession has filled it, so the Client
    // must outlive the callback.
    return [&ssl](X509* cert) {
      X509StorePtr store = RootStore();
      X509StoreCtxPtr ctx(X509_STORE_CTX_new());
      // The candidate certificate is the target, the fixture root is the only anchor, and the
      // chain the peer sent is the untrusted set, so intermediates count only if the server sent
      // them.
      X509_STORE_CTX_init(ctx.get(), store.get(), cert, SSL_get_peer_cert_chain(ssl.get()));
      // X509_verify_cert returns 1 on success and 0 or a negative value otherwise, so only a
      // positive result is taken as trusted.
      return X509_verify_cert(ctx.get()) > 0;
    };
  }

  // Connects to hostport the way link says and opens the session for serverHost; the failure, if any.
  static std::optional<Failure> OpenVia(Client& c, const std::string& hostport, ServerLink link,
                                        const std::string& serverHost) {
    // Any KovraException from connecting or from the handshake becomes a Failure. Whatever the
    // Client already holds stays in it, for its Close and destructor to free.
    try {
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ConnectServerSocket(c.fd, hostport, link);
      TlsSessionOptions o;
      o.Ctx = c.ctx.get();
      o.Socket = c.fd;
      o.ServerHost = serverHost;
      o.ChainTrusted = ChainToFixtureRoot(c.ssl);
      OpenTlsSession(o, c.ssl, c.peer, c.bio);
    } catch (const KovraException& e) {
      return Failure{e.Message(), e.FunctionName, e.Line};
    }
    return std::nullopt;
  }

  // Connects to the server and opens the session; the failure, if any.
  static std::optional<Failure> Open(Client& c, int port, const std::string& serverHost, bool verify = true,
                                     std::function<BioPtr()> lineReader = {}, std::chrono::milliseconds ioTimeout = 5s,
                                     std::shared_ptr<ServerWaits> waits = nullptr) {
    // Connects straight to IPv4 loopback: Discover returns 0, which keeps the link direct, whereas
    // the proxy test returns 1 for a CONNECT proxy and 2 for SOCKS.
    try {
      c.fd = socket(AF_INET, SOCK_STREAM, 0);
      ServerLink link;
      // Tests against peers that never speak pass 300 ms here, so the failure arrives quickly.
      link.IoTimeout = ioTimeout;
      link.Discover = [](const TSettings&, const std::string&, const std::string&, std::string&) { return 0; };
      ConnectServerSocket(c.fd, "127.0.0.1:" + std::to_string(port), link);
      TlsSessionOptions o;
      o.Ctx = c.ctx.get();
      o.Socket = c.fd;
      o.ServerHost = serverHost;
      o.VerifyServer = verify;
      o.ChainTrusted = ChainToFixtureRoot(c.ssl);
      o.NewLineReader = std::move(lineReader);
      o.Waits = std::move(waits);
      OpenTlsSession(o, c.ssl, c.peer, c.bio);
    } catch (const KovraException& e) {
      return Failure{e.Message(), e.FunctionName, e.Line};
    }
    return std::nullopt;
  }

  static Pki* pki_;
};

// The out-of-class definition a static data member needs; the pointer stays null outside the
// suite's set-up and tear-down.
Pki* TlsClientTest::pki_ = nullptr;

// ---- context ----

TEST_F(TlsClientTest, ContextFollowsTheProtocolTableExactly) {
  // Only the exact spellings TLSv12, TLSv1 and SSLv23 make a context. Case variants, dotted or
  // underscored forms, SSLv3 and the empty text all fail at SSL_CTX_new, reported under Init_SSL.
  struct Case {
    std::string protocol;
    bool made;
  };
  const std::vector<Case> cases = {
      {"TLSv12", true},  {"TLSv1", true},    {"SSLv23", true},   {"SSLv3", false},
      {"tlsv12", false}, {"TLSv1.2", false}, {"TLSv1_2", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    // made records the store the factory built, so the test can check that the context holds that
    // very store.
    int storesMade = 0;
    X509_STORE* made = nullptr;
    try {
      SslCtxPtr ctx = NewTlsClientContext({c.protocol, false, ""}, [&] {
        ++storesMade;
        X509StorePtr store = RootStore();
        made = store.get();
        return store;
      });
      EXPECT_TRUE(c.made);
      EXPECT_EQ(SSL_CTX_get_cert_store(ctx.get()), made);
    } catch (const KovraException& e) {
      EXPECT_FALSE(c.made);
      EXPECT_EQ(e.Message(), CallFailed("SSL_CTX_new"));
      EXPECT_EQ(e.FunctionName, "TActiveXThread::Init_SSL");
      EXPECT_EQ(storesMade, 0);  // no trust store is built for a context that does not exist
    }
    // Clears the OpenSSL error queue that a failing case leaves behind, so it cannot leak into the
    // next case.
    ERR_clear_error();
  }
}

TEST_F(TlsClientTest, ProtocolDecidesTheVersionSpoken) {
  // This server accepts TLS 1.0 and up at security level 0, and server13 accepts only TLS 1.3.
  // TLSv12 stays at 1.2 even when the server could go higher, SSLv23 reaches 1.3, TLSv12 cannot
  // reach the 1.3-only server, and TLSv1 is raised to the 1.2 floor.
  TlsServerOptions open = ServerOptions();
  open.MinVersion = TLS1_VERSION;
  open.CipherList = "DEFAULT:@SECLEVEL=0";
  TlsServerDouble server(open);
  TlsServerOptions only13 = ServerOptions();
  only13.MinVersion = TLS1_3_VERSION;
  TlsServerDouble server13(only13);

  struct Case {
    std::string protocol;
    const TlsServerDouble* server;
    int version;  // 0: the handshake fails
  };
  const std::vector<Case> cases = {
      {"TLSv12", &server, TLS1_2_VERSION},
      {"SSLv23", &server, TLS1_3_VERSION},
      {"TLSv12", &server13, 0},
      // TLS 1.0 is below the floor: served at TLS 1.2.
      {"TLSv1", &server, TLS1_2_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Client client(Context({c.protocol, false, ""}));
    auto failure = Open(client, c.server->Port(), "volitve.example");
    if (c.version) {
      ASSERT_FALSE(failure) << failure->message;
      EXPECT_EQ(SSL_version(client.ssl.get()), c.version);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, LoadStr(1021));
      EXPECT_EQ(failure->line, 1159);
    }
    ERR_clear_error();
  }
}

// Whatever the page asks for, no handshake happens below TLS 1.2 or below security level 2; what
// asked for less is named for the log, and what did not is not.
TEST_F(TlsClientTest, NoPageLowersTheConnectionBelowTheFloor) {
  // Both servers run at security level 0, so only the client's own floor decides. One speaks only
  // TLS 1.0 and 1.1; the other speaks only TLS 1.2.
  TlsServerOptions old = ServerOptions();
  old.MinVersion = TLS1_VERSION;
  old.MaxVersion = TLS1_1_VERSION;
  old.CipherList = "DEFAULT:@SECLEVEL=0";
  TlsServerDouble oldServer(old);
  TlsServerOptions only12 = ServerOptions();
  only12.MinVersion = TLS1_2_VERSION;
  only12.MaxVersion = TLS1_2_VERSION;
  only12.CipherList = "DEFAULT:@SECLEVEL=0";
  TlsServerDouble server12(only12);

  struct Case {
    std::string protocol;
    bool cipherSetting;
    std::string cipher;
    std::string raised;  // what the context names as lowered
  };
  const std::string weak = "DEFAULT:@SECLEVEL=0";
  // raised names the lowered settings in the order Protocol then Cipher, separated by a comma, and
  // is empty when nothing asked for less. SECLEVEL=1 is named, while SECLEVEL=3 asks for more than
  // the floor and is not.
  const std::vector<Case> cases = {
      {"TLSv12", false, "", ""},
      {"SSLv23", false, "", ""},
      {"TLSv1", false, "", "Protocol=TLSv1"},
      // Without the Cipher setting the page's cipher text is not consulted at all.
      {"TLSv12", false, weak, ""},
      {"TLSv12", true, weak, "Cipher=" + weak},
      {"SSLv23", true, "ALL:@SECLEVEL=1", "Cipher=ALL:@SECLEVEL=1"},
      {"TLSv1", true, weak, "Protocol=TLSv1, Cipher=" + weak},
      {"SSLv23", true, "DEFAULT:@SECLEVEL=3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " '" + c.cipher + "'");
    // Seeded with "left over", which proves the builder overwrites the text, even with an empty
    // one.
    std::string raised = "left over";
    SslCtxPtr ctx = NewTlsClientContext(
        {c.protocol, c.cipherSetting, c.cipher}, [] { return RootStore(); }, &raised);
    EXPECT_EQ(raised, c.raised);
    // Whatever the page asked for, the context keeps at least security level 2 and TLS 1.2 as its
    // minimum version.
    EXPECT_GE(SSL_CTX_get_security_level(ctx.get()), 2);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);

    SCOPED_TRACE("server of TLS 1.0 and 1.1 only");
    // Each client needs a fresh context, because Client takes ownership of it and Close frees it.
    Client refused(NewTlsClientContext({c.protocol, c.cipherSetting, c.cipher}, [] { return RootStore(); }));
    auto failure = Open(refused, oldServer.Port(), "volitve.example");
    // Every case is refused by the 1.0/1.1 server, even TLSv1 combined with a weak cipher text.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, LoadStr(1021));
    ERR_clear_error();

    SCOPED_TRACE("server of TLS 1.2 only");
    Client served(NewTlsClientContext({c.protocol, c.cipherSetting, c.cipher}, [] { return RootStore(); }));
    failure = Open(served, server12.Port(), "volitve.example");
    ASSERT_FALSE(failure) << failure->message;
    // The 1.2-only server is always reached, and at exactly TLS 1.2.
    EXPECT_EQ(SSL_version(served.ssl.get()), TLS1_2_VERSION);
    ERR_clear_error();
  }
}

TEST_F(TlsClientTest, CipherParameterCountsOnlyWithTheCipherSetting) {
  TlsServerDouble server(ServerOptions());
  {
    SCOPED_TRACE("setting empty: the parameter is not consulted");
    // With the setting off, even a cipher name no library knows is ignored and the handshake
    // succeeds.
    Client client(Context({"TLSv12", false, "no-such-cipher"}));
    EXPECT_FALSE(Open(client, server.Port(), "volitve.example"));
  }
  {
    SCOPED_TRACE("setting set: the parameter decides the cipher");
    // With the setting on, the named suite is the one negotiated, as SSL_get_cipher_name shows.
    Client client(Context({"TLSv12", true, "ECDHE-ECDSA-AES128-GCM-SHA256"}));
    ASSERT_FALSE(Open(client, server.Port(), "volitve.example"));
    EXPECT_STREQ(SSL_get_cipher_name(client.ssl.get()), "ECDHE-ECDSA-AES128-GCM-SHA256");
  }
  // An unknown name and the empty text both make context creation fail at SSL_CTX_set_cipher_list.
  for (const std::string cipher : {"no-such-cipher", ""}) {
    SCOPED_TRACE("setting set, unusable parameter '" + cipher + "'");
    try {
      // The result is discarded; getting past this call means a context was made, which counts as
      // a failure.
      Context({"TLSv12", true, cipher});
      ADD_FAILURE() << "context made";
    } catch (const KovraException& e) {
      EXPECT_EQ(e.Message(), CallFailed("SSL_CTX_set_cipher_list"));
      EXPECT_EQ(e.FunctionName, "TActiveXThread::Init_SSL");
    }
    ERR_clear_error();
  }
}

// ---- session ----

TEST_F(TlsClientTest, SessionSendsServerNameAndCarriesData) {
  // The handler reads at most 64 bytes once, echoes them back, then answers the client's close.
  TlsServerDouble server(ServerOptions(), [](SSL* ssl, const TlsServerDouble& s) {
    char buf[64];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) SSL_write(ssl, buf, n);
    TlsServerDouble::AnswerClose(ssl, s);
  });
  Client client(Context({"TLSv12", false, ""}));
  // Passing a line-reader factory makes client.bio a line-reading BIO over the session.
  auto failure = Open(client, server.Port(), "volitve.example", true, [] { return BioPtr(NewLineReaderBio()); });
  ASSERT_FALSE(failure) << failure->message;
  ASSERT_NE(client.peer, nullptr);
  // X509_cmp returns 0 only when the peer's certificate equals the fixture server certificate.
  EXPECT_EQ(X509_cmp(client.peer.get(), P().server.get()), 0);

  ASSERT_EQ(BIO_write(client.bio.get(), "ballot\n", 7), 7);
  // Flushing pushes the 7 buffered bytes of "ballot\n" to the server before the test waits for the
  // echo.
  ASSERT_EQ(BIO_flush(client.bio.get()), 1);
  char line[32] = {};
  // line is zero-filled and BIO_gets is given one byte less than the array, so the result always
  // stays terminated.
  EXPECT_EQ(BIO_gets(client.bio.get(), line, sizeof line - 1), 6);  // the line reader drops the line feed
  EXPECT_STREQ(line, "ballot");
  // The echo comes from the handler, which runs only after the server has taken the name.
  EXPECT_EQ(server.LastServerName(), "volitve.example");

  client.Close();
  // A close answered by the server reports nothing at all.
  EXPECT_TRUE(client.texts.empty());
  EXPECT_EQ(client.ssl, nullptr);
  EXPECT_EQ(client.ctx, nullptr);
  EXPECT_EQ(client.peer, nullptr);
  EXPECT_EQ(client.bio, nullptr);
}

TEST_F(TlsClientTest, ServerCertificateMustChainToAnAnchorAndNameTheServer) {
  TlsServerDouble withIntermediate(ServerOptions(true));
  TlsServerDouble withoutIntermediate(ServerOptions(false));
  TlsServerOptions otherOptions = ServerOptions(false);
  otherOptions.Cert = P().foreignServer.get();
  TlsServerDouble untrusted(otherOptions);

  struct Case {
    const char* name;
    const TlsServerDouble* server;
    std::string host;
    bool verify;
    bool opens;
  };
  // An address literal as host still opens, while another name and a name one label below both
  // fail. A missing intermediate and a foreign root fail as well. With the check off, both the
  // name mismatch and the foreign root open.
  const std::vector<Case> cases = {
      {"trusted, named", &withIntermediate, "volitve.example", true, true},
      {"trusted, named by address", &withIntermediate, "127.0.0.1", true, true},
      {"trusted, another name", &withIntermediate, "drugi.example", true, false},
      {"trusted, a name under it", &withIntermediate, "x.volitve.example", true, false},
      {"intermediate not sent", &withoutIntermediate, "volitve.example", true, false},
      {"untrusted root", &untrusted, "volitve.example", true, false},
      {"another name, check off", &withIntermediate, "drugi.example", false, true},
      {"untrusted root, check off", &untrusted, "volitve.example", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Context({"SSLv23", false, ""}));
    auto failure = Open(client, c.server->Port(), c.host, c.verify);
    if (c.opens) {
      EXPECT_FALSE(failure) << failure->message;
      EXPECT_NE(client.bio, nullptr);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, LoadStr(1051));
      EXPECT_EQ(failure->function, "TActiveXThread::Pravi_Kovra");
      EXPECT_EQ(failure->line, 1167);
      EXPECT_EQ(client.bio, nullptr);
      // A check that fails after the handshake leaves the peer certificate set and no bio made.
      EXPECT_NE(client.peer, nullptr);  // left for the close to free
    }
    ERR_clear_error();
  }
}

TEST_F(TlsClientTest, VerifyFlagsBitOneSwitchesTheServerCheck) {
  // Flags with the value-1 bit set keep the check on and "2" or "0" switch it off; non-numeric and
  // empty text keep it on.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3", true}, {"1", true}, {"2", false}, {"0", false}, {"abc", true}, {"", true},
  };
  for (const auto& [flags, verify] : cases) EXPECT_EQ(VerifyServerCertificate(flags), verify) << flags;
}

// An anonymous suite would leave the session without a server certificate; the page's cipher
// text cannot ask for one, because the security level it lowers is raised again.
TEST_F(TlsClientTest, AnonymousServerIsRefusedWhateverTheCipherText) {
  // Anonymous suites exist only up to TLS 1.2, hence the version cap. Although the client's cipher
  // text asks for aNULL, the raised security level removes such suites, so the handshake fails
  // before any peer certificate is stored.
  TlsServerOptions anon;
  anon.MaxVersion = TLS1_2_VERSION;
  anon.CipherList = "aNULL:@SECLEVEL=0";
  TlsServerDouble server(anon);
  Client client(Context({"TLSv12", true, "aNULL:@SECLEVEL=0"}));
  auto failure = Open(client, server.Port(), "volitve.example");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, LoadStr(1021));
  EXPECT_EQ(failure->line, 1159);
  EXPECT_EQ(client.peer, nullptr);
}

TEST_F(TlsClientTest, HandshakeWithAPeerThatIsNoTlsServerFails) {
  // Three peers that are no TLS server: one reads forever, one closes at once, and one answers the
  // ClientHello with HTTP text. Each ends in the same handshake failure.
  test::LoopbackAcceptor silent([](int fd) {
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  test::LoopbackAcceptor closer([](int) {});
  test::LoopbackAcceptor babbler([](int fd) {
    char buf[512];
    if (recv(fd, buf, sizeof buf, 0) > 0) test::SendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  for (const test::LoopbackAcceptor* peer : {&silent, &closer, &babbler}) {
    Client client(Context({"SSLv23", false, ""}));
    // The 300 ms I/O limit is what ends the wait on the peer that only reads.
    auto failure = Open(client, peer->Port(), "volitve.example", true, {}, 300ms);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, LoadStr(1021));
    client.Close();
    // Close still frees the session object after a failed handshake.
    EXPECT_EQ(client.ssl, nullptr);
    ERR_clear_error();
  }
}

// A server that accepts and never speaks: the handshake's wait ends by the time-out, or by a
// stop of the worker long before it, each with its own failure.
TEST_F(TlsClientTest, HandshakeWaitEndsByTimeOutOrStop) {
  // mute keeps the connection open without ever sending. releaseAtEnd is declared after mute, so
  // it is destroyed first and sets the flag, even after an early ASSERT return, before mute's
  // destructor waits on its handler.
  std::atomic<bool> release{false};
  test::LoopbackAcceptor mute([&release](int) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } releaseAtEnd{release};

  {
    Client client(Context({"SSLv23", false, ""}));
    // With -1 in place of a wake descriptor, only the 300 ms limit can end the wait, giving
    // message 1070 formatted with 1.
    auto failure = Open(client, mute.Port(), "volitve.example", true, {}, 5s, std::make_shared<ServerWaits>(-1, 300ms));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->line, 1161);
    EXPECT_EQ(failure->message, FmtLoadStr(1070, {1LL}));
    EXPECT_EQ(failure->function, "TActiveXThread::Pravi_Kovra");
  }
  {
    Client client(Context({"SSLv23", false, ""}));
    // Another thread writes to the eventfd after 200 ms, so the wait must end on that signal long
    // before the 30 s limit.
    const int wake = eventfd(0, EFD_CLOEXEC);
    std::thread stopper([wake] {
      std::this_thread::sleep_for(200ms);
      const uint64_t one = 1;
      EXPECT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    auto failure = Open(client, mute.Port(), "volitve.example", true, {}, 5s, std::make_shared<ServerWaits>(wake, 30s));
    // The join comes before close, so the stopper's write always targets a still-open descriptor.
    stopper.join();
    close(wake);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->line, 1160);
    EXPECT_EQ(failure->message, LoadStr(1003));
  }
  ERR_clear_error();
}

// ---- the ways to the server ----

// The ballot server by name on whichever family it listens, IPv6 first; and through the proxy
// doubles by a name only they resolve, with the certificate checked against that name.
TEST_F(TlsClientTest, ServerIsReachedOnEitherFamilyAndThroughProxiesByName) {
  // Builds a direct link whose resolver knows only volitve.example, mapping it to the given
  // literals in the order listed; any other name resolves to nothing.
  auto direct = [](std::vector<std::string> literals) {
    ServerLink link;
    link.Discover = [](const TSettings&, const std::string&, const std::string&, std::string&) { return 0; };
    link.Resolve = [literals](const std::string& host, unsigned short port) {
      std::vector<HostAddress> out;
      if (host != "volitve.example") return out;
      for (const std::string& l : literals)
        for (const HostAddress& a : ResolveHost(l, port)) out.push_back(a);
      return out;
    };
    return link;
  };
  TlsServerOptions v6Options = ServerOptions();
  v6Options.Ipv6 = true;
  {
    SCOPED_TRACE("IPv6 only");
    TlsServerDouble v6(v6Options);
    Client client(Context({"TLSv12", false, ""}));
    auto failure = OpenVia(client, "volitve.example:" + std::to_string(v6.Port()), direct({"127.0.0.1", "::1"}),
                           "volitve.example");
    ASSERT_FALSE(failure) << failure->message;
    client.Close();
    EXPECT_EQ(v6.Handshakes(), 1);
  }
  {
    SCOPED_TRACE("both families");
    TlsServerDouble v4(ServerOptions());
    // Both families listen on one port. The IPv6 server takes the handshake and the IPv4 one sees
    // none, so IPv6 is tried first whatever the resolver's order.
    v6Options.Port = v4.Port();
    TlsServerDouble v6(v6Options);
    Client client(Context({"TLSv12", false, ""}));
    auto failure = OpenVia(client, "volitve.example:" + std::to_string(v4.Port()), direct({"127.0.0.1", "::1"}),
                           "volitve.example");
    ASSERT_FALSE(failure) << failure->message;
    client.Close();
    EXPECT_EQ(v6.Handshakes(), 1);
    EXPECT_EQ(v4.Handshakes() + v4.FailedHandshakes(), 0);
  }

  const std::string name = "glasovi.invalid";
  // A certificate for a name no resolver here knows, issued by the intermediate over the same key,
  // so only the proxies can reach the server by that name.
  X509Ptr named = test::IssueCert(test::ServerSpec(name), P().key.get(), P().sub);
  TlsServerOptions namedOptions = ServerOptions();
  namedOptions.Cert = named.get();
  TlsServerDouble server(namedOptions);
  test::ConnectProxy https(test::ConnectProxy::Reply::Granted, server.Port());
  test::Socks4Proxy socks(test::Socks4Proxy::Reply::GrantedVersion0, server.Port());
  for (const auto& [kind, proxy] : {std::pair{1, https.Address()}, std::pair{2, socks.Address()}}) {
    SCOPED_TRACE(kind == 1 ? "CONNECT" : "SOCKS");
    ServerLink link;
    // The return value picks the proxy kind: 1 for CONNECT and 2 for SOCKS. The text handed back
    // is the proxy's address.
    link.Discover = [kind, proxy](const TSettings&, const std::string&, const std::string&, std::string& text) {
      text = proxy;
      return kind;
    };
    Client client(Context({"TLSv12", false, ""}));
    // The host carries no port; the recorded CONNECT request shows that 443 is used.
    auto failure = OpenVia(client, name, link, name);
    ASSERT_FALSE(failure) << failure->message;
    // The server takes the name when its side of the handshake ends, which under TLS 1.3 may be
    // after the client's; its answer to the close notify comes after that.
    client.Close();
    EXPECT_EQ(server.LastServerName(), name);
  }
  // Each proxy saw exactly one request, and it carried the name rather than an address.
  EXPECT_EQ(https.Requests(), (std::vector<std::string>{"CONNECT " + name + ":443 HTTP/1.1\r\n\r\n"}));
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_EQ(socks.Requests()[0].host, name);
}

// ---- close ----

TEST_F(TlsClientTest, CloseReportsAPeerThatDoesNotAnswerItsCloseNotify) {
  TlsServerDouble answering(ServerOptions());
  // This server never answers the close notify, which must yield exactly one error text while the
  // close still frees the session.
  TlsServerDouble silent(ServerOptions(), TlsServerDouble::NeverAnswerClose);
  {
    Client client(Context({"SSLv23", false, ""}));
    ASSERT_FALSE(Open(client, answering.Port(), "volitve.example"));
    client.Close();
    EXPECT_TRUE(client.texts.empty());
  }
  {
    Client client(Context({"SSLv23", false, ""}));
    ASSERT_FALSE(Open(client, silent.Port(), "volitve.example"));
    client.Close();
    ASSERT_EQ(client.texts.size(), 1u);
    EXPECT_EQ(client.texts[0], "R: TActiveXThread::Exit_SSLSSL ni bil pravilno končan");
    EXPECT_EQ(client.ssl, nullptr);
    EXPECT_EQ(client.peer, nullptr);
  }
  // A front that ends the connection without a close notify: an error while the reply is not
  // known whole and verified, only a note once it is.
  TlsServerDouble ending(ServerOptions(), [](SSL*, const TlsServerDouble&) {});
  // This server ends without any close notify. Before a verified reply that counts as an error;
  // after one it is only a note.
  for (const bool replyDone : {false, true}) {
    SCOPED_TRACE(replyDone ? "after a verified reply" : "before a verified reply");
    Client client(Context({"SSLv23", false, ""}));
    ASSERT_FALSE(Open(client, ending.Port(), "volitve.example"));
    client.Close(replyDone);
    EXPECT_EQ(client.texts,
              (std::vector<std::string>{
                  replyDone ? "B: Strežnik je končal povezavo brez zaključka SSL, po celem in preverjenem "
                              "odgovoru"
                            : "R: TActiveXThread::Exit_SSLSSL ni bil pravilno končan"}));
  }
  {
    // A client with no context and nothing open must close quietly, reporting nothing.
    Client nothing(nullptr);
    nothing.Close();
    EXPECT_TRUE(nothing.texts.empty());
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace kovrax
