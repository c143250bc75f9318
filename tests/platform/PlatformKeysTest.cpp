// The key methods and the keys they sign for are OpenSSL's legacy RSA and EC_KEY objects.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>

#include "TokenWorld.h"
#include "base/KovraException.h"
#include "base/SslOwners.h"
#include "platform/pkcs11/PlatformKeys.h"

namespace kovrax {
namespace {

using test::Bytes;
using test::TokenWorld;
using test::World;

// A token key whose answers the test decides; it reports its own end.
class FakeKey : public TokenKey {
 public:
  using SignFn = std::function<bool(const unsigned char*, size_t, std::vector<unsigned char>&)>;
  FakeKey(TokenKeyType type, SignFn sign, bool* destroyed = nullptr)
      : type_(type), sign_(std::move(sign)), destroyed_(destroyed) {}
  ~FakeKey() override {
    if (destroyed_) *destroyed_ = true;
  }
  TokenKeyType Type() const override { return type_; }
  bool Sign(const unsigned char* in, size_t len, std::vector<unsigned char>& out) override {
    ++calls;
    lastInput.assign(in, in + len);
    return sign_(in, len, out);
  }
  int calls = 0;
  Bytes lastInput;

 private:
  TokenKeyType type_;
  SignFn sign_;
  bool* destroyed_;
};

// Passes to a real token key and remembers what OpenSSL handed over.
class Recorder : public TokenKey {
 public:
  explicit Recorder(std::unique_ptr<TokenKey> inner) : inner_(std::move(inner)) {}
  TokenKeyType Type() const override { return inner_->Type(); }
  bool Sign(const unsigned char* in, size_t len, std::vector<unsigned char>& out) override {
    inputLengths.push_back(len);
    return inner_->Sign(in, len, out);
  }
  std::vector<size_t> inputLengths;

 private:
  std::unique_ptr<TokenKey> inner_;
};

CertContextPtr ContextOf(X509* cert) {
  return std::make_shared<CertContext>(CertContext{test::ToDer(cert), {}, {}, {}});
}

Bytes SignMessage(EVP_PKEY* key, const std::string& message) {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1)
    return {};
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return {};
  sig.resize(len);
  return sig;
}

bool VerifyMessage(X509* cert, const std::string& message, const Bytes& sig) {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string ErrorTexts() {
  std::string all;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    all += buf;
    all += "\n";
  }
  return all;
}

class PlatformKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterPlatformMethods(); }
  void SetUp() override { ERR_clear_error(); }
};

// Each pointer is read before the second registration so the test can show that registering again
// hands back the same method objects and does not make new ones.
TEST_F(PlatformKeysTest, RegistrationMakesNamedCopiesOfTheDefaultsOnce) {
  const RSA_METHOD* rsa = RsaPlatformMethod();
  const EC_KEY_METHOD* ec = EcdsaPlatformMethod();
  ASSERT_NE(rsa, nullptr);
  ASSERT_NE(ec, nullptr);
  EXPECT_STREQ(RSA_meth_get0_name(rsa), "MS RSA CAPI");
  EXPECT_EQ(RSA_meth_get_priv_enc(rsa), &PlatformRsaPrivateEncrypt);
  // Only private encryption is replaced, and public decryption is still the default method's, so
  // verifying with the public key works unchanged.
  EXPECT_EQ(RSA_meth_get_pub_dec(rsa), RSA_meth_get_pub_dec(RSA_get_default_method()));
  int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*, EC_KEY*);
  int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**);
  ECDSA_SIG* (*sig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*);
  // The plain sign and setup entries are expected to be carried over from the default and to be
  // non-null, while the signature entry is expected to be the token callback.
  EC_KEY_METHOD_get_sign(ec, &sign, &setup, &sig);
  EXPECT_NE(sign, nullptr);
  EXPECT_NE(setup, nullptr);
  EXPECT_EQ(sig, &PlatformEcdsaSign);
  RegisterPlatformMethods();
  EXPECT_EQ(RsaPlatformMethod(), rsa);

  // Release clears both accessors, and registering again at the end restores them, because every
  // later test in the suite relies on the methods registered once in SetUpTestSuite.
  ReleasePlatformMethods();
  EXPECT_EQ(RsaPlatformMethod(), nullptr);
  EXPECT_EQ(EcdsaPlatformMethod(), nullptr);
  RegisterPlatformMethods();
  EXPECT_NE(RsaPlatformMethod(), nullptr);
}

TEST_F(PlatformKeysTest, RsaSignatureOnTokenIsModulusLengthAndVerifies) {
  TokenWorld& w = World();
  test::WorldPin pin;
  CertContextPtr cert = w.Find(w.rsaCert.get());
  // The Recorder wraps the real token key before binding, and the raw pointer stays usable because
  // the bound key owns the Recorder for the whole loop.
  auto recorder = std::make_unique<Recorder>(w.keys->AcquirePrivateKey(*cert, &pin));
  Recorder* seen = recorder.get();
  EvpPkeyPtr key(test::MakePlatformSignerKey(cert, std::move(recorder)));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get0_provider(key.get()), nullptr);  // OpenSSL's legacy path, where the methods act

  for (const std::string& message : {std::string("ballot"), std::string(1000, 'x')}) {
    Bytes sig = SignMessage(key.get(), message);
    ASSERT_EQ(sig.size(), static_cast<size_t>(RSA_size(EVP_PKEY_get0_RSA(key.get()))));
    // The token's RSA key is expected to have a 2048-bit modulus, so each signature is 256 bytes
    // whatever the message length.
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(VerifyMessage(w.rsaCert.get(), message, sig));
  }
  // OpenSSL hashes each message first, so the token sees the same 51 bytes for both the 6-byte and
  // the 1000-byte message: the 19-byte SHA-256 DigestInfo prefix plus the 32-byte hash.
  EXPECT_EQ(seen->inputLengths, (std::vector<size_t>{51, 51}));  // the SHA-256 DigestInfo
}

TEST_F(PlatformKeysTest, EcSignaturesOnTokenVerifyIncludingShortNumbers) {
  TokenWorld& w = World();
  test::WorldPin pin;
  EvpPkeyPtr key(test::MakePlatformSignerKey(*w.keys, w.Find(w.ecCert.get()), &pin));
  ASSERT_NE(key, nullptr);
  // One r or s in 128 is a byte short; a few hundred signatures meet some.
  int shortOnes = 0;
  // A P-256 r or s has a zero top byte with chance 1/256, so either number is short about once in
  // 128 signatures, and 300 signatures give a few; the count is only recorded, and verification of
  // every one is what the test checks.
  for (int i = 0; i < 300; ++i) {
    std::string message = "ballot " + std::to_string(i);
    Bytes sig = SignMessage(key.get(), message);
    ASSERT_FALSE(sig.empty()) << i;
    ASSERT_TRUE(VerifyMessage(w.ecCert.get(), message, sig)) << i;
    const unsigned char* p = sig.data();
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    ASSERT_NE(parsed, nullptr);
    // BN_num_bytes drops leading zeros, so a count below 32 marks a number whose fixed-width form
    // began with a zero byte.
    if (BN_num_bytes(ECDSA_SIG_get0_r(parsed)) < 32 || BN_num_bytes(ECDSA_SIG_get0_s(parsed)) < 32) ++shortOnes;
    ECDSA_SIG_free(parsed);
  }
  RecordProperty("short_r_or_s", shortOnes);
}

TEST_F(PlatformKeysTest, EcdsaSignSplitsTheTokenAnswerIntoEqualHalves) {
  auto ecKey = test::MakeEcKey();
  auto cert = test::IssueCert(test::CertSpec{}, ecKey.get());
  Bytes r(32, 0), s(32, 0);
  // Bytes 0 and 1 stay zero and byte 2 is the first nonzero byte, so r has 30 significant bytes,
  // as checked below.
  r[2] = 0x01;  // two leading zero bytes
  r[31] = 0x7f;
  // s also starts with a zero byte, so the split is tested on both halves and not only on r.
  s[0] = 0x00;
  s[1] = 0xff;
  s[31] = 0x01;
  struct Case {
    const char* name;
    Bytes answer;
    bool ok;
  };
  Bytes rs = r;
  rs.insert(rs.end(), s.begin(), s.end());
  Bytes odd = rs;
  // Dropping one byte leaves 63, which cannot be split into two equal halves, so the callback must
  // refuse it.
  odd.pop_back();
  const std::vector<Case> cases = {{"leading zeros", rs, true}, {"odd length", odd, false}, {"empty", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    // Each case's callback ignores its input and returns that case's fixed answer, so only the
    // callback's handling of the answer is under test.
    auto fake = std::make_unique<FakeKey>(TokenKeyType::Ec, [&](const unsigned char*, size_t, Bytes& out) {
      out = c.answer;
      return true;
    });
    FakeKey* seen = fake.get();
    EvpPkeyPtr key(test::MakePlatformSignerKey(ContextOf(cert.get()), std::move(fake)));
    ASSERT_NE(key, nullptr);
    Bytes digest(32, 0xab);
    // ECDSA_do_sign reaches the token's signature callback directly, so the token must receive
    // exactly the 32-byte digest, with no DigestInfo wrapping as in RSA.
    ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), 32, const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key.get())));
    EXPECT_EQ(seen->lastInput, digest);
    if (!c.ok) {
      EXPECT_EQ(sig, nullptr);
      // Refused answers must leave an error from the EC library on the queue and not just a null
      // result.
      EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_EC);
      continue;
    }
    ASSERT_NE(sig, nullptr);
    // The expected values are built from the full 32-byte buffers, so the leading zeros of r must
    // be dropped to compare equal.
    BignumPtr er(BN_bin2bn(r.data(), 32, nullptr));
    BignumPtr es(BN_bin2bn(s.data(), 32, nullptr));
    EXPECT_EQ(BN_cmp(ECDSA_SIG_get0_r(sig), er.get()), 0);
    EXPECT_EQ(BN_cmp(ECDSA_SIG_get0_s(sig), es.get()), 0);
    EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_r(sig)), 30);
    ECDSA_SIG_free(sig);
  }
}

TEST_F(PlatformKeysTest, RsaPrivateEncryptRefusesEveryPaddingButPkcs1) {
  auto rsaKey = test::MakeRsaKey(1024);
  auto cert = test::IssueCert(test::CertSpec{}, rsaKey.get());
  // A 1024-bit key has a 128-byte modulus, so the fake answers with exactly 128 bytes to count as
  // a full-length result.
  auto fake = std::make_unique<FakeKey>(TokenKeyType::Rsa, [](const unsigned char*, size_t, Bytes& out) {
    out.assign(128, 1);
    return true;
  });
  FakeKey* seen = fake.get();
  EvpPkeyPtr key(test::MakePlatformSignerKey(ContextOf(cert.get()), std::move(fake)));
  RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(key.get()));
  Bytes in(128, 0x5a), out(128);
  // 99 is not a padding mode at all, and it is refused like the real ones that are not PKCS#1.
  for (int padding : {RSA_NO_PADDING, RSA_PKCS1_OAEP_PADDING, RSA_PKCS1_PSS_PADDING, 99}) {
    SCOPED_TRACE(padding);
    ERR_clear_error();
    EXPECT_LE(RSA_private_encrypt(20, in.data(), out.data(), rsa, padding), 0);
    EXPECT_NE(ErrorTexts().find("rsa operations not supported"), std::string::npos);
  }
  // None of the refused paddings may reach the token; only the PKCS#1 call below counts.
  EXPECT_EQ(seen->calls, 0);
  EXPECT_EQ(RSA_private_encrypt(20, in.data(), out.data(), rsa, RSA_PKCS1_PADDING), 128);
  EXPECT_EQ(seen->calls, 1);
}

TEST_F(PlatformKeysTest, CallbacksReportTokenFailuresThroughTheErrorQueue) {
  auto rsaKey = test::MakeRsaKey(1024);
  auto rsaCert = test::IssueCert(test::CertSpec{}, rsaKey.get());
  auto ecKey = test::MakeEcKey();
  auto ecCert = test::IssueCert(test::CertSpec{}, ecKey.get());
  struct Case {
    const char* name;
    X509* cert;
    TokenKeyType type;
    FakeKey::SignFn sign;
    int lib;
  };
  // Each case fails in its own way: an outright refusal, a result one byte short of the 128-byte
  // modulus, or an exception that must not escape through OpenSSL's C code.
  const std::vector<Case> cases = {
      {"rsa refused", rsaCert.get(), TokenKeyType::Rsa, [](auto, auto, Bytes&) { return false; }, ERR_LIB_RSA},
      {"rsa one byte short", rsaCert.get(), TokenKeyType::Rsa,
       [](auto, auto, Bytes& out) { return out.assign(127, 1), true; }, ERR_LIB_RSA},
      {"rsa throws", rsaCert.get(), TokenKeyType::Rsa,
       [](auto, auto, Bytes&) -> bool { throw std::runtime_error("boom"); }, ERR_LIB_RSA},
      {"ec refused", ecCert.get(), TokenKeyType::Ec, [](auto, auto, Bytes&) { return false; }, ERR_LIB_EC},
      {"ec throws", ecCert.get(), TokenKeyType::Ec, [](auto, auto, Bytes&) -> bool { throw std::bad_alloc(); },
       ERR_LIB_EC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    EvpPkeyPtr key(test::MakePlatformSignerKey(ContextOf(c.cert), std::make_unique<FakeKey>(c.type, c.sign)));
    ASSERT_NE(key, nullptr);
    // An empty result is SignMessage's failure signal.
    EXPECT_TRUE(SignMessage(key.get(), "ballot").empty());
    bool found = false;
    while (unsigned long e = ERR_get_error()) found = found || ERR_GET_LIB(e) == c.lib;
    EXPECT_TRUE(found);
  }
  // A key object of these methods without its record fails the same way.
  RsaPtr bare(RSA_new());
  // A bare RSA object given the platform method has the public half only and no record attached,
  // so private encryption has no token key to call.
  RSA_set_method(bare.get(), RsaPlatformMethod());
  RSA_set0_key(bare.get(), BN_dup(RSA_get0_n(EVP_PKEY_get0_RSA(rsaKey.get()))),
               BN_dup(RSA_get0_e(EVP_PKEY_get0_RSA(rsaKey.get()))), nullptr);
  Bytes in(20, 1), out(128);
  EXPECT_LE(RSA_private_encrypt(20, in.data(), out.data(), bare.get(), RSA_PKCS1_PADDING), 0);
  EXPECT_NE(ErrorTexts().find("rsa operations not supported"), std::string::npos);
}

TEST_F(PlatformKeysTest, CmsSignedDataWithTokenKeysVerifies) {
  TokenWorld& w = World();
  test::TempDir dir;
  test::WriteFile(dir / "ca.pem", test::ToPem(w.ca.cert.get()));
  const std::string content = "glasovnica=1&kandidat=7";
  test::WriteFile(dir / "content.bin", content);
  // RSA signs over the 51-byte DigestInfo and ECDSA over the bare 32-byte SHA-256 digest, which
  // sets the input length each Recorder expects.
  for (auto [cert, digestInput] : {std::pair{w.rsaCert.get(), size_t{51}}, std::pair{w.ecCert.get(), size_t{32}}}) {
    SCOPED_TRACE(digestInput);
    test::WorldPin pin;
    CertContextPtr ctx = w.Find(cert);
    auto recorder = std::make_unique<Recorder>(w.keys->AcquirePrivateKey(*ctx, &pin));
    Recorder* seen = recorder.get();
    EvpPkeyPtr key(test::MakePlatformSignerKey(ctx, std::move(recorder)));
    ASSERT_NE(key, nullptr);

    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_PARTIAL leaves the structure open so a signer can be added with CMS_add1_signer before
    // CMS_final hashes the content and signs.
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL));
    ASSERT_NE(cms, nullptr);
    ASSERT_NE(CMS_add1_signer(cms.get(), cert, key.get(), EVP_sha256(), CMS_BINARY), nullptr);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1) << ErrorTexts();
    unsigned char* der = nullptr;
    const int len = i2d_CMS_ContentInfo(cms.get(), &der);
    const OpenSslBytesPtr owned(der);
    ASSERT_GT(len, 0);
    test::WriteFile(dir / "signed.der", Bytes(der, der + len));
    // A single entry shows the token was asked to sign exactly once per signature.
    EXPECT_EQ(seen->inputLengths, std::vector<size_t>{digestInput});

    std::string output;
    // The external openssl tool checks the signature and the chain against the written CA file, so
    // the signature is checked by code outside this process.
    EXPECT_EQ(test::RunCommand("openssl cms -verify -inform DER -in " + (dir / "signed.der") + " -CAfile " +
                                   (dir / "ca.pem") + " -binary -out " + (dir / "out.bin"),
                               &output),
              0)
        << output;
    EXPECT_EQ(test::ReadFile(dir / "out.bin"), content);
  }
}

// The last reference to the key, whoever holds it, releases the record: the certificate context
// and the token key when the record owns it. A copy of the key object never frees it again.
TEST_F(PlatformKeysTest, LastFreeOfTheKeyReleasesItsRecord) {
  auto ecKey = test::MakeEcKey();
  auto ecCert = test::IssueCert(test::CertSpec{}, ecKey.get());
  auto rsaKey = test::MakeRsaKey(1024);
  auto rsaCert = test::IssueCert(test::CertSpec{}, rsaKey.get());
  struct Case {
    const char* name;
    X509* cert;
    TokenKeyType type;
    bool owns;
  };
  for (const Case& c : {Case{"ec owned", ecCert.get(), TokenKeyType::Ec, true},
                        Case{"ec not owned", ecCert.get(), TokenKeyType::Ec, false},
                        Case{"rsa owned", rsaCert.get(), TokenKeyType::Rsa, true}}) {
    SCOPED_TRACE(c.name);
    bool destroyed = false;
    CertContextPtr ctx = ContextOf(c.cert);
    // The weak pointer expires only when every owner of the context is gone, and ctx itself is
    // reset below, so expiry shows the record was the last owner.
    std::weak_ptr<const CertContext> watch = ctx;
    auto fake = std::make_unique<FakeKey>(
        c.type, [](auto, auto, Bytes&) { return false; }, &destroyed);
    // When the record does not own the token key, this pointer keeps ownership and deletes the
    // fake only at the end of the iteration, after the checks on destroyed.
    std::unique_ptr<FakeKey> notOwned(c.owns ? nullptr : fake.get());
    EVP_PKEY* key = test::MakePlatformSignerKey(ctx, std::move(fake), c.owns);
    ctx.reset();
    ASSERT_NE(key, nullptr);
    ASSERT_NE(RecordOf(key), nullptr);
    EXPECT_EQ(RecordOf(key)->OwnsKey, c.owns);

    // The duplicate may be null if the key cannot be duplicated, and if it exists it must carry no
    // record, so freeing it cannot release the original's record.
    EVP_PKEY* copy = EVP_PKEY_dup(key);
    if (copy != nullptr) {
      EXPECT_EQ(RecordOf(copy), nullptr);
    }
    EVP_PKEY_free(copy);
    // With the extra reference, the free below only drops the count back to one, so the record
    // must survive it.
    ASSERT_EQ(EVP_PKEY_up_ref(key), 1);  // as a CMS signer holds it
    EVP_PKEY_free(key);
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(destroyed);

    // ReleaseSignerKey drops the last reference and nulls the caller's pointer, so the record and
    // any owned token key go with it.
    ReleaseSignerKey(key);
    EXPECT_EQ(key, nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(destroyed, c.owns);
  }
  EVP_PKEY* none = nullptr;
  // A null key is accepted and left as it is.
  ReleaseSignerKey(none);
  EXPECT_EQ(RecordOf(nullptr), nullptr);
}

// Every failure of the binding raises at its own site and releases the record it was handed.
TEST_F(PlatformKeysTest, FailedBindingRaisesAndReleasesTheRecord) {
  auto ecKey = test::MakeEcKey();
  auto ecCert = test::IssueCert(test::CertSpec{}, ecKey.get());
  EvpPkeyPtr edKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_NE(edKey, nullptr);
  auto edCert = test::IssueCert(test::CertSpec{}, edKey.get(), ecCert.get(), ecKey.get());
  struct Case {
    const char* name;
    X509* cert;
    bool registered;
    // Each failure has its own message, recorded site and function name, so the test can tell
    // which check raised.
    Msg message;
    int line;
  };
  const std::vector<Case> cases = {
      {"no certificate", nullptr, true, MsgUserCertAccess, 1983},
      {"no token method for the key type", edCert.get(), true, MsgPrivateKeyAccess, 1990},
      {"methods not registered", ecCert.get(), false, MsgOutOfMemory, 2004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This case needs the methods gone before binding, and RegisterPlatformMethods at the end of
    // each iteration restores them for the next case and later tests.
    if (!c.registered) ReleasePlatformMethods();
    bool destroyed = false;
    auto record = std::make_unique<PlatformKeyContext>();
    // Every record holds the EC certificate context whatever certificate is passed, so the check
    // on watch depends only on the record being released.
    record->Certificate = ContextOf(ecCert.get());
    std::weak_ptr<const CertContext> watch = record->Certificate;
    record->OwnsKey = true;
    record->AcquiredKey = new FakeKey(
        TokenKeyType::Ec, [](auto, auto, Bytes&) { return false; }, &destroyed);
    // The handle points at the same fake the record owns, so an owned release destroys it once.
    record->KeyHandle = record->AcquiredKey;
    try {
      // The record is moved in, so BindTokenKey must release it even when it raises, which
      // destroyed and the watch pointer confirm.
      BindTokenKey(c.cert, std::move(record));
      ADD_FAILURE() << "no raise";
    } catch (const KovraException& e) {
      EXPECT_EQ(e.Message(), LoadStr(c.message));
      EXPECT_EQ(e.Line, c.line);
      EXPECT_EQ(e.FunctionName, "TActiveXThread::LoadFromCAPI");
    }
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(watch.expired());
    RegisterPlatformMethods();
  }
}

TEST_F(PlatformKeysTest, ReleasedTokenKeyLeavesNoSessionAndNoLogin) {
  TokenWorld& w = World();
  for (X509* cert : {w.rsaCert.get(), w.ecCert.get()}) {
    test::WorldPin pin;
    EvpPkeyPtr key(test::MakePlatformSignerKey(*w.keys, w.Find(cert), &pin));
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(SignMessage(key.get(), "ballot").empty());
    // Signing is expected to leave a session open on the token, held by the key.
    EXPECT_GT(w.keys->OpenSessionCount(), 0);
    key.reset();
    // Dropping the last key reference must close every session it opened.
    EXPECT_EQ(w.keys->OpenSessionCount(), 0);
  }
}

TEST_F(PlatformKeysTest, CancelledPinFailsTheSignatureCleanly) {
  TokenWorld& w = World();
  for (auto [cert, lib] : {std::pair{w.rsaCert.get(), ERR_LIB_RSA}, std::pair{w.ecCert.get(), ERR_LIB_EC}}) {
    ERR_clear_error();
    // The prompt is scripted with a single nullopt answer, so it reports a cancelled PIN the first
    // time it is asked.
    test::ScriptedPinPrompt cancel({std::nullopt});
    EvpPkeyPtr key(test::MakePlatformSignerKey(*w.keys, w.Find(cert), &cancel));
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(SignMessage(key.get(), "ballot").empty());
    // Cancelling must not lead to a second prompt.
    EXPECT_EQ(cancel.Calls(), 1);
    bool found = false;
    while (unsigned long e = ERR_get_error()) found = found || ERR_GET_LIB(e) == lib;
    EXPECT_TRUE(found);
  }
  // A cancelled login must leave no session open for either key type.
  EXPECT_EQ(w.keys->OpenSessionCount(), 0);
}

}  // namespace
}  // namespace kovrax
