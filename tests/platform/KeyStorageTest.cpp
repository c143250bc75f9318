/*
 * Exercises KeyStorage against PKCS#11 tokens prepared by the shared TokenWorld fixture: listing
 * personal certificates, acquiring a TokenKey for one, and signing with a PIN from a scripted
 * prompt or from KOVRAX_PKCS11_PIN. Signatures are checked on their own with OpenSSL against the
 * certificate's public key. TokenLoggedIn opens a separate session in the already loaded module,
 * so the login state is seen from outside KeyStorage. Several tests end by requiring
 * OpenSessionCount to be zero, so every TokenKey must be destroyed before that check. Tests that
 * could wait on a terminal, or whose proxy module finalises its modules on exit, run in forked
 * children and report through their exit status.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "TokenWorld.h"
#include "base/SslOwners.h"
#include "platform/CertStore.h"
#include "platform/KeyStorage.h"

namespace kovrax {
namespace {

using test::Bytes;
using test::TokenWorld;
using test::World;

// Sets KOVRAX_PKCS11_PIN for the object's lifetime, or removes it when pin is null. The destructor
// removes it in both cases, so a value from one loop pass does not reach the next pass or later
// tests. A value present before construction is not restored.
class PinEnv {
 public:
  explicit PinEnv(const char* pin) {
    if (pin)
      setenv("KOVRAX_PKCS11_PIN", pin, 1);
    else
      unsetenv("KOVRAX_PKCS11_PIN");
  }
  ~PinEnv() { unsetenv("KOVRAX_PKCS11_PIN"); }
};

// Verifies a raw signature from TokenKey::Sign with the certificate's public key.
bool VerifiesWithCert(X509* cert, const Bytes& digest, const Bytes& sig) {
  // The key is borrowed from the certificate (get0), so only the context is released, through
  // EvpPkeyCtxPtr.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // An RSA TokenKey signs the DigestInfo bytes raw with PKCS#1 v1.5 padding. With the signature
  // digest set to SHA-256, OpenSSL wraps the bare 32-byte digest in the same DigestInfo before
  // comparing.
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  }
  // r||s to DER for OpenSSL.
  ECDSA_SIG* es = ECDSA_SIG_new();
  // The raw EC signature is r followed by s, each half of the buffer: 64 bytes give two 32-byte
  // integers. OpenSSL verifies only the DER form, so the halves are re-encoded. ECDSA_SIG_set0
  // takes the two BIGNUMs, which are freed together with es.
  size_t half = sig.size() / 2;
  ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  // Given a pointer to null, i2d allocates the DER buffer itself, so it is released with
  // OPENSSL_free once verification is done.
  int len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  bool ok = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// The buffer is sized for SHA-256 beforehand, so the length EVP_Digest reports is not needed.
Bytes Sha256(const std::string& text) {
  Bytes d(32);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// DigestInfo for SHA-256, as OpenSSL builds it before private-encrypt.
Bytes DigestInfo(const Bytes& digest) {
  // Prepends a fixed 19-byte prefix, so a 32-byte SHA-256 digest becomes 51 bytes. This is the
  // input the RSA key signs in SignaturesVerifyWithTheCertificateKey.
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// Whether the token is logged in for the process, seen from a session of our own.
bool TokenLoggedIn(const std::string& label) {
  // RTLD_NOLOAD gives a handle only when the module is already mapped, so this shares KeyStorage's
  // module instance and its process-wide login state instead of loading a fresh copy. When the
  // module is not loaded the result is false, and dlclose only drops the extra reference.
  void* h = dlopen(test::SoftHsmToken::ModulePath(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  CK_FUNCTION_LIST_PTR f = nullptr;
  reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"))(&f);
  bool in = false;
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  // Only slots with a token present are listed, up to 16; n comes back as the number actually
  // filled in.
  f->C_GetSlotList(CK_TRUE, slots, &n);
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO ti;
    f->C_GetTokenInfo(slots[i], &ti);
    // Token labels are fixed-width and padded with spaces. A slot matches only when its label
    // starts with the wanted text and the rest is all spaces, so "Spare" does not match a longer
    // label that begins with it.
    std::string l(reinterpret_cast<char*>(ti.label), sizeof ti.label);
    if (l.substr(0, label.size()) != label || l.find_first_not_of(' ', label.size()) != std::string::npos) continue;
    CK_SESSION_HANDLE s;
    // A new read-only session reports CKS_RO_PUBLIC_SESSION unless the application is already
    // logged in to that token, in which case it reports a user state. This reveals the login
    // without touching KeyStorage's own sessions.
    f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    CK_SESSION_INFO si;
    f->C_GetSessionInfo(s, &si);
    in = si.state != CKS_RO_PUBLIC_SESSION;
    f->C_CloseSession(s);
  }
  dlclose(h);
  return in;
}

// Three ways to fail loading, each of which must give a non-empty reason: a path that does not
// exist, a real shared library that is not a PKCS#11 module, and an empty name.
TEST(KeyStorage, LoadOfMissingOrForeignModuleFailsWithReason) {
  for (const char* module : {"/nonexistent/pkcs11.so", "libz.so.1", ""}) {
    std::string error;
    EXPECT_EQ(KeyStorage::Load(module, &error), nullptr) << module;
    EXPECT_FALSE(error.empty()) << module;
  }
}

// The list is taken twice to show that order and identity stay the same across calls. Entries from
// "Gone" are removed first, because whether that token still exists depends on which tests have
// already run.
TEST(KeyStorage, PersonalCertificatesListKeyedCertificatesOnceInStableOrder) {
  TokenWorld& w = World();
  auto first = w.keys->PersonalCertificates();
  // "Gone" is deleted by another test of this program.
  first.erase(std::remove_if(first.begin(), first.end(), [](const auto& c) { return c->TokenLabel == "Gone"; }),
              first.end());
  ASSERT_EQ(first.size(), 3u);
  // Sorted by token label: the RSA certificate sits on both tokens and is listed once, from "Spare".
  EXPECT_EQ(first[0]->TokenLabel, "Spare");
  EXPECT_EQ(first[1]->TokenLabel, "Spare");
  EXPECT_EQ(first[2]->TokenLabel, "Voter");
  std::vector<Bytes> ders;
  for (const auto& c : first) ders.push_back(c->Der);
  EXPECT_EQ(std::count(ders.begin(), ders.end(), test::ToDer(w.rsaCert.get())), 1);
  EXPECT_EQ(std::count(ders.begin(), ders.end(), test::ToDer(w.ca.cert.get())), 0);  // no key with it
  EXPECT_EQ(std::count(ders.begin(), ders.end(), test::ToDer(w.ecCert.get())), 1);
  EXPECT_EQ(std::count(ders.begin(), ders.end(), test::ToDer(w.spareCert.get())), 1);
  for (const auto& c : first) {
    EXPECT_FALSE(c->TokenId.empty());
    EXPECT_FALSE(c->KeyId.empty());
  }

  auto again = w.keys->PersonalCertificates();
  again.erase(std::remove_if(again.begin(), again.end(), [](const auto& c) { return c->TokenLabel == "Gone"; }),
              again.end());
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i]->Der, first[i]->Der);
    EXPECT_EQ(again[i]->TokenId, first[i]->TokenId);
  }

  // The personal store is the same list.
  TSettings settings = TSettings::Defaults();
  // The "my" system store must enumerate as many certificates as PersonalCertificates and refuse
  // to add the CA certificate, which has no key. Neither step may leave a session open.
  auto my = OpenSystemStore(settings, w.keys.get(), "my", StoreLocation::CurrentUser);
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(my->Enumerate().size(), w.keys->PersonalCertificates().size());
  EXPECT_EQ(my->AddNew(test::ToDer(w.ca.cert.get())), AddResult::Failed);
  EXPECT_EQ(w.keys->OpenSessionCount(), 0);
}

// Each copy of a valid context breaks one link: noKey carries the CA certificate under key id
// 0x03, otherToken names a token id that does not exist, and offToken has no token id at all.
// Acquisition must fail for each without a prompt and without opening a session.
TEST(KeyStorage, AcquireFailsForCertificatesWithoutKeyOrToken) {
  TokenWorld& w = World();
  CertContextPtr ec = w.Find(w.ecCert.get());
  ASSERT_NE(ec, nullptr);

  CertContext noKey = *ec;
  noKey.Der = test::ToDer(w.ca.cert.get());
  noKey.KeyId = {0x03};
  CertContext otherToken = *ec;
  otherToken.TokenId += "-gone";
  CertContext offToken = *ec;
  offToken.TokenId.clear();
  for (const CertContext* c : {&noKey, &otherToken, &offToken})
    EXPECT_EQ(w.keys->AcquirePrivateKey(*c, nullptr), nullptr);
  EXPECT_EQ(w.keys->OpenSessionCount(), 0);
}

TEST(KeyStorage, SignaturesVerifyWithTheCertificateKey) {
  TokenWorld& w = World();
  // One scripted answer serves both keys on the same token. The later check of the call count
  // shows that only the first key's signature asks for it.
  test::ScriptedPinPrompt pin({std::string(TokenWorld::kSparePin)});
  {
    std::vector<std::unique_ptr<TokenKey>> held;  // both alive: the second rides on the first login
    for (X509* cert : {w.rsaCert.get(), w.spareCert.get()}) {
      CertContextPtr ctx = w.Find(cert);
      ASSERT_EQ(ctx->TokenLabel, "Spare");
      auto key = w.keys->AcquirePrivateKey(*ctx, &pin);
      ASSERT_NE(key, nullptr);
      bool rsa = key->Type() == TokenKeyType::Rsa;
      for (const char* text : {"ballot", "another ballot"}) {
        Bytes digest = Sha256(text);
        Bytes sig;
        // RSA keys sign DigestInfo plus digest, 19 + 32 = 51 bytes, and return 256 bytes. EC keys
        // sign the bare 32-byte digest and return r and s together in 64 bytes.
        ASSERT_TRUE(key->Sign(rsa ? DigestInfo(digest).data() : digest.data(), rsa ? 51 : 32, sig));
        EXPECT_EQ(sig.size(), rsa ? 256u : 64u);
        EXPECT_TRUE(VerifiesWithCert(cert, digest, sig)) << text;
      }
      held.push_back(std::move(key));
    }
    EXPECT_EQ(pin.Calls(), 1);
    EXPECT_EQ(pin.LastToken(), "Spare");
    // This is checked from an independent session while both keys are still held; they are
    // destroyed when the block ends.
    EXPECT_TRUE(TokenLoggedIn("Spare"));
  }
  EXPECT_EQ(w.keys->OpenSessionCount(), 0);
  EXPECT_FALSE(TokenLoggedIn("Spare"));  // the last session closed logs the token out
}

TEST(KeyStorage, WrongOrCancelledPinFailsTheSignatureAfterBoundedAttempts) {
  TokenWorld& w = World();
  CertContextPtr spare = w.Find(w.spareCert.get());
  Bytes digest = Sha256("x");
  // calls is how often the prompt is asked. "always wrong" scripts a single answer yet expects
  // three calls, so the bound on attempts ends it. A cancel (nullopt) stops at the first call.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> answers;
    bool signs;
    int calls;
  };
  const std::vector<Case> cases = {
      {"always wrong", {std::string("0000")}, false, 3},
      {"cancelled", {std::nullopt}, false, 1},
      {"wrong then cancelled", {std::string("0000"), std::nullopt}, false, 2},
      {"wrong then right", {std::string("0000"), std::string(TokenWorld::kSparePin)}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedPinPrompt pin(c.answers);
    auto key = w.keys->AcquirePrivateKey(*spare, &pin);
    ASSERT_NE(key, nullptr);
    Bytes sig;
    // A failed signature must leave sig empty, so callers can rely on the size as well as on the
    // result.
    EXPECT_EQ(key->Sign(digest.data(), digest.size(), sig), c.signs);
    EXPECT_EQ(sig.empty(), !c.signs);
    EXPECT_EQ(pin.Calls(), c.calls);
    // Retries() tells, for each call, whether it followed a wrong PIN: the first ask never does,
    // and the second ask here always does.
    EXPECT_FALSE(pin.Retries().front());
    if (pin.Calls() > 1) {
      EXPECT_TRUE(pin.Retries()[1]);
    }
    EXPECT_EQ(pin.LastCertName(), "Spare Holder");
  }
  EXPECT_EQ(w.keys->OpenSessionCount(), 0);
  // Failed logins must not leave entries on OpenSSL's error queue for this thread.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(KeyStorage, HeadlessPinComesFromTheEnvironmentAndIsTriedOnce) {
  TokenWorld& w = World();
  CertContextPtr ec = w.Find(w.ecCert.get());
  Bytes digest = Sha256("y");
  // A new PinEnv is built on each pass, so each acquired key sees only its own value: 9999 must
  // fail once, and the fixture's PIN must sign.
  for (auto [pin, signs] : {std::pair{"9999", false}, std::pair{TokenWorld::kPin, true}}) {
    PinEnv env(pin);
    auto key = w.keys->AcquirePrivateKey(*ec, nullptr);
    ASSERT_NE(key, nullptr);
    Bytes sig;
    EXPECT_EQ(key->Sign(digest.data(), digest.size(), sig), signs) << pin;
  }
}

// Without a prompt, an environment PIN or a terminal, signing fails at once. The child leaves
// its controlling terminal so that the test cannot wait for one.
TEST(KeyStorage, HeadlessWithoutTerminalFailsWithoutWaiting) {
  TokenWorld& w = World();
  CertContextPtr ec = w.Find(w.ecCert.get());
  PinEnv env(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // alarm(20) ends the child with SIGALRM if it still waits for a PIN. The parent then sees an
    // abnormal exit instead of hanging.
    setsid();
    alarm(20);
    auto key = w.keys->AcquirePrivateKey(*ec, nullptr);
    Bytes digest = Sha256("z"), sig;
    // _exit skips gtest's handlers and static destructors in the forked copy. Status 0 only if the
    // key was acquired, signing failed, and no signature bytes were left.
    _exit(key && !key->Sign(digest.data(), digest.size(), sig) && sig.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The token is deleted while a key on it is held. Signing then fails and the key reports
// TokenGone, a new acquisition for the same certificate fails, and releasing the key must still
// close its session.
TEST(KeyStorage, KeyOfATokenThatWentAwayFailsToSign) {
  TokenWorld& w = World();
  CertContextPtr gone = w.Find(w.goneCert.get());
  ASSERT_NE(gone, nullptr);
  test::ScriptedPinPrompt pin({std::string(TokenWorld::kPin)});
  auto tokenKey = w.keys->AcquirePrivateKey(*gone, &pin);
  ASSERT_NE(tokenKey, nullptr);
  w.token->DeleteToken("Gone");
  Bytes digest = Sha256("gone"), sig;
  EXPECT_FALSE(tokenKey->Sign(digest.data(), digest.size(), sig));
  EXPECT_TRUE(sig.empty());
  EXPECT_TRUE(tokenKey->TokenGone());
  EXPECT_EQ(w.keys->AcquirePrivateKey(*gone, &pin), nullptr);
  tokenKey.reset();
  EXPECT_EQ(w.keys->OpenSessionCount(), 0);
}

// What a failed signature tells of the token, after a login, as modules answer a card pulled out
// (or failing) in the middle of it; with the card back the same key signs again.
TEST(KeyStorage, FailedSignatureTellsWhetherTheTokenIsGone) {
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string control;  // the shim's, from after the login
    bool gone;
  };
  // Builds the shim control line that makes its sign call return rv, written in hex without a
  // prefix.
  auto fails = [](CK_RV rv) {
    char b[32];
    std::snprintf(b, sizeof b, "sign_fails=%lx\n", static_cast<unsigned long>(rv));
    return std::string(b);
  };
  const std::string pin = TokenWorld::kPin;
  const std::vector<Case> cases = {
      {"removed mid-signature", pin, fails(CKR_DEVICE_REMOVED), true},
      {"not present mid-signature", pin, fails(CKR_TOKEN_NOT_PRESENT), true},
      {"session gone with the card", pin, fails(CKR_SESSION_HANDLE_INVALID), true},
      {"pulled before the signature", pin, "hidden=1\n", true},
      {"device error, card still in", pin, fails(CKR_DEVICE_ERROR), false},
      {"general failure, card still in", pin, fails(CKR_FUNCTION_FAILED), false},
      {"no PIN given", std::nullopt, "", false},
  };
  TokenWorld& w = World();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh shim-backed storage with empty control, so a failure injected in one
    // case cannot carry over to the next.
    test::ShimStorage shim("");
    test::ScriptedPinPrompt prompt({c.pin});
    auto key = shim.keys->AcquirePrivateKey(*shim.Find(w.ecCert.get()), &prompt);
    ASSERT_NE(key, nullptr);
    // The login happens before the failure is injected, so the failure hits the signature and not
    // the login. With no PIN the login reports PinNotGiven, and the signature fails without the
    // token counting as gone.
    ASSERT_EQ(key->LogIn(), c.pin ? TokenLogin::Ready : TokenLogin::PinNotGiven);
    shim.Control(c.control);
    Bytes digest = Sha256(c.name), sig;
    EXPECT_FALSE(key->Sign(digest.data(), digest.size(), sig));
    EXPECT_EQ(key->TokenGone(), c.gone);
    if (!c.pin) continue;
    // Clearing control puts the card back: the same key object must sign again, drop its TokenGone
    // state, and produce a signature that verifies.
    shim.Control("");
    EXPECT_TRUE(key->Sign(digest.data(), digest.size(), sig));
    EXPECT_FALSE(key->TokenGone());
    EXPECT_TRUE(VerifiesWithCert(w.ecCert.get(), digest, sig));
  }
}

}  // namespace
}  // namespace kovrax

namespace kovrax {
namespace {

// The default module is p11-kit's proxy, which finds SoftHSM2 through its registration. It runs
// in a child of its own: the proxy finalises the modules it loaded when it goes.
TEST(KeyStorage, DefaultProxyModuleShowsTheTokenCertificates) {
  // Fails early with a hint when SoftHSM2's p11-kit registration file is missing, since the proxy
  // would then find no token.
  ASSERT_EQ(access("/usr/share/p11-kit/modules/softhsm2.module", R_OK), 0)
      << "SoftHSM2 is not registered with p11-kit (Debian package softhsm2-common, installed with softhsm2)";
  TokenWorld& w = World();
  Bytes ec = test::ToDer(w.ecCert.get());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // Exit status 2 means the proxy did not load, 3 means the EC certificate was not listed exactly
  // once, and 0 means success. The parent gives each its own message.
  if (child == 0) {
    alarm(20);
    std::string error;
    auto proxy = KeyStorage::Load(TSettings::Defaults().Pkcs11Module, &error);
    if (!proxy) _exit(2);
    int seen = 0;
    for (const auto& c : proxy->PersonalCertificates()) seen += c->Der == ec;
    _exit(seen == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 2) << "p11-kit-proxy.so did not load (Debian package p11-kit-modules)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the token's certificate was not seen through the proxy";
}

}  // namespace
}  // namespace kovrax
