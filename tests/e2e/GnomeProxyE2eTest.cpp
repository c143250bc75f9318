// GNOME's manual proxy as the settings panel leaves it when one proxy serves everything (only the
// HTTP proxy filled in): a ballot through this process's own gateway worker reaches the ballot
// server through that proxy, and the log names it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "app/TerminalPinPrompt.h"
#include "base/Codepage.h"
#include "gateway/ActiveXThreadUnit.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/PlatformKeys.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/ConnectProxy.h"

namespace kovrax::test {
namespace {

// The test copies GNOME's installed proxy schema and the enums it uses, so both files must exist
// on the machine.
const char* const kSystemSchema = "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml";
const char* const kSystemEnums = "/usr/share/glib-2.0/schemas/org.gnome.desktop.enums.xml";

// The desktop's settings in memory, with GNOME's proxy schema: set before GIO first looks.
class GnomeInMemory : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("kovrax-gschema-e2e");
    WriteFile(*dir_ / "org.gnome.system.proxy.gschema.xml", ReadFile(kSystemSchema));
    WriteFile(*dir_ / "org.gnome.desktop.enums.xml", ReadFile(kSystemEnums));
    // glib-compile-schemas compiles the schemas in the directory, and GSettings then reads them
    // from there; the path is quoted for the shell.
    ASSERT_EQ(RunCommand("glib-compile-schemas '" + dir_->Path() + "'"), 0);
    setenv("GSETTINGS_SCHEMA_DIR", dir_->Path().c_str(), 1);
    // With the memory backend, every value written during the run stays in this process and
    // vanishes with it.
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};
// Registered during static initialisation, so it runs before any test creates a GSettings object;
// gtest owns the environment and deletes it.
const auto* const kGnomeInMemory = ::testing::AddGlobalTestEnvironment(new GnomeInMemory);

// Ignores coded notifications and keeps each text line, converted from CP1250 to UTF-8, for the
// checks at the end.
class LogSink : public INotifySink {
 public:
  void Post(int, long long) override {}
  void PostText(std::string cp1250) override {
    // The gateway worker posts from its own thread while the test reads, so both sides take the
    // mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Cp1250ToUtf8(cp1250));
  }
  std::string VersionLine() override { return "KovraX test"; }
  // Returns a copy made under the lock, so callers never see the vector while it grows.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

TEST(GnomeProxyE2eTest, HttpOnlyManualProxy_CarriesTheBallot) {
  // g_object_get hands back its own reference to the backend, which is dropped as soon as its type
  // name has been read.
  SettingsPtr backendCheck(g_settings_new("org.gnome.system.proxy"));
  GSettingsBackend* backend = nullptr;
  g_object_get(backendCheck.get(), "backend", &backend, nullptr);
  const std::string backendType = backend ? G_OBJECT_TYPE_NAME(backend) : "";
  if (backend) g_object_unref(backend);
  // Never write into a real desktop's settings.
  if (backendType != "GMemorySettingsBackend") GTEST_SKIP() << "GIO chose " << backendType;

  signal(SIGPIPE, SIG_IGN);
  AgentWorld world;
  BallotServerDouble server(world.ballot);
  server.SetMode(ServerMode::Ok);
  ConnectProxy proxy;
  const std::string site = "https://localhost:" + std::to_string(server.Port());
  setenv("KOVRAX_PKCS11_PIN", world.token->Pin().c_str(), 1);
  world.token->Activate();

  SettingsPtr http(g_settings_new("org.gnome.system.proxy.http"));
  // Mode is set on the base schema, while host and port go only into the http child schema; the
  // https keys keep their defaults, as the panel leaves them.
  g_settings_set_string(backendCheck.get(), "mode", "manual");
  g_settings_set_string(http.get(), "host", "127.0.0.1");
  g_settings_set_int(http.get(), "port", proxy.Port());

  TSettings settings = TSettings::Defaults(std::to_string(UnusedLoopbackPort()));
  for (const auto& [name, value] :
       AgentSettings(world, world.dir / "user-gnome", "localhost:" + std::to_string(server.Port())))
    ASSERT_TRUE(SetSetting(settings, name, value)) << name;
  RegisterPlatformMethods();
  std::string error;
  std::unique_ptr<KeyStorage> keys = KeyStorage::Load(settings.Pkcs11Module, &error);
  ASSERT_NE(keys, nullptr) << error;
  LogSink sink;
  TServices services;
  services.Notify = &sink;
  services.Keys = keys.get();
  const std::unique_ptr<IPinPrompt> pin = MakeHeadlessPinPrompt();  // the environment's PIN
  services.Pin = pin.get();
  {
    TActiveXThread gateway(settings, services);
    // Waits up to ten seconds for the listening port; a result of zero or less means the worker
    // never listened.
    const int port = gateway.WaitListening(std::chrono::seconds(10));
    ASSERT_GT(port, 0);
    const std::string post = BallotPost(
        {{"Server", site + "/glasuj"}, {"OkURL", site + "/ok"}, {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"}},
        "glas=1");
    EXPECT_EQ(Exchange(port, post).bytes, "HTTP/1.1 302\r\nLocation: " + site + "/ok\r\n\r\n");
    gateway.Stop();
  }
  keys.reset();
  ReleasePlatformMethods();
  // Restores the three keys to their schema defaults once the worker has stopped.
  g_settings_reset(backendCheck.get(), "mode");
  g_settings_reset(http.get(), "host");
  g_settings_reset(http.get(), "port");

  EXPECT_EQ(server.Requests().size(), 1u);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // Exactly one tunnel was opened, and its CONNECT names the ballot server's localhost and port.
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT localhost:" + std::to_string(server.Port()) + " ", 0), 0u);
  const std::vector<std::string> lines = sink.Lines();
  // The HTTP-only setting is logged as the HTTPS proxy, tagged with the GNOME settings as its
  // source.
  const std::string want = "B: Proxy: HTTPS proxy " + proxy.Address() + " (nastavitve GNOME)";
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace kovrax::test
