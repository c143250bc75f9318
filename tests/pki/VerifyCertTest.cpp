#include "pki/VerifyCert.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "pki/Kind.h"
#include "pki/PkiWorld.h"
#include "pki/TrustStore.h"
#include "pki/X509Util.h"

namespace kovrax::pki {
namespace {

using test::PkiWorld;
using test::SiteHarness;
const PkiWorld& W() { return PkiWorld::Get(); }

// A TLS session whose two ends talk over an in-memory pair; the client side is what the worker
// holds after connecting to the ballot server.
class Session {
 public:
  // The server presents leaf, then the extra certificates in order.
  Session(X509* leaf, EVP_PKEY* key, const std::vector<X509*>& extra) {
    sctx_.reset(SSL_CTX_new(TLS_server_method()));
    cctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_use_certificate(sctx_.get(), leaf);
    SSL_CTX_use_PrivateKey(sctx_.get(), key);
    for (X509* c : extra) {
      X509_up_ref(c);
      SSL_CTX_add_extra_chain_cert(sctx_.get(), c);
    }
    SSL_CTX_set_verify(cctx_.get(), SSL_VERIFY_NONE, nullptr);
    server_.reset(SSL_new(sctx_.get()));
    client_.reset(SSL_new(cctx_.get()));
    BIO* a = nullptr;
    BIO* b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(server_.get(), a, a);
    SSL_set_bio(client_.get(), b, b);
    SSL_set_accept_state(server_.get());
    SSL_set_connect_state(client_.get());
    for (int i = 0; i < 100 && !(SSL_is_init_finished(client_.get()) && SSL_is_init_finished(server_.get())); ++i) {
      SSL_do_handshake(client_.get());
      SSL_do_handshake(server_.get());
    }
  }
  SSL* Client() const { return client_.get(); }
  X509Ptr Peer() const { return X509Ptr(SSL_get1_peer_certificate(client_.get())); }

 private:
  SslCtxPtr sctx_, cctx_;
  SslPtr server_, client_;
};

// A certificate on its own, judged for one side with the stores and parameters of the case.
TEST(VerifyCert, CertificateOnItsOwn_ValidOnlyWhereItBelongs) {
  struct Case {
    const char* name;
    X509* cert;
    char kind;
    bool rootsChecked;  // false: the stores stay empty, only the embedded authorities
    int permittedSlot;  // the CA parameter narrowed to this slot's authority; -1: as it is
    bool valid;
  };
  const Case cases[] = {
      {"voter, user side", W().voter.get(), kKindUser, true, -1, true},
      {"eID voter, user side", W().eidVoter.get(), kKindUser, true, -1, true},
      {"voter, server side", W().voter.get(), kKindServer, true, -1, false},
      {"voter with empty stores", W().voter.get(), kKindUser, false, -1, true},
      {"expired voter", W().expiredVoter.get(), kKindUser, false, -1, false},
      {"issuing CA no longer permitted", W().voter.get(), kKindUser, false, kSiTrustRoot, false},
      {"no certificate", nullptr, kKindUser, false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteHarness h;
    if (c.rootsChecked) CheckRoots(h.Site());
    if (c.permittedSlot >= 0) h.params["CA"] = W().Prefix(static_cast<std::size_t>(c.permittedSlot));
    EXPECT_EQ(VerifyCert(h.Site(), c.cert, c.kind), c.valid);
  }
}

TEST(VerifyCert, ServerCertificateNeedsTheIntermediateItSends) {
  SiteHarness h;
  {
    Session withChain(W().server.get(), W().leafKey.get(), {W().serverSub.cert.get()});
    X509Ptr peer = withChain.Peer();
    ASSERT_NE(peer, nullptr);
    h.Site().Ssl = withChain.Client();
    EXPECT_TRUE(VerifyCert(h.Site(), peer.get(), kKindServer));
    EXPECT_FALSE(VerifyCert(h.Site(), peer.get(), kKindUser));
  }
  {
    Session bare(W().server.get(), W().leafKey.get(), {});
    X509Ptr peer = bare.Peer();
    ASSERT_NE(peer, nullptr);
    h.Site().Ssl = bare.Client();
    EXPECT_FALSE(VerifyCert(h.Site(), peer.get(), kKindServer));
  }
  h.Site().Ssl = nullptr;
  EXPECT_FALSE(VerifyCert(h.Site(), W().server.get(), kKindServer));
}

// What the server sends is chain material, never an anchor: a server presenting its own root
// alongside its certificate stays untrusted.
TEST(VerifyCert, SelfSignedRootSentByTheServerIsNotTrusted) {
  SiteHarness h;
  test::Authority rogue;
  rogue.key = test::MakeEcKey();
  test::CertSpec r;
  r.cn = "Rogue Root";
  r.ca = true;
  rogue.cert = test::IssueCert(r, rogue.key.get());
  test::CertSpec s;
  s.cn = "localhost";
  test::CertPtr leaf = test::IssueCert(s, W().leafKey.get(), rogue.cert.get(), rogue.key.get());
  Session session(leaf.get(), W().leafKey.get(), {rogue.cert.get()});
  X509Ptr peer = session.Peer();
  ASSERT_NE(peer, nullptr);
  h.Site().Ssl = session.Client();
  EXPECT_FALSE(VerifyCert(h.Site(), peer.get(), kKindServer));
}

}  // namespace
}  // namespace kovrax::pki
