// GNOME's proxy settings through GIO, on a memory backend and a schema folder made by the test.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/GioLibrary.h"
#include "platform/ProxySettings.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

const std::string kFixtures = std::string(KOVRAX_TEST_FIXTURES) + "/proxy";
// Copies of these installed files are compiled into folders made by the tests, so the machine must
// have the GNOME proxy schema and enums installed.
const char* const kSystemSchema = "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml";
const char* const kSystemEnums = "/usr/share/glib-2.0/schemas/org.gnome.desktop.enums.xml";

// Deleters that let unique_ptr drop the GIO references these tests own.
struct SourceUnref {
  void operator()(GSettingsSchemaSource* s) const { g_settings_schema_source_unref(s); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using SourcePtr = std::unique_ptr<GSettingsSchemaSource, SourceUnref>;
using BackendPtr = std::unique_ptr<GSettingsBackend, ObjectUnref>;
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

// A compiled schema folder holding copies of the given schema files.
SourcePtr CompiledSource(const test::TempDir& dir, std::initializer_list<std::string> schemas) {
  // Each file keeps its base name; with no '/' in the name, rfind gives npos and npos + 1 wraps to
  // 0, which keeps the whole name.
  for (const std::string& file : schemas) {
    test::WriteFile(dir / file.substr(file.rfind('/') + 1), test::ReadFile(file));
  }
  std::string output;
  // A failed compile returns null, and every caller asserts on the result.
  if (test::RunCommand("glib-compile-schemas '" + dir.Path() + "'", &output) != 0) {
    ADD_FAILURE() << "glib-compile-schemas: " << output;
    return nullptr;
  }
  GError* error = nullptr;
  // No parent source is given, so only the schemas compiled into this folder can be found.
  SourcePtr source(g_settings_schema_source_new_from_directory(dir.Path().c_str(), nullptr, FALSE, &error));
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return source;
}

SettingsPtr Open(GSettingsSchemaSource* source, GSettingsBackend* backend, const char* id) {
  // A non-recursive lookup: null when the schema is not in this source, which makes Open return
  // null too.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, FALSE);
  if (!schema) return nullptr;
  SettingsPtr settings(g_settings_new_full(schema, backend, nullptr));
  // g_settings_new_full holds its own reference to the schema, so the lookup's reference is
  // dropped here.
  g_settings_schema_unref(schema);
  return settings;
}

// The http fields have defaults, so a case that lists only six values leaves the HTTP proxy empty,
// with port 0.
struct Keys {
  const char* mode;
  const char* autoconfigUrl;
  const char* httpsHost;
  int httpsPort;
  const char* socksHost;
  int socksPort;
  const char* httpHost = "";
  int httpPort = 0;
};

// Writes all eight keys into the given backend. The ASSERT returns from this function only, so the
// test carries on with whatever keys were already set.
void Apply(GSettingsSchemaSource* source, GSettingsBackend* backend, const Keys& k) {
  SettingsPtr proxy = Open(source, backend, "org.gnome.system.proxy");
  SettingsPtr https = Open(source, backend, "org.gnome.system.proxy.https");
  SettingsPtr socks = Open(source, backend, "org.gnome.system.proxy.socks");
  SettingsPtr http = Open(source, backend, "org.gnome.system.proxy.http");
  ASSERT_TRUE(proxy && https && socks && http);
  g_settings_set_string(proxy.get(), "mode", k.mode);
  g_settings_set_string(proxy.get(), "autoconfig-url", k.autoconfigUrl);
  g_settings_set_string(https.get(), "host", k.httpsHost);
  g_settings_set_int(https.get(), "port", k.httpsPort);
  g_settings_set_string(socks.get(), "host", k.socksHost);
  g_settings_set_int(socks.get(), "port", k.socksPort);
  g_settings_set_string(http.get(), "host", k.httpHost);
  g_settings_set_int(http.get(), "port", k.httpPort);
}

// Every case expected to yield settings carries the direct flag alongside its own flag.
constexpr unsigned D = PROXY_TYPE_DIRECT;

TEST(ProxySettingsGnome, ModesAndHosts_MapOntoFlagsAndTexts) {
  test::TempDir dir("kovrax-gschema");
  SourcePtr source = CompiledSource(dir, {kSystemSchema, kSystemEnums});
  ASSERT_TRUE(source);
  struct Case {
    const char* name;
    Keys keys;
    bool present;
    unsigned flags;
    const char* server;
    const char* scriptUrl;
  };
  // Worked cases: HTTP "p.example:8080" alone becomes "https=p.example:8080"; once an HTTPS host
  // is set, the HTTP host is dropped; a host without a port, or one with a path or user info,
  // gives no settings at all; "auto" without a script URL gives auto-detection even when hosts are
  // set.
  const Case cases[] = {
      {"none", {"none", "", "h.example", 3128, "", 0}, false, 0, "", ""},
      {"manual https and socks",
       {"manual", "", "h.example", 3128, "s.example", 1080},
       true,
       D | PROXY_TYPE_PROXY,
       "https=h.example:3128;socks=s.example:1080",
       ""},
      {"manual socks only",
       {"manual", "", "", 0, "s.example", 1080},
       true,
       D | PROXY_TYPE_PROXY,
       "socks=s.example:1080",
       ""},
      {"manual host without port", {"manual", "", "h.example", 0, "", 0}, false, 0, "", ""},
      {"manual hosts with a path or user info name no proxy",
       {"manual", "", "h.example/x", 3128, "u@s.example", 1080},
       false,
       0,
       "",
       ""},
      {"manual http only, as the settings panel leaves one proxy for everything",
       {"manual", "", "", 0, "", 0, "p.example", 8080},
       true,
       D | PROXY_TYPE_PROXY,
       "https=p.example:8080",
       ""},
      {"manual http and https",
       {"manual", "", "h.example", 3128, "", 0, "p.example", 8080},
       true,
       D | PROXY_TYPE_PROXY,
       "https=h.example:3128",
       ""},
      {"manual http and socks",
       {"manual", "", "", 0, "s.example", 1080, "p.example", 8080},
       true,
       D | PROXY_TYPE_PROXY,
       "https=p.example:8080;socks=s.example:1080",
       ""},
      {"manual http without port", {"manual", "", "", 0, "", 0, "p.example", 0}, false, 0, "", ""},
      {"manual nothing", {"manual", "", "", 0, "", 0}, false, 0, "", ""},
      {"auto with script",
       {"auto", "http://cfg.example/proxy.pac", "", 0, "", 0},
       true,
       D | PROXY_TYPE_AUTO_PROXY_URL,
       "",
       "http://cfg.example/proxy.pac"},
      {"auto without script detects", {"auto", "", "h.example", 3128, "", 0}, true, D | PROXY_TYPE_AUTO_DETECT, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh memory backend for each case keeps the keys of one case out of the next.
    BackendPtr backend(g_memory_settings_backend_new());
    Apply(source.get(), backend.get(), c.keys);
    const auto got = ProxyOptionsFromGnome(source.get(), backend.get());
    // The result is only compared further when settings were expected.
    ASSERT_EQ(got.has_value(), c.present);
    if (!got) continue;
    EXPECT_EQ(got->Flags, c.flags);
    EXPECT_EQ(got->ProxyServer, c.server);
    EXPECT_EQ(got->AutoConfigUrl, c.scriptUrl);
    EXPECT_EQ(got->Source, "gnome");
  }
}

TEST(ProxySettingsGnome, SchemaNotInstalled_MeansNoSettings) {
  test::TempDir dir("kovrax-gschema");
  // The source compiles fine but lacks org.gnome.system.proxy, so the lookup finds nothing and the
  // result is empty.
  SourcePtr source = CompiledSource(dir, {kFixtures + "/gnome/org.example.unrelated.gschema.xml"});
  ASSERT_TRUE(source);
  BackendPtr backend(g_memory_settings_backend_new());
  EXPECT_FALSE(ProxyOptionsFromGnome(source.get(), backend.get()));
}

// Where GIO's default schema source looks, judged without GIO: a folder of the environment whose
// compiled schemas hold the proxy schema is enough, and only such a folder.
TEST(ProxySettingsGnome, SchemaFolders_DecideWhetherGioIsNeeded) {
  test::TempDir dir("kovrax-gschema-folders");
  // The ASSERT inside the lambda only leaves the lambda, so the test goes on after a failed
  // compile.
  auto compile = [&dir](const std::string& folder, std::initializer_list<std::string> schemas) {
    for (const std::string& file : schemas) {
      test::WriteFile(dir / (folder + "/" + file.substr(file.rfind('/') + 1)), test::ReadFile(file));
    }
    ASSERT_EQ(test::RunCommand("glib-compile-schemas '" + (dir / folder) + "'"), 0);
  };
  const std::string unrelated = kFixtures + "/gnome/org.example.unrelated.gschema.xml";
  compile("proxy", {kSystemSchema, kSystemEnums});
  compile("other", {unrelated});
  compile("data-proxy/glib-2.0/schemas", {kSystemSchema, kSystemEnums});
  compile("home-proxy/.local/share/glib-2.0/schemas", {kSystemSchema, kSystemEnums});
  compile("data-other/glib-2.0/schemas", {unrelated});
  // An empty compiled file, which must not count as holding the schema.
  test::WriteFile(dir / "data-empty/glib-2.0/schemas/gschemas.compiled", "");
  // The id across the boundary of two reads, for the reader that goes by bytes.
  test::WriteFile(dir / "straddling/gschemas.compiled", std::string(65536 - 10, 'x') + "org.gnome.system.proxy");
  // Never created, so a variable pointing here names a folder with no schemas.
  const std::string none = dir / "none";

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool needed;
  };
  // GSETTINGS_SCHEMA_DIR and XDG_DATA_DIRS hold colon-separated lists; each data folder is
  // searched under glib-2.0/schemas; an empty XDG_DATA_HOME falls back to HOME/.local/share.
  const Case cases[] = {
      {"nothing anywhere", {{"XDG_DATA_HOME", none}, {"XDG_DATA_DIRS", none}}, false},
      {"only other schemas",
       {{"GSETTINGS_SCHEMA_DIR", dir / "other"},
        {"XDG_DATA_HOME", dir / "data-other"},
        {"XDG_DATA_DIRS", dir / "data-other:" + (dir / "data-empty")}},
       false},
      {"schema folder",
       {{"GSETTINGS_SCHEMA_DIR", dir / "proxy"}, {"XDG_DATA_HOME", none}, {"XDG_DATA_DIRS", none}},
       true},
      {"second of several schema folders",
       {{"GSETTINGS_SCHEMA_DIR", dir / "other:" + (dir / "proxy")}, {"XDG_DATA_HOME", none}, {"XDG_DATA_DIRS", none}},
       true},
      {"id across a read boundary",
       {{"GSETTINGS_SCHEMA_DIR", dir / "straddling"}, {"XDG_DATA_HOME", none}, {"XDG_DATA_DIRS", none}},
       true},
      {"user data folder", {{"XDG_DATA_HOME", dir / "data-proxy"}, {"XDG_DATA_DIRS", none}}, true},
      {"home folder when XDG_DATA_HOME is empty",
       {{"XDG_DATA_HOME", ""}, {"HOME", dir / "home-proxy"}, {"XDG_DATA_DIRS", none}},
       true},
      {"second system data folder",
       {{"XDG_DATA_HOME", none}, {"XDG_DATA_DIRS", dir / "data-other:" + (dir / "data-proxy")}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names missing from the case map read as unset, so the real process environment never enters
    // a case.
    const EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(GnomeProxySchemaMayBeInstalled(env), c.needed);
  }
}

// A folder whose compiled schemas change between two looks is read again.
TEST(ProxySettingsGnome, SchemaInstalledLater_IsSeen) {
  test::TempDir dir("kovrax-gschema-later");
  const std::string schemas = dir / "data/glib-2.0/schemas";
  // Both variables name the same folder, so a single folder decides every answer.
  const EnvLookup env = [&dir](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME" || name == "XDG_DATA_DIRS") return dir / "data";
    return std::nullopt;
  };
  const std::string unrelated = kFixtures + "/gnome/org.example.unrelated.gschema.xml";
  test::WriteFile(schemas + "/org.example.unrelated.gschema.xml", test::ReadFile(unrelated));
  ASSERT_EQ(test::RunCommand("glib-compile-schemas '" + schemas + "'"), 0);
  // The three looks are no, yes after the proxy schema is added and recompiled, and no again after
  // it is removed and recompiled, so an earlier answer must not outlive a change to the compiled
  // file.
  EXPECT_FALSE(GnomeProxySchemaMayBeInstalled(env));
  test::WriteFile(schemas + "/org.gnome.system.proxy.gschema.xml", test::ReadFile(kSystemSchema));
  test::WriteFile(schemas + "/org.gnome.desktop.enums.xml", test::ReadFile(kSystemEnums));
  ASSERT_EQ(test::RunCommand("glib-compile-schemas '" + schemas + "'"), 0);
  EXPECT_TRUE(GnomeProxySchemaMayBeInstalled(env));
  std::remove((schemas + "/org.gnome.system.proxy.gschema.xml").c_str());
  ASSERT_EQ(test::RunCommand("glib-compile-schemas '" + schemas + "'"), 0);
  EXPECT_FALSE(GnomeProxySchemaMayBeInstalled(env));
}

// The default source and backend, as the agent uses them: the variables must be set before GIO
// first looks at them, so they are set when the test program starts.
class GnomeDefaults : public ::testing::Environment {
 public:
  // A global environment is set up before any test runs, so GIO finds these variables when it
  // first chooses its defaults.
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("kovrax-gschema-default");
    test::WriteFile(*dir_ / "org.gnome.system.proxy.gschema.xml", test::ReadFile(kSystemSchema));
    test::WriteFile(*dir_ / "org.gnome.desktop.enums.xml", test::ReadFile(kSystemEnums));
    ASSERT_EQ(test::RunCommand("glib-compile-schemas '" + dir_->Path() + "'"), 0);
    setenv("GSETTINGS_SCHEMA_DIR", dir_->Path().c_str(), 1);
    // The memory backend keeps the tests from touching a real desktop's settings.
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  // The folder is removed only after every test has run.
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test::TempDir> dir_;
};
// Registered during static initialisation, before main runs the tests; gtest owns and deletes the
// environment.
const auto* const kGnomeDefaults = ::testing::AddGlobalTestEnvironment(new GnomeDefaults);

// A manual HTTPS proxy "default.example:8080" in GIO's default (memory) settings while `read`
// runs; false when GIO chose another backend, whose settings might be a real desktop's.
bool WithManualProxyInDefaultSettings(const std::function<void()>& read) {
  // The default backend comes back as a new reference, which BackendPtr drops.
  BackendPtr backend(g_settings_backend_get_default());
  // A backend chosen by GIO before the variables were set is left untouched, and the caller skips.
  if (std::string(G_OBJECT_TYPE_NAME(backend.get())) != "GMemorySettingsBackend") return false;
  SettingsPtr proxy(g_settings_new("org.gnome.system.proxy"));
  SettingsPtr https(g_settings_new("org.gnome.system.proxy.https"));
  g_settings_set_string(proxy.get(), "mode", "manual");
  g_settings_set_string(https.get(), "host", "default.example");
  g_settings_set_int(https.get(), "port", 8080);
  read();
  // Resets the keys so later tests of this process start from the schema defaults.
  g_settings_reset(proxy.get(), "mode");
  g_settings_reset(https.get(), "host");
  g_settings_reset(https.get(), "port");
  return true;
}

TEST(ProxySettingsGnome, DefaultSourceAndBackend_ReadManualSettings) {
  std::optional<ProxyOptions> got;
  if (!WithManualProxyInDefaultSettings([&] { got = ProxyOptionsFromGnome(); })) {
    GTEST_SKIP() << "GIO chose its settings backend before the test program could";
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ProxyServer, "https=default.example:8080");
}

// Without GIO there are no GNOME settings, even where GIO would find a manual proxy.
TEST(ProxySettingsGnome, GioMissing_MeansNoSettings) {
  // A library name that cannot be opened, so this GioLibrary stays without GIO and keeps the
  // loader's message.
  GioLibrary missing("libkovrax-no-such-gio.so.0", "for GNOME's proxy settings");
  std::optional<ProxyOptions> withGio, withoutGio;
  if (!WithManualProxyInDefaultSettings([&] {
        // Both reads see the same manual proxy in the default settings; only the GIO handle
        // differs.
        withGio = ProxyOptionsFromGnome(DefaultGio(), ProcessEnvironment());
        withoutGio = ProxyOptionsFromGnome(missing, ProcessEnvironment());
      })) {
    GTEST_SKIP() << "GIO chose its settings backend before the test program could";
  }
  EXPECT_TRUE(withGio);
  EXPECT_FALSE(withoutGio);
  // The error text comes from the dynamic loader and names the missing file.
  EXPECT_NE(missing.Error().find("libkovrax-no-such-gio.so.0: cannot open shared object file"), std::string::npos);
}

}  // namespace
}  // namespace kovrax
