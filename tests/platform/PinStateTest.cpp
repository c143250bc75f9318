// What the token says about its PIN reaches the voter before each attempt: few tries left, the
// final try, a locked PIN, a PIN pad. SoftHSM2 counts wrong PINs itself; the rest comes from the
// tests' PKCS#11 module over it (tests/pkcs11shim), which the token world's tokens are seen through.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "TokenWorld.h"
#include "base/Messages.h"
#include "platform/pkcs11/KeyStorage.h"

namespace kovrax {
namespace {

using test::Bytes;
using test::ShimStorage;
using test::TokenWorld;
using test::World;

// Answers from a list (the last repeats) and records every question and notice.
class RecordingPrompt : public IPinPrompt {
 public:
  explicit RecordingPrompt(std::vector<std::optional<std::string>> answers = {}) : answers_(std::move(answers)) {}
  std::optional<std::string> AskPinFor(const PinRequest& r) override {
    std::lock_guard lock(mutex);
    asked.push_back(r);
    if (answers_.empty()) return std::nullopt;
    return answers_[std::min(asked.size(), answers_.size()) - 1];
  }
  void PinLocked(const PinRequest& r) override {
    std::lock_guard lock(mutex);
    locked.push_back(r.TokenLabel);
  }
  void PinPadWaiting(const PinRequest& r) override {
    std::lock_guard lock(mutex);
    padShown.push_back(r.TokenLabel);
    if (onPad) onPad();
  }
  void PinPadDone() override {
    std::lock_guard lock(mutex);
    ++padDone;
  }

  std::mutex mutex;
  std::vector<PinRequest> asked;
  std::vector<std::string> locked;
  std::vector<std::string> padShown;
  int padDone = 0;
  std::function<void()> onPad;

 private:
  std::vector<std::optional<std::string>> answers_;
};

Bytes Digest() { return Bytes(32, 0x5a); }

std::string Hex(CK_FLAGS f) {
  char b[32];
  std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(f));
  return b;
}

// SoftHSM2 itself reports wrong PINs once one was given: the next question carries the warning.
TEST(PinState, WrongPinWarnsOfFewTriesOnTheNextQuestion) {
  TokenWorld& w = World();
  Bytes sig, d = Digest();
  {
    RecordingPrompt right({std::string(TokenWorld::kSparePin)});  // a right PIN clears the count
    ASSERT_TRUE(w.keys->AcquirePrivateKey(*w.Find(w.spareCert.get()), &right)->Sign(d.data(), d.size(), sig));
  }
  RecordingPrompt pin({std::string("0000"), std::string(TokenWorld::kSparePin)});
  auto key = w.keys->AcquirePrivateKey(*w.Find(w.spareCert.get()), &pin);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->Sign(d.data(), d.size(), sig));
  ASSERT_EQ(pin.asked.size(), 2u);
  EXPECT_FALSE(pin.asked[0].Retry);
  EXPECT_FALSE(pin.asked[0].CountLow);
  EXPECT_TRUE(pin.asked[1].Retry);
  EXPECT_TRUE(pin.asked[1].CountLow);
  EXPECT_FALSE(pin.asked[1].FinalTry);
  EXPECT_EQ(pin.asked[1].TokenLabel, "Spare");
  EXPECT_EQ(pin.asked[1].CertName, "Spare Holder");
  EXPECT_TRUE(pin.locked.empty());
}

// Each case: the flags the token shows, what the voter is asked and told, whether it signs.
TEST(PinState, TokenFlagsBeforeEachAttempt) {
  struct Case {
    const char* name;
    CK_FLAGS flags;
    std::vector<std::optional<std::string>> answers;
    size_t questions;
    bool finalTry;
    bool countLow;
    size_t lockedNotices;
    bool signs;
  };
  const std::vector<Case> cases = {
      {"final try, right PIN",
       CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW,
       {std::string(TokenWorld::kPin)},
       1,
       true,
       true,
       0,
       true},
      {"count low, cancelled", CKF_USER_PIN_COUNT_LOW, {std::nullopt}, 1, false, true, 0, false},
      // A locked PIN is not tried: no question, its own notice, no signature.
      {"locked", CKF_USER_PIN_LOCKED, {std::string(TokenWorld::kPin)}, 0, false, false, 1, false},
  };
  TokenWorld& w = World();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShimStorage shim("set_flags=" + Hex(c.flags) + "\n");
    RecordingPrompt pin(c.answers);
    auto key = shim.keys->AcquirePrivateKey(*shim.Find(w.ecCert.get()), &pin);
    ASSERT_NE(key, nullptr);
    Bytes sig, d = Digest();
    EXPECT_EQ(key->Sign(d.data(), d.size(), sig), c.signs);
    ASSERT_EQ(pin.asked.size(), c.questions);
    for (const auto& r : pin.asked) {
      EXPECT_EQ(r.FinalTry, c.finalTry);
      EXPECT_EQ(r.CountLow, c.countLow);
      EXPECT_EQ(r.TokenLabel, "Voter");
    }
    EXPECT_EQ(pin.locked.size(), c.lockedNotices);
    EXPECT_TRUE(pin.padShown.empty());
  }
}

// A PIN that the token locks at this attempt (the login answers CKR_PIN_LOCKED): the voter hears
// it at once and is not asked again.
TEST(PinState, LoginAnsweredLockedEndsTheAttempts) {
  TokenWorld& w = World();
  ShimStorage shim("");
  class Locking : public RecordingPrompt {
   public:
    explicit Locking(ShimStorage& shim) : RecordingPrompt({std::string("0000")}), shim_(shim) {}
    std::optional<std::string> AskPinFor(const PinRequest& r) override {
      shim_.Control("set_flags=" + Hex(CKF_USER_PIN_LOCKED) + "\n");  // this try is the last
      return RecordingPrompt::AskPinFor(r);
    }

   private:
    ShimStorage& shim_;
  } pin(shim);
  auto key = shim.keys->AcquirePrivateKey(*shim.Find(w.ecCert.get()), &pin);
  ASSERT_NE(key, nullptr);
  Bytes sig, d = Digest();
  EXPECT_FALSE(key->Sign(d.data(), d.size(), sig));
  EXPECT_EQ(pin.asked.size(), 1u);
  EXPECT_EQ(pin.locked, std::vector<std::string>{"Voter"});
}

// A reader with a PIN pad: the voter is asked to type on the reader while the login waits for it,
// and no PIN passes through the program.
TEST(PinState, PinPadIsAnnouncedWhileTheLoginWaits) {
  TokenWorld& w = World();
  ShimStorage shim("");
  const std::string release = shim.Dir() + "/typed";
  shim.Control("set_flags=" + Hex(CKF_PROTECTED_AUTHENTICATION_PATH) + "\npinpad_pin=" + TokenWorld::kPin +
               "\npinpad_release=" + release + "\n");
  RecordingPrompt pin;
  std::thread typist;
  std::atomic<bool> waitingWhenShown{false};
  pin.onPad = [&] {
    // The login has not gone through yet: the voter has not typed.
    waitingWhenShown = access(release.c_str(), F_OK) != 0 && pin.padDone == 0;
    typist = std::thread([release] { test::WriteFile(release, std::string("1")); });
  };
  auto key = shim.keys->AcquirePrivateKey(*shim.Find(w.ecCert.get()), &pin);
  ASSERT_NE(key, nullptr);
  Bytes sig, d = Digest();
  EXPECT_TRUE(key->Sign(d.data(), d.size(), sig));
  if (typist.joinable()) typist.join();
  EXPECT_TRUE(waitingWhenShown);
  EXPECT_EQ(pin.padShown, std::vector<std::string>{"Voter"});
  EXPECT_EQ(pin.padDone, 1);
  EXPECT_TRUE(pin.asked.empty());
}

}  // namespace
}  // namespace kovrax
