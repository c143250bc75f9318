/*
 * Checks the fixture PKI against OpenSSL's own verifier. A root, intermediate and leaf chain
 * verifies and survives a DER round trip. ServerChain certificates verify only under their own
 * root and match host, IP, purpose and key. PutInSlot fills one slot and rejects an index past the
 * end.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>

#include "base/SslOwners.h"
#include "pki/TrustAnchors.h"
#include "support/TestPki.h"

namespace kovrax::test {
namespace {

// X509_V_OK when leaf chains to root through the intermediates.
int Verify(X509* leaf, X509* root, std::vector<X509*> intermediates = {}) {
  X509StorePtr store(X509_STORE_new());
  // The root is the only trust anchor, and intermediates go in the untrusted chain, so a leaf
  // passed without its intermediate fails.
  X509_STORE_add_cert(store.get(), root);
  X509StackPtr chain(sk_X509_new_null());
  for (X509* c : intermediates) {
    X509_up_ref(c);
    sk_X509_push(chain.get(), c);
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get());
  // The return value is ignored; the context's error code carries the result, X509_V_OK on
  // success.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// The fixture PKI itself must produce chains OpenSSL accepts, or every test built on it lies.
TEST(TestPki, ChainVerifiesAndDerRoundTrips) {
  Authority root = MakeRootCa("Fixture Root");
  Authority sub = MakeSubCa("Fixture Sub", root);
  KeyPtr key = MakeEcKey();
  CertSpec spec;
  spec.cn = "Voter";
  CertPtr leaf = IssueCert(spec, key.get(), sub);
  EXPECT_EQ(Verify(leaf.get(), root.cert.get(), {sub.cert.get()}), X509_V_OK);

  CertPtr back = FromDer(ToDer(leaf.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Sha1Hex(back.get()), Sha1Hex(leaf.get()));
  EXPECT_EQ(Sha1Hex(leaf.get()).size(), 40u);
  EXPECT_EQ(ThumbprintPrefix(leaf.get()), Sha1Hex(leaf.get()).substr(0, 8));
}

TEST(TestPki, ServerChainHoldsForItsHostAndTheForeignOneDoesNot) {
  ServerChain chain("volitve.example");
  EXPECT_EQ(Verify(chain.server.get(), chain.root.cert.get(), {chain.sub.cert.get()}), X509_V_OK);
  // Without sub in the chain, the verifier cannot link the server certificate to root.
  EXPECT_NE(Verify(chain.server.get(), chain.root.cert.get()), X509_V_OK) << "needs its intermediate";
  // Same key and names, but issued by foreign, so a chain to root rejects it.
  EXPECT_NE(Verify(chain.foreignServer.get(), chain.root.cert.get(), {chain.sub.cert.get()}), X509_V_OK);
  EXPECT_EQ(Verify(chain.foreignServer.get(), chain.foreign.cert.get()), X509_V_OK);
  for (X509* cert : {chain.server.get(), chain.foreignServer.get()}) {
    EXPECT_EQ(X509_check_host(cert, "volitve.example", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert, "drugi.example", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_private_key(cert, chain.key.get()), 1);
  }
}

TEST(TestPki, PutInSlotFillsDerAndPrefix) {
  Authority root = MakeRootCa("Slot Root");
  AuthorityTable table = pki::EmptyAuthorities();
  PutInSlot(table, 2, root.cert.get());
  EXPECT_EQ(table.Slots[2].Der, ToDer(root.cert.get()));
  EXPECT_EQ(table.Slots[2].Prefix, ThumbprintPrefix(root.cert.get()));
  EXPECT_FALSE(table.Slots[1].Present());
  // A slot equal to the size is one past the end.
  EXPECT_THROW(PutInSlot(table, table.Slots.size(), root.cert.get()), std::out_of_range);
}

}  // namespace
}  // namespace kovrax::test
