// The submission driver in this process's own gateway worker: a failure that is not the
// program's own still ends in exactly one error reply, and the next ballot goes through.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>

#include "app/TerminalPinPrompt.h"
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

TEST(DriverInProcessTest, ForeignExceptionGivesOneErrorReplyWith1044AndNextBallotSucceeds) {
  // With SIGPIPE ignored, a write to a socket the peer has closed returns an error instead of
  // ending the whole test process.
  signal(SIGPIPE, SIG_IGN);
  AgentWorld world;
  BallotServerDouble server(world.ballot);
  const std::string site = "https://localhost:" + std::to_string(server.Port());
  // The PIN goes into the environment before anything reads it, because the headless prompt below
  // takes it from there.
  setenv("KOVRAX_PKCS11_PIN", world.token->Pin().c_str(), 1);
  world.token->Activate();

  // Start from the defaults on a free loopback port, then apply each agent setting; any name
  // SetSetting rejects fails the test.
  TSettings settings = TSettings::Defaults(std::to_string(UnusedLoopbackPort()));
  for (const auto& [name, value] :
       AgentSettings(world, world.dir / "user-inprocess", "localhost:" + std::to_string(server.Port())))
    ASSERT_TRUE(SetSetting(settings, name, value)) << name;
  RegisterPlatformMethods();
  std::string error;
  std::unique_ptr<KeyStorage> keys = KeyStorage::Load(settings.Pkcs11Module, &error);
  ASSERT_NE(keys, nullptr) << error;
  // Fails once, the moment the worker reports that it is connecting to the ballot server.
  std::atomic<bool> armed{false};
  // exchange(false) disarms on the first connecting notice it sees, so only one notice throws and
  // later ballots pass through untouched.
  RecordingSink sink([&armed](int code, long long) {
    if (code == NotifyConnecting && armed.exchange(false)) throw std::length_error("status window gone");
  });
  TServices services;
  services.Notify = &sink;
  services.Keys = keys.get();
  const std::unique_ptr<IPinPrompt> pin = MakeHeadlessPinPrompt();  // the environment's PIN
  services.Pin = pin.get();
  {
    TestWorker gateway(settings, services);
    const int port = gateway.port;
    ASSERT_GT(port, 0);
    const std::string post = BallotPost(
        {{"Server", site + "/glasuj"}, {"OkURL", site + "/ok"}, {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"}},
        "glas=1");

    // Armed only now, so no earlier notice can consume the single throw.
    armed = true;
    const std::string failed = Exchange(port, post).bytes;
    const std::string head = "HTTP/1.1 302\r\nLocation: " + site + "/err?";
    ASSERT_EQ(failed.rfind(head, 0), 0u) << failed;
    // A search from offset 1 finds any second status line, so this checks that the failure
    // produced exactly one reply.
    EXPECT_EQ(failed.find("HTTP/1.1", 1), std::string::npos) << failed;
    // The Location value runs from the end of the fixed prefix to the blank line; QueryOf splits
    // its query into code and msg.
    auto query = QueryOf(failed.substr(std::string("HTTP/1.1 302\r\nLocation: ").size(),
                                       failed.find("\r\n\r\n") - std::string("HTTP/1.1 302\r\nLocation: ").size()));
    EXPECT_EQ(query["msg"], FmtLoadStr(1044, {std::string("std::length_error")}));
    EXPECT_EQ(query["code"].substr(query["code"].find('@') + 1), "1179");
    // The throw came before the connection, so the ballot server saw nothing.
    EXPECT_EQ(server.Requests().size(), 0u);

    EXPECT_EQ(Exchange(port, post).bytes, "HTTP/1.1 302\r\nLocation: " + site + "/ok\r\n\r\n");
    EXPECT_EQ(server.Requests().size(), 1u);
    gateway.Stop();
  }
  // Keys are released before the platform methods they were loaded through.
  keys.reset();
  ReleasePlatformMethods();
}

}  // namespace
}  // namespace kovrax::test
