// The voter cancels the PIN dialog: the page gets the reply of a signature that could not be made,
// exactly as before, and the log gets a note instead of red lines of the crypto library.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>

#include "base/Dialogs.h"
#include "base/Messages.h"
#include "gateway/ActiveXThreadUnit.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/PlatformKeys.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/RecordingSink.h"
#include "support/TestWorker.h"

namespace kovrax::test {
namespace {

// Stands in for the PIN dialog and behaves as if the voter cancelled it: every call counts itself
// in asked and returns no PIN.
class CancellingPin : public IPinPrompt {
 public:
  std::optional<std::string> AskPinFor(const PinRequest&) override {
    ++asked;
    return std::nullopt;
  }
  int asked = 0;
};

TEST(VoterCancelInProcessTest, CancelledPinIsANoteInTheLogAndTheSameReplyToThePage) {
  // With SIGPIPE ignored, a write to a socket whose peer has gone fails with an error instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);
  // The PIN variable is removed so the run does not depend on the environment it was started from;
  // the prompt below must be asked at least once.
  unsetenv("KOVRAX_PKCS11_PIN");
  AgentWorld world;
  BallotServerDouble server(world.ballot);
  const std::string site = "https://localhost:" + std::to_string(server.Port());
  world.token->Activate();

  TSettings settings = TSettings::Defaults(std::to_string(UnusedLoopbackPort()));
  for (const auto& [name, value] :
       AgentSettings(world, world.dir / "user-cancel", "localhost:" + std::to_string(server.Port())))
    ASSERT_TRUE(SetSetting(settings, name, value)) << name;
  RegisterPlatformMethods();
  std::string error;
  std::unique_ptr<KeyStorage> keys = KeyStorage::Load(settings.Pkcs11Module, &error);
  ASSERT_NE(keys, nullptr) << error;
  RecordingSink sink;
  CancellingPin pin;
  TServices services;
  services.Notify = &sink;
  services.Keys = keys.get();
  services.Pin = &pin;
  {
    // The worker lives in this block so that it is stopped and destroyed before the sink's texts
    // are read below.
    TestWorker gateway(settings, services);
    ASSERT_GT(gateway.port, 0);
    const std::string post = BallotPost(
        {{"Server", site + "/glasuj"}, {"OkURL", site + "/ok"}, {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"}},
        "glas=1");
    const std::string reply = Exchange(gateway.port, post).bytes;
    const std::string head = "HTTP/1.1 302\r\nLocation: " + site + "/err?";
    // rfind(head, 0) == 0 is a prefix test: the reply must be a 302 whose Location is the ErrUrl
    // with its placeholders filled in.
    ASSERT_EQ(reply.rfind(head, 0), 0u) << reply;
    const size_t from = std::string("HTTP/1.1 302\r\nLocation: ").size();
    // The Location value runs from after the header name up to the blank line; QueryOf splits its
    // query, so msg holds what replaced $(Opis).
    auto query = QueryOf(reply.substr(from, reply.find("\r\n\r\n") - from));
    EXPECT_EQ(query["msg"], LoadStr(MsgSigningFailed)) << reply;
    EXPECT_GE(pin.asked, 1);
    // The ballot server got no request at all: with no PIN nothing is signed, so nothing is sent.
    EXPECT_EQ(server.Requests().size(), 0u);
    gateway.Stop();
  }
  const std::vector<std::string> texts = sink.Texts();
  bool note = false;
  for (const std::string& t : texts) {
    // No line may start with "R: ". The cancellation must instead show up as exactly the "B: "
    // note built from MsgVoterCancelled.
    EXPECT_NE(t.rfind("R: ", 0), 0u) << t;
    note |= t == "B: " + LoadStr(MsgVoterCancelled);
  }
  EXPECT_TRUE(note);
  // The key storage is dropped before the platform methods are released, the reverse of the order
  // they were set up in.
  keys.reset();
  ReleasePlatformMethods();
}

}  // namespace
}  // namespace kovrax::test
