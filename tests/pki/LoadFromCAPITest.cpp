#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "base/KovraException.h"
#include "base/Messages.h"
#include "base/SslOwners.h"
#include "base/VoterCancel.h"
#include "pki/Kind.h"
#include "pki/PkiWorld.h"
#include "pki/SignerChoice.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/PlatformKeys.h"
#include "support/SoftHsmToken.h"

namespace kovrax::pki {
namespace {

using test::PkiWorld;
using test::SiteHarness;
const PkiWorld& W() { return PkiWorld::Get(); }
constexpr const char* kPin = "4321";

std::string Cn(X509* c) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
  return buf;
}

// The voter's token: every fixture end-entity certificate with its key.
class Token {
 public:
  static Token& Get() {
    static Token* t = new Token;
    return *t;
  }
  KeyStorage& Keys() { return *keys_; }

 private:
  Token() {
    const PkiWorld& w = W();
    token_ = std::make_unique<test::SoftHsmToken>(
        "Volivec", kPin,
        std::vector<test::TokenObject>{test::MakeTokenObject("01", w.leafKey.get(), w.voter.get()),
                                       test::MakeTokenObject("02", w.ecKey.get(), w.ecVoter.get()),
                                       test::MakeTokenObject("03", w.leafKey.get(), w.eidVoter.get()),
                                       test::MakeTokenObject("04", w.leafKey.get(), w.expiredVoter.get()),
                                       test::MakeTokenObject("05", w.leafKey.get(), w.melsaVoter.get())});
    std::string error;
    keys_ = KeyStorage::Load(test::SoftHsmToken::ModulePath(), &error);
    if (!keys_) throw std::runtime_error("key storage: " + error);
    RegisterPlatformMethods();
  }
  std::unique_ptr<test::SoftHsmToken> token_;
  std::unique_ptr<KeyStorage> keys_;
};

// The token's certificates, but no key can be had for any of them.
class KeylessStorage : public KeyStorage {
 public:
  explicit KeylessStorage(KeyStorage& real) : real_(real) {}
  std::vector<CertContextPtr> PersonalCertificates() override { return real_.PersonalCertificates(); }
  std::unique_ptr<TokenKey> AcquirePrivateKey(const CertContext&, IPinPrompt*) override { return nullptr; }

 private:
  KeyStorage& real_;
};

// The token's certificates, and keys whose login ends as the card says.
class LoginStorage : public KeyStorage {
 public:
  LoginStorage(KeyStorage& real, TokenLogin result) : real_(real), result_(result) {}
  std::vector<CertContextPtr> PersonalCertificates() override { return real_.PersonalCertificates(); }
  std::unique_ptr<TokenKey> AcquirePrivateKey(const CertContext&, IPinPrompt*) override {
    class Key : public TokenKey {
     public:
      explicit Key(TokenLogin result) : result_(result) {}
      TokenKeyType Type() const override { return TokenKeyType::Rsa; }
      bool Sign(const unsigned char*, size_t, std::vector<unsigned char>&) override { return false; }
      TokenLogin LogIn() override { return result_; }

     private:
      TokenLogin result_;
    };
    return std::make_unique<Key>(result_);
  }

 private:
  KeyStorage& real_;
  TokenLogin result_;
};

class ScriptedChooser : public ICertChooser {
 public:
  // Picks the candidate with this common name; -1 (cancel) when empty or absent, or a fixed index.
  std::string pick;
  int fixed = -2;
  int calls = 0;
  std::vector<std::string> shown;
  TBallotAsker asker;

  int ChooseFor(const std::vector<X509*>& candidates, const TBallotAsker& who) override {
    asker = who;
    return Choose(candidates);
  }

  int Choose(const std::vector<X509*>& candidates) override {
    ++calls;
    shown.clear();
    for (X509* c : candidates) shown.push_back(Cn(c));
    std::sort(shown.begin(), shown.end());
    if (fixed != -2) return fixed;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (Cn(candidates[i]) == pick) return static_cast<int>(i);
    return -1;
  }
};

// "CA" parameters that narrow the choice to one issuing authority and keep its root, without
// which the chosen certificate could not be verified.
std::string EidOnly() { return W().Prefix(kSiTrustRoot) + "," + W().Prefix(kSiTrustEidPodpis); }
std::string SigenOnly() { return W().Prefix(kSiTrustRoot) + "," + W().Prefix(kSigenCaG2); }

// A worker's site with every authority in the user's stores, the voter's token, a PIN and a chooser.
struct Scene {
  explicit Scene(StoreLocation authorities = StoreLocation::CurrentUser) : pin({std::string(kPin)}) {
    h.AddAllAuthorities(authorities);
    h.services.Keys = &Token::Get().Keys();
    h.services.Pin = &pin;
    h.services.Chooser = &chooser;
  }
  SiteHarness h;
  test::ScriptedPinPrompt pin;
  ScriptedChooser chooser;
};

class LoadFromCAPITest : public ::testing::Test {
 protected:
  Signer Choose() { return ChooseSigner(s.h.Site()); }

  // The key signs with the token and the certificate's public key verifies it.
  static void ExpectSigns(EVP_PKEY* key, X509* cert) {
    const std::string data = "glasovnica";
    std::vector<unsigned char> sig(1024);
    size_t len = sig.size();
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    ASSERT_EQ(
        EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
        1);
    EvpPkeyPtr pub(X509_get_pubkey(cert));
    md.reset(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub.get()), 1);
    EXPECT_EQ(
        EVP_DigestVerify(md.get(), sig.data(), len, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
        1);
  }

  Scene s;
  SiteHarness& h = s.h;
  test::ScriptedPinPrompt& pin = s.pin;
  ScriptedChooser& chooser = s.chooser;
};

TEST_F(LoadFromCAPITest, UppercaseThumbprintSelectsWithoutFilterOrChooser) {
  h.params["CertHash"] = test::Sha1Hex(W().voter.get(), true);  // the filter would leave four
  Signer o = Choose();
  EXPECT_EQ(X509_cmp(o.Cert.get(), W().voter.get()), 0);
  EXPECT_EQ(chooser.calls, 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(o.Key.get()), EVP_PKEY_RSA);
  ExpectSigns(o.Key.get(), o.Cert.get());
  EXPECT_EQ(pin.Calls(), 1);
}

TEST_F(LoadFromCAPITest, CertHashSettingIsTheDefaultAndEcKeysSign) {
  h.settings.CertHash = test::Sha1Hex(W().ecVoter.get(), true);
  Signer o = Choose();
  EXPECT_EQ(X509_cmp(o.Cert.get(), W().ecVoter.get()), 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(o.Key.get()), EVP_PKEY_EC);
  ExpectSigns(o.Key.get(), o.Cert.get());
}

TEST_F(LoadFromCAPITest, LowercaseThumbprintFallsBackToTheFilter) {
  h.params["CertHash"] = test::Sha1Hex(W().voter.get(), false);
  h.params["CA"] = EidOnly();
  Signer o = Choose();
  EXPECT_EQ(X509_cmp(o.Cert.get(), W().eidVoter.get()), 0);
  EXPECT_EQ(chooser.calls, 0);
}

TEST_F(LoadFromCAPITest, SeveralCandidatesGoToTheChooser) {
  h.params["CA"] = SigenOnly();
  chooser.pick = "Marko Horvat";
  s.h.Site().Asker = {"https://volitve.test", "streznik.test:8443"};
  Signer o = Choose();
  EXPECT_EQ(chooser.calls, 1);
  // The voter sees who asks.
  EXPECT_EQ(chooser.asker.PageOrigin, "https://volitve.test");
  EXPECT_EQ(chooser.asker.ServerHost, "streznik.test:8443");
  EXPECT_EQ(chooser.shown, (std::vector<std::string>{"Janez Novak", "Marko Horvat", "Stari Novak"}));
  EXPECT_EQ(X509_cmp(o.Cert.get(), W().ecVoter.get()), 0);
  ExpectSigns(o.Key.get(), o.Cert.get());
}

// Authorities installed for the whole machine, none in the user's folders, serve the issuer
// filter as the user's own do: one candidate is taken without the chooser, several go to it.
TEST(LoadFromCAPIMachineAuthorities, FilterFindsIssuersInTheMachinesStores) {
  struct Case {
    const char* name;
    std::string ca;
    int chooserCalls;
    std::vector<std::string> shown;
    X509* chosen;
  };
  const std::vector<Case> cases = {
      {"one candidate", EidOnly(), 0, {}, W().eidVoter.get()},
      {"several candidates", SigenOnly(), 1, {"Janez Novak", "Marko Horvat", "Stari Novak"}, W().ecVoter.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(StoreLocation::LocalMachine);
    s.h.params["CA"] = c.ca;
    s.chooser.pick = "Marko Horvat";
    Signer o = ChooseSigner(s.h.Site());
    EXPECT_EQ(s.chooser.calls, c.chooserCalls);
    EXPECT_EQ(s.chooser.shown, c.shown);
    EXPECT_EQ(X509_cmp(o.Cert.get(), c.chosen), 0);
    EXPECT_TRUE(s.h.notice.texts.empty());  // nothing was missing, nothing installed
    EXPECT_TRUE(s.h.Contents("Root", StoreLocation::CurrentUser).empty());
    EXPECT_TRUE(s.h.Contents("CA", StoreLocation::CurrentUser).empty());
  }
}

TEST_F(LoadFromCAPITest, DefaultListOffersEveryUserIssuersCertificate) {
  chooser.pick = "Janez Novak";
  Signer o = Choose();
  EXPECT_EQ(chooser.shown, (std::vector<std::string>{"Eva Novak", "Janez Novak", "Marko Horvat", "Stari Novak"}));
}

TEST_F(LoadFromCAPITest, EmptyIssuerListOffersEverythingThroughTheChooser) {
  h.settings.IssuerHashes.clear();
  chooser.pick = "Eva Novak";
  Signer o = Choose();
  EXPECT_EQ(chooser.shown,
            (std::vector<std::string>{"Ana Kranjc", "Eva Novak", "Janez Novak", "Marko Horvat", "Stari Novak"}));
}

// The key carries the record of the chosen certificate and its token key, and freeing the key
// alone closes the token's session.
TEST_F(LoadFromCAPITest, KeyCarriesTheRecordAndItsFreeReleasesTheToken) {
  h.params["CA"] = EidOnly();
  Signer o = Choose();
  const PlatformKeyContext* record = RecordOf(o.Key.get());
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->Certificate, nullptr);
  EXPECT_EQ(record->Certificate->Der, test::ToDer(W().eidVoter.get()));
  EXPECT_EQ(record->KeySpec, CERT_NCRYPT_KEY_SPEC);
  EXPECT_TRUE(record->OwnsKey);
  EXPECT_NE(record->KeyHandle, nullptr);
  EXPECT_EQ(record->KeyHandle, record->AcquiredKey);
  ExpectSigns(o.Key.get(), o.Cert.get());
  EXPECT_GT(Token::Get().Keys().OpenSessionCount(), 0);
  o.Key.reset();
  EXPECT_EQ(Token::Get().Keys().OpenSessionCount(), 0);
}

// Each failure raises at its own site; LoadFromCAPI turns every one into false with both
// outputs null.
TEST(LoadFromCAPIFailures, RaiseAtTheirSitesAndLoadFromCAPIAnswersFalse) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> arrange;
    Msg message;
    int line;
    const char* function;
    int chooserCalls;
    std::size_t shown;         // candidates the chooser offered
    bool voterSaidNo = false;  // the failure is the voter's cancel, which the log tells as a note
  };
  constexpr const char* kFn = "TActiveXThread::LoadFromCAPI";
  const std::vector<Case> cases = {
      {"cancelled chooser", [](Scene& s) { s.h.params["CA"] = SigenOnly(); }, MsgCertChoiceFailed, 1961, kFn, 1, 3,
       true},
      {"no candidate shows an empty chooser",
       [](Scene& s) { s.h.settings.IssuerHashes = std::string(1, kKindUser) + W().Prefix(kSiTrustRoot); },
       MsgCertChoiceFailed, 1961, kFn, 1, 0, true},
      {"chooser answer out of range",
       [](Scene& s) {
         s.h.params["CA"] = SigenOnly();
         s.chooser.fixed = 3;
       },
       MsgCertChoiceFailed, 1961, kFn, 1, 3},
      {"expired certificate",
       [](Scene& s) {
         s.h.params["CA"] = SigenOnly();
         s.chooser.pick = "Stari Novak";
       },
       MsgUserCertInvalid, 1970, kFn, 1, 3},
      {"no token key",
       [](Scene& s) {
         static KeylessStorage keyless(Token::Get().Keys());
         s.h.services.Keys = &keyless;
         s.h.params["CA"] = EidOnly();
       },
       MsgPrivateKeyAccess, 1978, kFn, 0, 0},
      {"no key storage", [](Scene& s) { s.h.services.Keys = nullptr; }, MsgUserStoreAccess, 1920, kFn, 0, 0},
      // The parameter narrows the trust store as well: the issuing authority alone anchors no chain.
      {"CA parameter without the root", [](Scene& s) { s.h.params["CA"] = W().Prefix(kSiTrustEidPodpis); },
       MsgUserCertInvalid, 1970, kFn, 0, 0},
      {"CA parameter permitting nothing", [](Scene& s) { s.h.params["CA"] = "00000000"; }, MsgNoIssuerAllowed, 1962,
       "GetIssuerFPs", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.arrange(s);
    ClearVoterCancelled();
    try {
      ChooseSigner(s.h.Site());
      ADD_FAILURE() << "no raise";
    } catch (const KovraException& e) {
      EXPECT_EQ(e.Message(), LoadStr(c.message));
      EXPECT_EQ(e.Line, c.line);
      EXPECT_EQ(e.FunctionName, c.function);
    }
    EXPECT_EQ(VoterCancelled(), c.voterSaidNo);
    EXPECT_EQ(s.chooser.calls, c.chooserCalls);
    EXPECT_EQ(s.chooser.shown.size(), c.shown);

    // Outputs that held something before: cleared, not freed (they stay their owner's).
    EvpPkeyPtr staleKey(EVP_PKEY_new());
    X509Ptr staleCert(X509_new());
    EVP_PKEY* key = staleKey.get();
    X509* cert = staleCert.get();
    EXPECT_FALSE(LoadFromCAPI(s.h.Site(), key, cert));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(Token::Get().Keys().OpenSessionCount(), 0);
  }
}

// A voter who pressed the button before the card was in: the chooser opens with nothing, the
// card comes (seen through the module's slot events, or by looking at the slots), the filter runs
// again and the chooser offers what it found. Cancelled, it stays 1013 (1028 to the voter).
TEST_F(LoadFromCAPITest, LateCard_ChooserWaitsForTheCardAndOffersItsCertificates) {
  class WaitingChooser : public ICertChooser {
   public:
    explicit WaitingChooser(std::function<void()> insert) : insert_(std::move(insert)) {}
    int Choose(const std::vector<X509*>&) override {
      ADD_FAILURE() << "the chooser was not asked to wait";
      return -1;
    }
    int ChooseWaiting(const std::vector<X509*>& candidates, ICandidateSource& more) override {
      openedEmpty = candidates.empty();
      early = more.WaitForTokens(std::chrono::milliseconds(50));  // no card yet
      insert_();
      for (int i = 0; i < 100 && !more.WaitForTokens(std::chrono::milliseconds(100)); ++i) {
      }
      for (X509* c : more.Candidates()) shown.push_back(Cn(c));
      if (cancel) return -1;
      for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i] == "Eva Novak") return static_cast<int>(i);
      return -1;
    }
    bool openedEmpty = false, early = true, cancel = false;
    std::vector<std::string> shown;

   private:
    std::function<void()> insert_;
  };
  struct Case {
    const char* name;
    bool events;
    bool cancel;
  };
  for (const Case& c :
       {Case{"slot events", true, false}, Case{"looking at the slots", false, false}, Case{"cancelled", true, true}}) {
    SCOPED_TRACE(c.name);
    Token::Get();  // the voter's token exists, but the module shows no card yet
    test::TempDir dir("kovrax-late-card");
    const std::string control = dir / "control";
    const std::string events = c.events ? "events=1\n" : "";
    test::WriteFile(control, "hidden=1\n" + events);
    setenv("KOVRAX_SHIM_CONTROL", control.c_str(), 1);
    std::string error;
    std::unique_ptr<KeyStorage> reader = KeyStorage::Load(KOVRAX_PKCS11_SHIM, &error);
    ASSERT_NE(reader, nullptr) << error;
    Scene scene;
    scene.h.services.Keys = reader.get();
    scene.h.params["CA"] = EidOnly();
    WaitingChooser chooser([&] { test::WriteFile(control, events); });
    chooser.cancel = c.cancel;
    scene.h.services.Chooser = &chooser;
    if (c.cancel) {
      EVP_PKEY* key = nullptr;
      X509* cert = nullptr;
      EXPECT_FALSE(LoadFromCAPI(scene.h.Site(), key, cert));
    } else {
      Signer o = ChooseSigner(scene.h.Site());
      EXPECT_EQ(X509_cmp(o.Cert.get(), W().eidVoter.get()), 0);
      ExpectSigns(o.Key.get(), o.Cert.get());
    }
    EXPECT_TRUE(chooser.openedEmpty);
    EXPECT_FALSE(chooser.early);
    EXPECT_EQ(chooser.shown, std::vector<std::string>{"Eva Novak"});
    reader.reset();
    unsetenv("KOVRAX_SHIM_CONTROL");
  }
}

TEST_F(LoadFromCAPITest, LoadFromCAPIHandsOverKeyAndCertificate) {
  h.params["CertHash"] = test::Sha1Hex(W().ecVoter.get(), true);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ASSERT_TRUE(LoadFromCAPI(h.Site(), key, cert));
  EvpPkeyPtr ownedKey(key);
  X509Ptr ownedCert(cert);
  EXPECT_EQ(X509_cmp(cert, W().ecVoter.get()), 0);
  ExpectSigns(key, cert);
}

// A voter of the ballot service's own authority counts without that authority in the stores, but
// only when the user list names it.
TEST_F(LoadFromCAPITest, MelsaVoterCountsOnlyWhenTheListNamesMelsa) {
  SiteHarness bare;
  bare.services.Keys = h.services.Keys;
  bare.services.Pin = h.services.Pin;
  bare.services.Chooser = h.services.Chooser;
  for (std::size_t i : {kSiTrustRoot, kSiTrustEidPodpis, kSigenCaG2})
    bare.Add(W().table.Slots[i].StoreName, StoreLocation::CurrentUser, W().SlotCert(i));

  chooser.pick = "Janez Novak";
  {
    Signer o = ChooseSigner(bare.Site());
    EXPECT_EQ(std::count(chooser.shown.begin(), chooser.shown.end(), "Ana Kranjc"), 0);
  }
  bare.settings.IssuerHashes += "," + std::string(1, kKindUser) + W().Prefix(kMelsaCaG2);
  bare.params["CA"] = W().Prefix(kMelsaCaG2);
  chooser.calls = 0;
  Signer o = ChooseSigner(bare.Site());
  EXPECT_EQ(chooser.calls, 0);
  EXPECT_EQ(X509_cmp(o.Cert.get(), W().melsaVoter.get()), 0);
  EXPECT_EQ(bare.notice.texts, std::vector<std::string>{InstallNotice(W().table.Slots[kMelsaCaG2])});
}

// What the card says of the login before anything is signed reaches the worker as its own error
// (LoadFromCAPI lets it through); a login that failed otherwise stays the general failure.
TEST_F(LoadFromCAPITest, LoginRefusalsAreTheirOwnErrors) {
  h.params["CertHash"] = test::Sha1Hex(W().voter.get(), true);
  std::string label;
  for (const auto& c : Token::Get().Keys().PersonalCertificates())
    if (c->Der == test::ToDer(W().voter.get())) label = c->TokenLabel;
  ASSERT_FALSE(label.empty());
  const struct {
    TokenLogin result;
    std::string message;
    int line;
    bool passesThrough;
  } cases[] = {
      {TokenLogin::PinLocked, FmtLoadStr(MsgPinLocked, {label}), 3150, true},
      {TokenLogin::PinNotAccepted, FmtLoadStr(MsgPinNotAccepted, {label}), 3151, true},
      {TokenLogin::TokenGone, FmtLoadStr(MsgTokenGone, {label}), 3153, true},
      {TokenLogin::Failed, LoadStr(MsgPrivateKeyAccess), 3154, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LoginStorage storage(Token::Get().Keys(), c.result);
    h.services.Keys = &storage;
    try {
      Choose();
      ADD_FAILURE() << "no raise";
    } catch (const KovraException& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Line, c.line);
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (c.passesThrough) {
      EXPECT_THROW(LoadFromCAPI(h.Site(), key, cert), KovraException);
    } else {
      EXPECT_FALSE(LoadFromCAPI(h.Site(), key, cert));
    }
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, nullptr);
  }
  // No PIN from the voter is no refusal of the card: the key is bound and its signature fails later.
  LoginStorage declined(Token::Get().Keys(), TokenLogin::PinNotGiven);
  h.services.Keys = &declined;
  EXPECT_NO_THROW(Choose());
}

}  // namespace
}  // namespace kovrax::pki

namespace kovrax::pki {
namespace {

// The ballot's PIN prompt names who asks, and asks nobody once the ballot is no longer wanted.
TEST(NamedPinPrompt, NamesWhoAsksAndAsksNobodyForAnAbandonedBallot) {
  class Recording : public IPinPrompt {
   public:
    std::optional<std::string> AskPinFor(const PinRequest& request) override {
      asked.push_back(request);
      return std::string("1234");
    }
    std::vector<PinRequest> asked;
  };
  struct Case {
    bool wanted;
    std::optional<std::string> answer;
  } cases[] = {{true, "1234"}, {false, std::nullopt}};
  for (const Case& c : cases) {
    Recording inner;
    NamedPinPrompt prompt(&inner, {"https://volitve.test", "streznik.test"}, [&] { return c.wanted; });
    PinRequest request;
    request.TokenLabel = "Kartica";
    request.Retry = true;
    EXPECT_EQ(prompt.AskPinFor(request), c.answer);
    EXPECT_EQ(prompt.AskPin("Kartica", "Janez", false), c.answer);
    ASSERT_EQ(inner.asked.size(), c.wanted ? 2u : 0u);
    for (const PinRequest& asked : inner.asked) {
      EXPECT_EQ(asked.Asker.PageOrigin, "https://volitve.test");
      EXPECT_EQ(asked.Asker.ServerHost, "streznik.test");
      EXPECT_EQ(asked.TokenLabel, "Kartica");
    }
    if (c.wanted) {
      EXPECT_TRUE(inner.asked[0].Retry);
    }
  }
}

}  // namespace
}  // namespace kovrax::pki
