/*
 * Checks the fixture PKI that other tests build on. A root, a sub CA and an EC leaf issued under
 * it must verify through OpenSSL, and the leaf must survive DER encoding and decoding unchanged.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "support/TestPki.h"

namespace kovrax::test {
namespace {

// The fixture PKI itself must produce chains OpenSSL accepts, or every test built on it lies.
TEST(TestPki, ChainVerifiesAndDerRoundTrips) {
  Authority root = MakeRootCa("Fixture Root");
  Authority sub = MakeSubCa("Fixture Sub", root);
  KeyPtr key = MakeEcKey();
  CertSpec spec;
  spec.cn = "Voter";
  CertPtr leaf = IssueCert(spec, key.get(), sub.cert.get(), sub.key.get());

  // The root goes in the store as the trust anchor and the sub CA in the untrusted chain, so
  // verification must link the leaf through both issue steps.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.cert.get());
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, sub.cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), chain);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  // sk_X509_free frees only the stack; the certificates stay owned by their CertPtr and Authority
  // holders.
  sk_X509_free(chain);
  X509_STORE_free(store);

  CertPtr back = FromDer(ToDer(leaf.get()));
  ASSERT_NE(back, nullptr);
  // Equal SHA-1 fingerprints mean identical DER after the round trip; 40 hex characters are the 20
  // digest bytes.
  EXPECT_EQ(Sha1Hex(back.get()), Sha1Hex(leaf.get()));
  EXPECT_EQ(Sha1Hex(leaf.get()).size(), 40u);
}

}  // namespace
}  // namespace kovrax::test
