// What the key storage keeps of the tokens between ballots: it reads a token once, sees cards
// that come, go, move or are swapped between two looks (with the module's slot events and
// without), and never keeps a session, so that no ballot signs on another ballot's login.
// Token reads are counted through the tests' PKCS#11 module, whose readers hold the world's
// tokens as its control file says (view=).
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>

#include "TokenWorld.h"
#include "platform/pkcs11/KeyStorage.h"

namespace kovrax {
namespace {

using test::Bytes;
using test::ShimStorage;
using test::TokenWorld;
using test::World;

// The token labels of "MY", in its order.
std::vector<std::string> Labels(KeyStorage& keys) {
  std::vector<std::string> labels;
  for (const auto& c : keys.PersonalCertificates()) labels.push_back(c->TokenLabel);
  return labels;
}

bool Signs(TokenKey& key) {
  Bytes digest(32, 0x42), sig;
  return key.Sign(digest.data(), digest.size(), sig) && !sig.empty();
}

std::string Control(const std::string& view, bool events) {
  return "view=" + view + "\n" + (events ? "events=1\n" : "");
}

TEST(TokenCache, UnchangedTokensAreReadOnceAndKeysFoundWithoutSearching) {
  TokenWorld& w = World();
  for (bool events : {false, true}) {
    SCOPED_TRACE(events ? "slot events" : "no slot events");
    ShimStorage shim(Control("Voter,Spare", events));
    const long searches = ShimStorage::Calls("C_FindObjectsInit");
    const auto first = shim.keys->PersonalCertificates();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_GT(ShimStorage::Calls("C_FindObjectsInit"), searches);

    const long sessions = ShimStorage::Calls("C_OpenSession");
    const long afterFirst = ShimStorage::Calls("C_FindObjectsInit");
    for (int ballot = 0; ballot < 3; ++ballot) {
      const auto again = shim.keys->PersonalCertificates();
      ASSERT_EQ(again.size(), first.size());
      for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i]->Der, first[i]->Der);
    }
    EXPECT_EQ(ShimStorage::Calls("C_FindObjectsInit"), afterFirst);
    EXPECT_EQ(ShimStorage::Calls("C_OpenSession"), sessions);

    // The key's own session is the only one opened, and nothing is searched before it signs.
    auto key = shim.keys->AcquirePrivateKey(*shim.Find(w.ecCert.get()), nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(ShimStorage::Calls("C_FindObjectsInit"), afterFirst);
    EXPECT_EQ(ShimStorage::Calls("C_OpenSession"), sessions + 1);
  }
}

// A look at the tokens, a change in the readers, then a key for a certificate known from before
// the change and another look. Each case runs with and without slot events.
TEST(TokenCache, CardsThatComeGoMoveOrAreSwappedBetweenTwoLooksAreSeen) {
  TokenWorld& w = World();
  const CertContextPtr voterEc = w.Find(w.ecCert.get());
  const CertContextPtr spare = w.Find(w.spareCert.get());
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    CertContextPtr acquire;
    bool acquired;
    std::vector<std::string> labels;  // of "MY" afterwards
    long reads;                       // tokens read after the change
  };
  const std::vector<Case> cases = {
      {"inserted", "Voter,-", "Voter,Spare", spare, true, {"Spare", "Spare", "Voter"}, 1},
      {"removed", "Voter,Spare", "Voter,-", spare, false, {"Voter", "Voter"}, 0},
      {"all removed", "Voter,Spare", "-,-", voterEc, false, {}, 0},
      {"swapped in its reader", "Spare", "Voter", voterEc, true, {"Voter", "Voter"}, 1},
      {"swapped out of its reader", "Voter", "Spare", voterEc, false, {"Spare", "Spare"}, 1},
      {"moved to another reader", "Voter,-", "-,Voter", voterEc, true, {"Voter", "Voter"}, 1},
      {"unchanged", "Voter,Spare", "Voter,Spare", voterEc, true, {"Spare", "Spare", "Voter"}, 0},
  };
  for (bool events : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (events ? ", slot events" : ", no slot events"));
      ShimStorage shim(Control(c.before, events));
      shim.keys->PersonalCertificates();
      shim.Control(Control(c.after, events));

      const long sessions = ShimStorage::Calls("C_OpenSession");
      test::WorldPin pin;
      auto key = shim.keys->AcquirePrivateKey(*c.acquire, &pin);
      EXPECT_EQ(key != nullptr, c.acquired);
      if (key) {
        EXPECT_TRUE(Signs(*key));
      }
      EXPECT_EQ(Labels(*shim.keys), c.labels);
      EXPECT_EQ(ShimStorage::Calls("C_OpenSession") - sessions, c.reads + (key ? 1 : 0));
      key.reset();
      EXPECT_EQ(shim.keys->OpenSessionCount(), 0);
    }
  }
}

// A card that fails a search shows nothing then, and all it holds at the next look, though the
// readers look as before.
TEST(TokenCache, ACardThatFailedToReadIsReadAgain) {
  World();
  ShimStorage shim(Control("Voter", false) + "find_fails=1\n");
  EXPECT_EQ(Labels(*shim.keys), std::vector<std::string>{});
  shim.Control(Control("Voter", false));
  EXPECT_EQ(Labels(*shim.keys), (std::vector<std::string>{"Voter", "Voter"}));
}

// The chooser's watcher takes the slot events while it waits: a card taken out and put back with
// a renewed certificate on it is read again at the next look, though the readers look as before.
TEST(TokenCache, SlotEventsTakenWhileWaitingStillHaveTheCardReadAgain) {
  TokenWorld& w = World();
  test::CertSpec spec;
  spec.cn = "Janez Novak EC renewed";
  spec.keyUsage = "digitalSignature,nonRepudiation";
  const test::CertPtr renewed = test::IssueCert(spec, w.ecKey.get(), w.ca.cert.get(), w.ca.key.get());
  test::TempDir dir("kovrax-renewed");
  const std::string der = dir / "renewed.der";
  test::WriteFile(der, test::ToDer(renewed.get()));
  auto tool = [&](const std::string& args) {
    std::string output;
    const int rc = test::RunCommand("SOFTHSM2_CONF='" + w.token->ConfPath() + "' pkcs11-tool --module " +
                                        test::SoftHsmToken::ModulePath() + " --token-label Voter --login --pin " +
                                        TokenWorld::kPin + " --type cert --label renewed " + args,
                                    &output);
    EXPECT_EQ(rc, 0) << output;
  };
  auto shown = [&](KeyStorage& keys) {
    const Bytes want = test::ToDer(renewed.get());
    const auto all = keys.PersonalCertificates();
    return std::any_of(all.begin(), all.end(), [&](const auto& c) { return c->Der == want; });
  };

  ShimStorage shim(Control("Voter", true));
  ASSERT_FALSE(shown(*shim.keys));
  shim.Control(Control("-", true));
  EXPECT_TRUE(shim.keys->WaitForTokenChange(std::chrono::seconds(10)));
  tool("--write-object " + der + " --id 02");
  shim.Control(Control("Voter", true));
  EXPECT_TRUE(shim.keys->WaitForTokenChange(std::chrono::seconds(10)));
  EXPECT_TRUE(shown(*shim.keys));
  tool("--delete-object");
  EXPECT_EQ(shim.keys->OpenSessionCount(), 0);
}

// PKCS#11 keeps a token logged in while any session of the process is open on it: a session kept
// from one ballot to the next would let the next one sign without the voter's PIN.
TEST(TokenCache, EveryBallotAsksForThePinAndLeavesNoSession) {
  TokenWorld& w = World();
  for (KeyStorage* keys : {w.keys.get(), static_cast<KeyStorage*>(nullptr)}) {
    std::unique_ptr<ShimStorage> shim;
    if (!keys) {
      shim = std::make_unique<ShimStorage>(Control("Voter,Spare", true));
      keys = shim->keys.get();
    }
    SCOPED_TRACE(shim ? "through the tests' module" : "SoftHSM2");
    for (int ballot = 0; ballot < 3; ++ballot) {
      SCOPED_TRACE(ballot);
      const auto personal = keys->PersonalCertificates();
      EXPECT_EQ(keys->OpenSessionCount(), 0);
      const Bytes ec = test::ToDer(w.ecCert.get());
      auto it = std::find_if(personal.begin(), personal.end(), [&](const auto& c) { return c->Der == ec; });
      ASSERT_NE(it, personal.end());
      test::WorldPin pin;
      auto key = keys->AcquirePrivateKey(**it, &pin);
      ASSERT_NE(key, nullptr);
      Bytes digest(32, 0x17), sig;
      EXPECT_TRUE(key->Sign(digest.data(), digest.size(), sig));
      EXPECT_EQ(pin.calls, 1);
      key.reset();
      EXPECT_EQ(keys->OpenSessionCount(), 0);
    }
  }
}

}  // namespace
}  // namespace kovrax
