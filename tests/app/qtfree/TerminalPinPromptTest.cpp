// The headless entry's PIN prompt: the environment's PIN, tried once, else the controlling
// terminal, asked in the voter's language.
#include "app/TerminalPinPrompt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/Messages.h"
#include "platform/TokenWorld.h"
#include "platform/pkcs11/KeyStorage.h"
#include "support/ScopedLocale.h"

namespace kovrax {
namespace {

using test::Bytes;
using test::TokenWorld;
using test::World;

// Sets or clears KOVRAX_PKCS11_PIN for one scope. The destructor unsets it whatever it held
// before, so later code sees no PIN.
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

// Gives 32 bytes all equal to fill, the size of a SHA-256 digest.
Bytes Digest(char fill) { return Bytes(32, static_cast<unsigned char>(fill)); }

TEST(HeadlessPinPrompt, PinComesFromTheEnvironmentAndIsTriedOnce) {
  TokenWorld& w = World();
  CertContextPtr ec = w.Find(w.ecCert.get());
  const std::unique_ptr<IPinPrompt> prompt = MakeHeadlessPinPrompt();
  Bytes digest = Digest('y');
  // First a wrong PIN, then the token's own. Each pass acquires a fresh key through the same
  // prompt. The key is acquired in both passes, so the wrong PIN shows up as a failed Sign and not
  // as a failed acquisition.
  for (auto [pin, signs] : {std::pair{"9999", false}, std::pair{TokenWorld::kPin, true}}) {
    PinEnv env(pin);
    auto key = w.keys->AcquirePrivateKey(*ec, prompt.get());
    ASSERT_NE(key, nullptr);
    Bytes sig;
    EXPECT_EQ(key->Sign(digest.data(), digest.size(), sig), signs) << pin;
  }
}

// Without an environment PIN or a terminal, signing fails at once. The child leaves its
// controlling terminal so that the test cannot wait for one.
TEST(HeadlessPinPrompt, WithoutTerminalFailsWithoutWaiting) {
  TokenWorld& w = World();
  CertContextPtr ec = w.Find(w.ecCert.get());
  PinEnv env(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setsid drops the child's controlling terminal, so the prompt has no terminal to open.
    setsid();
    // If the child still waits, SIGALRM ends it after 20 s, and the parent's WIFEXITED check then
    // fails.
    alarm(20);
    const std::unique_ptr<IPinPrompt> prompt = MakeHeadlessPinPrompt();
    auto key = w.keys->AcquirePrivateKey(*ec, prompt.get());
    Bytes digest = Digest('z'), sig;
    // The exit code is 0 only when a key was acquired, Sign failed and no signature was left.
    // _exit skips the exit handlers of the forked copy of the test process.
    _exit(key && !key->Sign(digest.data(), digest.size(), sig) && sig.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PinState, TerminalPromptSpeaksTheMessageTable) {
  const test::ScopedLocale slovenian("sl_SI.UTF-8");
  struct Case {
    const char* name;
    PinRequest request;
    std::string text;
  };
  auto req = [](bool retry, bool low, bool final, std::string cert) {
    PinRequest r;
    r.TokenLabel = "Voter";
    r.CertName = std::move(cert);
    r.Retry = retry;
    r.CountLow = low;
    r.FinalTry = final;
    return r;
  };
  // The expected texts are built from the same message table, so these cases check order and
  // joining. The asker line comes first, then the wrong-PIN line, then the low-count or final-try
  // warning, and last the PIN question, all joined by newlines. An empty certificate name selects
  // the shorter question, which names only the token.
  const std::vector<Case> cases = {
      {"first", req(false, false, false, "Janez"), FmtLoadStr(MsgPinForTokenCert, {"Voter", "Janez"})},
      {"no certificate name", req(false, false, false, ""), FmtLoadStr(MsgPinForToken, {"Voter"})},
      {"wrong, few left", req(true, true, false, "Janez"),
       LoadStr(MsgPinWrong) + "\n" + LoadStr(MsgPinCountLow) + "\n" +
           FmtLoadStr(MsgPinForTokenCert, {"Voter", "Janez"})},
      {"final try", req(true, true, true, "Janez"),
       LoadStr(MsgPinWrong) + "\n" + LoadStr(MsgPinFinalTry) + "\n" +
           FmtLoadStr(MsgPinForTokenCert, {"Voter", "Janez"})},
      {"who asks", [&] {
         PinRequest r = req(true, false, false, "Janez");
         r.Asker = {"https://volitve.test", "streznik.test"};
         return r;
       }(),
       "Podpis zahteva stran https://volitve.test za strežnik streznik.test\n" + LoadStr(MsgPinWrong) + "\n" +
           FmtLoadStr(MsgPinForTokenCert, {"Voter", "Janez"})},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalPinPromptText(c.request), c.text) << c.name;
  // Holds the table's Slovenian text against a literal, including the quoted label and the
  // trailing space.
  EXPECT_EQ(FmtLoadStr(MsgPinForToken, {"Voter"}), "PIN za žeton \"Voter\": ");
}

TEST(PinState, TerminalPromptFollowsTheLocale) {
  const test::ScopedLocale english("en_US.UTF-8");
  PinRequest r;
  r.TokenLabel = "Voter";
  r.CertName = "Janez";
  r.Retry = true;
  r.FinalTry = true;
  r.Asker = {"https://volitve.test", "streznik.test"};
  // With Retry and FinalTry set, the last-try warning follows the wrong-PIN line, and the asker
  // line comes before both.
  EXPECT_EQ(TerminalPinPromptText(r),
            "The page https://volitve.test asks for the signature for the server streznik.test\n"
            "Wrong PIN. Try again.\n"
            "Warning: this is the last try. A wrong PIN will lock the token.\n"
            "PIN for the token \"Voter\" (Janez): ");
}

}  // namespace
}  // namespace kovrax
