// The voter's smart card through pcscd, OpenSC and p11-kit's proxy module (the agent's default),
// in the virtual reader of fixtures/card: ballots signed on the card, the PIN as the card counts
// it, and cards that come, go and are swapped.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Messages.h"
#include "fixtures/card/VirtualCard.h"
#include "gateway/ActiveXThreadUnit.h"
#include "platform/KeyStorage.h"
#include "platform/PlatformKeys.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/RecordingSink.h"
#include "support/TestPki.h"
#include "support/TestWorker.h"

// The key storage tests below load the card's middleware into this process as well.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:opensc-pkcs11.so\nleak:libopensc.so\nleak:p11-kit-proxy.so\nleak:libp11-kit.so\nleak:libpcsclite.so\n";
}

namespace kovrax::test {
namespace {

using namespace std::chrono_literals;

const std::string kBody = "kandidat=3&ime=Janez+Novak";
const std::string kPin = "123456";
constexpr const char* kProxyModule = "p11-kit-proxy.so";

struct CardVoter {
  KeyPtr key;
  CertPtr cert;
};

// Answers PIN questions from a list and keeps what the card said before each; whileAsked runs
// while the voter would be typing.
class RecordingPin : public IPinPrompt {
 public:
  explicit RecordingPin(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::optional<std::string> AskPin(const std::string&, const std::string&, bool) override { return std::nullopt; }
  std::optional<std::string> AskPinFor(const PinRequest& request) override {
    asked.push_back(request);
    if (whileAsked) whileAsked();
    if (asked.size() > answers_.size()) return std::nullopt;
    return answers_[asked.size() - 1];
  }
  void PinLocked(const PinRequest&) override { ++lockedNotices; }
  std::function<void()> whileAsked;
  std::vector<PinRequest> asked;
  int lockedNotices = 0;

 private:
  std::vector<std::string> answers_;
};

class CardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VirtualCard::CannotRunHere().empty() || !VirtualCard::MissingPackages().empty()) return;
    world_ = new AgentWorld;
    server_ = new BallotServerDouble(world_->ballot);
    voterA_ = new CardVoter(Voter("Janez Novak Kartica"));
    voterB_ = new CardVoter(Voter("Ana Kovač Kartica"));
  }
  static void TearDownTestSuite() {
    delete voterB_;
    delete voterA_;
    delete server_;
    delete world_;
    voterA_ = voterB_ = nullptr;
    server_ = nullptr;
    world_ = nullptr;
  }

  void SetUp() override {
    const std::string why = VirtualCard::CannotRunHere();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string missing = VirtualCard::MissingPackages();
    ASSERT_TRUE(missing.empty()) << "the card reader needs the Debian packages: " << missing;
    ASSERT_NE(world_, nullptr);
  }

  // Issued by the tests' voter authority, which only the machine's store folder holds.
  static CardVoter Voter(const std::string& cn) {
    CardVoter v;
    v.key = MakeRsaKey(2048);
    CertSpec spec;
    spec.cn = cn;
    spec.o = "Test";
    spec.keyUsage = "critical,digitalSignature,nonRepudiation";
    v.cert = IssueCert(spec, v.key.get(), world_->voterCa.cert.get(), world_->voterCa.key.get());
    return v;
  }

  static std::string Site() { return "https://localhost:" + std::to_string(server_->Port()); }
  static std::map<std::string, std::string> Query() {
    return {{"Server", Site() + "/glasuj"},
            {"OkURL", Site() + "/ok?doc=$(Dokument)"},
            {"ErrUrl", Site() + "/err?code=$(Koda)&msg=$(Opis)"},
            {"Povratnica", "/povratnica"},
            {"Glasovnica", "/glasovnica"}};
  }

  // The headless agent on the reader: p11-kit's proxy as its module, the reader's environment, the
  // PIN given (empty: none), no SoftHSM token, and the voter's certificate found by its issuer.
  static std::unique_ptr<AgentProcess> Agent(const VirtualCard& reader, const std::string& pin) {
    static int serial = 0;
    const std::string dir = reader.Dir() + "/agent-run" + std::to_string(++serial);
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/tokens").c_str(), 0700);
    WriteFile(dir + "/softhsm2.conf", "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\n");
    std::string script = "#!/bin/sh\nexport SOFTHSM2_CONF='" + dir + "/softhsm2.conf'\n";
    for (const auto& [name, value] : reader.Env()) script += "export " + name + "='" + value + "'\n";
    script += pin.empty() ? "unset KOVRAX_PKCS11_PIN\n" : "export KOVRAX_PKCS11_PIN='" + pin + "'\n";
    script += "export LSAN_OPTIONS=\"${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=" KOVRAX_TEST_FIXTURES
              "/card/CardLeaks.supp\"\n";
    script += "exec '" KOVRAX_BINARY "' \"$@\"\n";
    const std::string wrapper = dir + "/kovrax";
    WriteFile(wrapper, script);
    chmod(wrapper.c_str(), 0700);
    return std::make_unique<AgentProcess>(
        *world_, wrapper, "localhost:" + std::to_string(server_->Port()),
        std::map<std::string, std::string>{{"Pkcs11Module", kProxyModule}, {"CertHash", ""}});
  }

  // The one reply the browser gets: a redirect, nothing before or after it.
  static std::string RedirectTarget(const std::string& raw) {
    const std::string head = "HTTP/1.1 302\r\nLocation: ";
    EXPECT_EQ(raw.rfind(head, 0), 0u) << raw;
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "second reply: " << raw;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.rfind(head, 0) != 0 || end == std::string::npos) return {};
    EXPECT_EQ(end + 4, raw.size()) << raw;
    return raw.substr(head.size(), end - head.size());
  }

  // The error page's Line (after "@") and text; empty Line for a success.
  static std::pair<std::string, std::string> Ballot(AgentProcess& agent) {
    const std::string target = RedirectTarget(Exchange(agent.Port(), BallotPost(Query(), kBody)).bytes);
    if (target.rfind(Site() + "/ok?", 0) == 0) return {"", ""};
    EXPECT_EQ(target.rfind(Site() + "/err?", 0), 0u) << target << "\n" << agent.Log();
    auto values = QueryOf(target);
    const std::string code = values["code"];
    return {code.substr(code.find('@') + 1), values["msg"]};
  }

  static void ExpectSignedBy(AgentProcess& agent, X509* cert) {
    HttpReply ballot = ParseReply(Exchange(agent.Port(), Get("/glasovnica")).bytes);
    ASSERT_EQ(ballot.statusLine, "HTTP/1.1 200 OK");
    TempDir dir;
    WriteFile(dir / "ballot.der", ballot.body);
    std::string out;
    ASSERT_EQ(RunCommand("openssl cms -verify -binary -inform DER -in " + (dir / "ballot.der") + " -CAfile " +
                             world_->VoterCaPem() + " -signer " + (dir / "signer.pem") + " -out " +
                             (dir / "content.txt") + " 2>&1",
                         &out),
              0)
        << out;
    EXPECT_EQ(ReadFile(dir / "signer.pem"), ToPem(cert));
    EXPECT_EQ(ReadFile(dir / "content.txt").rfind(kBody + "&Kovra-Streznik=", 0), 0u);
  }

  static bool Holds(const std::vector<CertContextPtr>& certs, X509* cert) {
    const Bytes der = ToDer(cert);
    for (const auto& c : certs)
      if (c->Der == der) return true;
    return false;
  }

  static AgentWorld* world_;
  static BallotServerDouble* server_;
  static CardVoter* voterA_;
  static CardVoter* voterB_;
};

AgentWorld* CardTest::world_ = nullptr;
BallotServerDouble* CardTest::server_ = nullptr;
CardVoter* CardTest::voterA_ = nullptr;
CardVoter* CardTest::voterB_ = nullptr;

TEST_F(CardTest, BallotIsSignedOnTheCardThroughTheProxyModule) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.Start();
  server_->SetMode(ServerMode::Ok);
  auto agent = Agent(reader, kPin);
  // Twice: the card's login of the first ballot is gone by the second (each key logs in anew).
  for (int ballot = 0; ballot < 2; ++ballot) {
    SCOPED_TRACE(ballot);
    const size_t before = server_->Requests().size();
    EXPECT_EQ(Ballot(*agent), std::make_pair(std::string(), std::string())) << agent->Log();
    ASSERT_EQ(server_->Requests().size(), before + 1);
    EXPECT_EQ(server_->Requests().back().problem, "");
    ExpectSignedBy(*agent, voterA_->cert.get());
  }
  HttpReply receipt = ParseReply(Exchange(agent->Port(), Get("/povratnica")).bytes);
  EXPECT_EQ(receipt.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(agent->Stop(), 0) << agent->Log();
}

// One wrong PIN per ballot (the agent does not try the same PIN twice); the card counts three.
// Each ballot ends before anything reaches the server, with the card's own reason and Line; a
// failed login never turns into a failed signature.
TEST_F(CardTest, PinStatesReachThePageAsTheCardGivesThem) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.Start();
  server_->SetMode(ServerMode::Ok);
  const std::string label = reader.Label(0);
  const struct {
    const char* name;
    std::string pin;
    std::string line;
    std::string message;
  } cases[] = {
      {"wrong PIN", "000000", "3151", FmtLoadStr(MsgPinNotAccepted, {label})},
      {"second wrong PIN leaves the final try", "111111", "3151", FmtLoadStr(MsgPinNotAccepted, {label})},
      {"third wrong PIN locks", "222222", "3150", FmtLoadStr(MsgPinLocked, {label})},
      {"the right PIN on a locked card", kPin, "3150", FmtLoadStr(MsgPinLocked, {label})},
      {"no PIN at all", "", "3150", FmtLoadStr(MsgPinLocked, {label})},
  };
  const size_t before = server_->Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = Agent(reader, c.pin);
    EXPECT_EQ(Ballot(*agent), std::make_pair(c.line, c.message)) << agent->Log();
    EXPECT_EQ(agent->Log().find("rsa operations not supported"), std::string::npos) << agent->Log();
    EXPECT_EQ(agent->Stop(), 0) << agent->Log();
  }
  EXPECT_EQ(server_->Requests().size(), before);
}

// No PIN given is the failed signature the page has always been told (1015), and costs no try.
TEST_F(CardTest, PinNotGivenFailsTheSignature) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.Start();
  auto agent = Agent(reader, "");
  EXPECT_EQ(Ballot(*agent), std::make_pair(std::string("1442"), LoadStr(MsgSigningFailed))) << agent->Log();
  EXPECT_EQ(agent->Log().find("rsa operations not supported"), std::string::npos) << agent->Log();
}

// What the prompt is told before each PIN, as the card counts: a retry, then the final try, then
// the lock, which the voter is told of once.
TEST_F(CardTest, PromptSeesRetryFinalTryAndLock) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.Start();
  reader.ExportEnv();
  std::string error;
  auto keys = KeyStorage::Load(kProxyModule, &error);
  ASSERT_TRUE(keys) << error;
  std::vector<CertContextPtr> mine;
  for (const auto& c : keys->PersonalCertificates())
    if (c->Der == ToDer(voterA_->cert.get())) mine.push_back(c);
  ASSERT_EQ(mine.size(), 1u);
  RecordingPin pin({"000000", "111111", "222222"});
  auto key = keys->AcquirePrivateKey(*mine[0], &pin);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->LogIn(), TokenLogin::PinLocked);
  ASSERT_EQ(pin.asked.size(), 3u);
  EXPECT_FALSE(pin.asked[0].Retry || pin.asked[0].FinalTry);
  EXPECT_TRUE(pin.asked[1].Retry && !pin.asked[1].FinalTry);
  EXPECT_TRUE(pin.asked[2].Retry && pin.asked[2].FinalTry);
  EXPECT_EQ(pin.asked[0].TokenLabel, reader.Label(0));
  EXPECT_EQ(pin.lockedNotices, 1);
  // Locked, the card is not asked again.
  RecordingPin right({kPin});
  auto again = keys->AcquirePrivateKey(*mine[0], &right);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LogIn(), TokenLogin::PinLocked);
  EXPECT_TRUE(right.asked.empty());
}

// Pulled out while the PIN is being typed: the login ends as a card gone, not as a wrong PIN, and
// costs the card no try.
TEST_F(CardTest, CardPulledWhileThePinIsAskedIsGoneNotWrong) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.Start();
  reader.ExportEnv();
  std::string error;
  auto keys = KeyStorage::Load(kProxyModule, &error);
  ASSERT_TRUE(keys) << error;
  CertContextPtr mine;
  for (const auto& c : keys->PersonalCertificates())
    if (c->Der == ToDer(voterA_->cert.get())) mine = c;
  ASSERT_TRUE(mine);
  RecordingPin pin({kPin});
  pin.whileAsked = [&] { reader.Remove(0); };
  auto key = keys->AcquirePrivateKey(*mine, &pin);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->LogIn(), TokenLogin::TokenGone);
  EXPECT_EQ(pin.asked.size(), 1u);
  key.reset();
  reader.Insert(0);
  RecordingPin again({kPin});
  key = keys->AcquirePrivateKey(*mine, &again);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->LogIn(), TokenLogin::Ready);
  ASSERT_EQ(again.asked.size(), 1u);
  EXPECT_FALSE(again.asked[0].Retry || again.asked[0].FinalTry);
}

// Cards in and out under one key storage on the proxy module: the late card is seen by the wait
// (the proxy has no slot events), a card pulled out makes the signature fail without a hang, a
// card swapped for another between two looks is read anew.
TEST_F(CardTest, CardsComeGoAndAreSwapped) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.AddCard("other", voterB_->key.get(), voterB_->cert.get());
  reader.Start();
  reader.ExportEnv();
  std::string error;
  auto keys = KeyStorage::Load(kProxyModule, &error);
  ASSERT_TRUE(keys) << error;
  auto certOf = [&](X509* cert) -> CertContextPtr {
    for (const auto& c : keys->PersonalCertificates())
      if (c->Der == ToDer(cert)) return c;
    return nullptr;
  };
  // A DigestInfo of SHA-256 over 32 bytes, as CMS hands it to the key.
  std::vector<unsigned char> digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  digestInfo.resize(digestInfo.size() + 32, 0x5a);
  auto verifies = [&](X509* cert, const std::vector<unsigned char>& sig) {
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digestInfo.data(), digestInfo.size()) == 1;
  };

  CertContextPtr a = certOf(voterA_->cert.get());
  ASSERT_TRUE(a);
  EXPECT_FALSE(certOf(voterB_->cert.get()));

  // Pulled out after the key was acquired: the signature fails, and with the card back a new key signs.
  RecordingPin pin({kPin});
  auto key = keys->AcquirePrivateKey(*a, &pin);
  ASSERT_TRUE(key);
  reader.Remove(0);
  std::vector<unsigned char> sig;
  EXPECT_FALSE(key->Sign(digestInfo.data(), digestInfo.size(), sig));
  EXPECT_TRUE(key->TokenGone());
  EXPECT_EQ(key->LogIn(), TokenLogin::TokenGone);
  EXPECT_TRUE(pin.asked.empty()) << "asked for the PIN of a card that is out";
  key.reset();
  reader.Insert(0);
  a = certOf(voterA_->cert.get());
  ASSERT_TRUE(a);
  key = keys->AcquirePrivateKey(*a, &pin);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Sign(digestInfo.data(), digestInfo.size(), sig));
  EXPECT_TRUE(verifies(voterA_->cert.get(), sig));
  key.reset();

  // Swapped between two looks: the other card's certificate only, and no key for the first.
  reader.Remove(0);
  reader.Insert(1);
  EXPECT_TRUE(certOf(voterB_->cert.get()));
  EXPECT_FALSE(certOf(voterA_->cert.get()));
  EXPECT_FALSE(keys->AcquirePrivateKey(*a, &pin));

  // Late: the wait sees the card that comes while it waits.
  reader.Remove(1);
  EXPECT_FALSE(certOf(voterA_->cert.get()));
  auto inserted = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    reader.InsertNoWait(0);
  });
  bool seen = false;
  for (int i = 0; i < 3 && !seen; ++i) seen = keys->WaitForTokenChange(10s) && certOf(voterA_->cert.get());
  inserted.get();
  EXPECT_TRUE(seen);
}

// A card taken out before the ballot: one reply with an error, the agent goes on, and the ballot
// with the card back in is signed.
TEST_F(CardTest, BallotWithoutTheCardFailsAndTheNextOneSigns) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.Start();
  server_->SetMode(ServerMode::Ok);
  auto agent = Agent(reader, kPin);
  EXPECT_EQ(Ballot(*agent).first, "") << agent->Log();
  reader.Remove(0);
  const auto failed = Ballot(*agent);
  EXPECT_NE(failed.first, "");
  EXPECT_FALSE(failed.second.empty());
  EXPECT_TRUE(agent->Running());
  reader.Insert(0);
  EXPECT_EQ(Ballot(*agent).first, "") << agent->Log();
  ExpectSignedBy(*agent, voterA_->cert.get());
  EXPECT_EQ(agent->Stop(), 0) << agent->Log();
}

// Pulled out after the login, while the worker connects to the ballot server (the moment it
// reports connecting), in this process's own worker on the proxy module: the ballot ends with the
// card's own message and Line in the one reply, nothing reaches the server, and with the card back
// the next ballot is signed.
TEST_F(CardTest, CardPulledBetweenTheChoiceAndTheSignatureEndsTheBallotAsGone) {
  VirtualCard reader(kPin, 3);
  reader.AddCard("voter", voterA_->key.get(), voterA_->cert.get());
  reader.Start();
  reader.ExportEnv();
  server_->SetMode(ServerMode::Ok);
  TSettings settings = TSettings::Defaults(std::to_string(UnusedLoopbackPort()));
  auto conf = AgentSettings(*world_, reader.Dir() + "/user-inprocess", "localhost:" + std::to_string(server_->Port()));
  conf["Pkcs11Module"] = kProxyModule;
  conf["CertHash"] = Sha1Hex(voterA_->cert.get(), true);
  for (const auto& [name, value] : conf) ASSERT_TRUE(SetSetting(settings, name, value)) << name;
  RegisterPlatformMethods();
  std::string error;
  std::unique_ptr<KeyStorage> keys = KeyStorage::Load(kProxyModule, &error);
  ASSERT_NE(keys, nullptr) << error;
  std::atomic<bool> armed{false};
  RecordingSink sink([&](int code, long long) {
    if (code == NotifyConnecting && armed.exchange(false)) reader.Remove(0);
  });
  RecordingPin pin({kPin, kPin});
  TServices services;
  services.Notify = &sink;
  services.Keys = keys.get();
  services.Pin = &pin;
  {
    TestWorker gateway(settings, services);
    ASSERT_GT(gateway.port, 0);
    const std::string post = BallotPost(Query(), kBody);
    const size_t before = server_->Requests().size();

    armed = true;
    const std::string target = RedirectTarget(Exchange(gateway.port, post).bytes);
    ASSERT_EQ(target.rfind(Site() + "/err?", 0), 0u) << target;
    auto values = QueryOf(target);
    EXPECT_EQ(values["code"].substr(values["code"].find('@') + 1), "3155") << values["code"];
    EXPECT_EQ(values["msg"], FmtLoadStr(MsgTokenGone, {reader.Label(0)}));
    EXPECT_FALSE(armed.load());
    EXPECT_EQ(pin.asked.size(), 1u);
    EXPECT_EQ(server_->Requests().size(), before);

    reader.Insert(0);
    EXPECT_EQ(RedirectTarget(Exchange(gateway.port, post).bytes).rfind(Site() + "/ok?", 0), 0u);
    ASSERT_EQ(server_->Requests().size(), before + 1);
    EXPECT_EQ(server_->Requests().back().problem, "");
    gateway.Stop();
  }
  keys.reset();
  ReleasePlatformMethods();
}

}  // namespace
}  // namespace kovrax::test
