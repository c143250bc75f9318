// Ballots signed by keys on a SoftHSM2 token through the platform methods, as the agent signs.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "Der.h"
#include "support/SubmissionTestUtil.h"
#include "base/SslOwners.h"
#include "platform/KeyStorage.h"
#include "platform/PlatformKeys.h"
#include "submission/SignedBallot.h"
#include "support/SoftHsmToken.h"

namespace kovrax::test {
namespace {

// Set as the token's PIN and given back by the scripted prompts.
constexpr const char* kPin = "2468";

// One token with the fixture signers' RSA and EC keys and certificates, made once per program.
struct Token {
  // Declared before keys, so it is destroyed after keys, because members are destroyed in reverse
  // order.
  std::unique_ptr<SoftHsmToken> token;
  std::unique_ptr<KeyStorage> keys;

  // Matches by DER equality against the token's personal certificates. With no match it records a
  // non-fatal failure and returns null, which the callers' ASSERT_NE then catches.
  CertContextPtr Find(X509* cert) const {
    Bytes der = ToDer(cert);
    for (const auto& c : keys->PersonalCertificates())
      if (c->Der == der) return c;
    ADD_FAILURE() << "certificate not on the token";
    return nullptr;
  }
};

// Built on the first call only. If the initializer throws, t stays uninitialized and the next call
// tries again.
Token& TheToken() {
  static std::unique_ptr<Token> t = [] {
    auto tok = std::make_unique<Token>();
    // The two token objects get ids "01" and "02" and must exist before KeyStorage loads the
    // module.
    tok->token = std::make_unique<SoftHsmToken>(
        "Ballot", kPin,
        std::vector<TokenObject>{MakeTokenObject("01", RsaSigner().key.get(), RsaSigner().cert.get()),
                                 MakeTokenObject("02", EcSigner().key.get(), EcSigner().cert.get())});
    std::string error;
    tok->keys = KeyStorage::Load(SoftHsmToken::ModulePath(), &error);
    if (!tok->keys) throw std::runtime_error("KeyStorage::Load: " + error);
    return tok;
  }();
  return *t;
}

// A token key goes back through the release of a signer key, its platform context first.
using SignerKeyPtr = EvpPkeyPtr;

// name gives the printed test name; signer is called inside the test body to reach the shared
// fixture signer.
struct KeyKind {
  const char* name;
  const Signer& (*signer)();
};
void PrintTo(const KeyKind& k, std::ostream* os) { *os << k.name; }

class PlatformSigningTest : public ::testing::TestWithParam<KeyKind> {
 protected:
  // Runs once, before any test of the suite makes a platform signer key.
  static void SetUpTestSuite() { RegisterPlatformMethods(); }
};

TEST_P(PlatformSigningTest, TokenSignedBallotVerifiesWithTheTool) {
  const Signer& signer = GetParam().signer();
  // A single scripted answer: the PIN.
  ScriptedPinPrompt pin({std::string(kPin)});
  SignerKeyPtr key(MakePlatformSignerKey(*TheToken().keys, TheToken().Find(signer.cert.get()), &pin));
  ASSERT_NE(key, nullptr);

  const std::string content = "glas=D&Kovra-Streznik=https%3A%2F%2Fvolitve.example%2F&Kovra-Profil=3016";
  submission::SignedBallot b = submission::SignContent(content, key.get(), signer.cert.get(), "3016");
  // One signing takes exactly one PIN prompt.
  EXPECT_EQ(pin.Calls(), 1);

  // The signature algorithm follows the key type, as for a software key.
  auto si = der::Read(b.der).Children().at(1).Children().at(0).Children().at(4).Children().at(0).Children();
  EXPECT_EQ(der::Oid(si.at(4).Children().at(0)),
            EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA ? "1.2.840.113549.1.1.1" : "1.2.840.10045.4.3.2");

  TempDir dir;
  WriteFile(dir / "ballot.der", b.der);
  WriteFile(dir / "ca.pem", ToPem(FixtureRoot().cert.get()));
  std::string out;
  // -binary keeps line endings untouched, so plain.txt can equal content byte for byte; a nonzero
  // exit prints the tool's output.
  ASSERT_EQ(RunCommand("openssl cms -verify -binary -inform DER -in " + dir / "ballot.der" + " -CAfile " +
                           dir / "ca.pem" + " -out " + dir / "plain.txt",
                       &out),
            0)
      << out;
  EXPECT_EQ(ReadFile(dir / "plain.txt"), content);

  // And the server's receipt for it passes the receipt check.
  KeyPtr serverKey = MakeEcKey();
  CertSpec spec;
  spec.cn = "Streznik";
  CertPtr serverCert = IssueCert(spec, serverKey.get(), FixtureRoot().cert.get(), FixtureRoot().key.get());
  CMS_SignerInfo* bsi = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(b.cms.get()), 0);
  kovrax::CmsPtr receipt(CMS_sign_receipt(bsi, serverCert.get(), serverKey.get(), nullptr, 0));
  ASSERT_NE(receipt, nullptr);
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), FixtureRoot().cert.get());
  EXPECT_EQ(CMS_verify_receipt(receipt.get(), b.cms.get(), nullptr, store.get(), 0), 1);
}

// The prompt answers nullopt, which means cancelled; the raise must carry these message and line
// numbers rather than those of the pulled-card case below.
TEST_P(PlatformSigningTest, CancelledPinFailsAsSigningFailure) {
  const Signer& signer = GetParam().signer();
  ScriptedPinPrompt pin({std::nullopt});
  SignerKeyPtr key(MakePlatformSignerKey(*TheToken().keys, TheToken().Find(signer.cert.get()), &pin));
  ASSERT_NE(key, nullptr);
  ExpectRaise([&] { submission::SignContent("a=1", key.get(), signer.cert.get(), "3016"); }, 1015, 1442);
  EXPECT_GE(pin.Calls(), 1);
  // Clears the OpenSSL errors the failed signing left behind, so they do not reach the next test.
  ERR_clear_error();
}

// A key whose card was pulled out since the login: its signatures fail and say so.
class PulledCardKey : public TokenKey {
 public:
  // Signing always fails and TokenGone always reports true, with no token behind the key.
  explicit PulledCardKey(TokenKeyType type) : type_(type) {}
  TokenKeyType Type() const override { return type_; }
  bool Sign(const unsigned char*, size_t, std::vector<unsigned char>&) override { return false; }
  bool TokenGone() const override { return true; }

 private:
  TokenKeyType type_;
};

TEST_P(PlatformSigningTest, CardPulledOutFailsAsTheCardGoneNotAsSigningFailure) {
  const Signer& signer = GetParam().signer();
  auto record = std::make_unique<PlatformKeyContext>();
  auto cert = std::make_shared<CertContext>();
  cert->Der = ToDer(signer.cert.get());
  // The label comes back as the argument of the raised message.
  cert->TokenLabel = "Kartica";
  record->Certificate = cert;
  // Both handles point at the same object, and OwnsKey marks the record as its owner.
  record->KeyHandle = record->AcquiredKey = new PulledCardKey(
      EVP_PKEY_base_id(X509_get0_pubkey(signer.cert.get())) == EVP_PKEY_RSA ? TokenKeyType::Rsa : TokenKeyType::Ec);
  record->OwnsKey = true;
  SignerKeyPtr key = BindTokenKey(signer.cert.get(), std::move(record));
  // Different message and line numbers from the cancelled-PIN case, with the token label as the
  // message's argument.
  ExpectRaise([&] { submission::SignContent("a=1", key.get(), signer.cert.get(), "3016"); }, 1082, 3155,
              {std::string("Kartica")});
  ERR_clear_error();
}

// The name lambda makes the generated test names end in Rsa and Ec.
INSTANTIATE_TEST_SUITE_P(Keys, PlatformSigningTest,
                         ::testing::Values(KeyKind{"Rsa", &RsaSigner}, KeyKind{"Ec", &EcSigner}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovrax::test
