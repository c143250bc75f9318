/*
 * Checks how TSettings gets its values: the defaults, ToInt's fallback, one config file read line
 * by line, several files in order with the command-line port last, and the privileged mode. Files
 * hold "name = value" lines whose names match in any case. LoadConfigFile and LoadConfigFrom do
 * not fail on bad lines; they return report strings for lines they could not use. In privileged
 * mode, names for which OnlySystemMaySet is true are taken only from the first file in the list,
 * the system file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/Messages.h"
#include "base/Settings.h"

namespace kovrax {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kovrax-settings-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique name and creates the folder; the destructor
    // removes it with everything inside.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    // Creates missing parent folders first, so nested names like "xdg/kovrax/kovrax.conf" work. It
    // writes the bytes unchanged and returns the full path.
    fs::create_directories(fs::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    return path_ + "/" + name;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(Settings, DefaultsFillTheSlots) {
  TSettings s = TSettings::Defaults();
  EXPECT_EQ(s.Port, "81");
  EXPECT_EQ(s.VersionId, "Kovra_V3.0");
  EXPECT_EQ(s.ErrorPage, LoadTextResource("Error500"));
  EXPECT_EQ(s.IssuerHashes, "u3a4979b4,ub82071fa,ud3c6c554,s97df913d,scabd2a79");
  EXPECT_EQ(s.Protocol, "TLSv12");
  EXPECT_EQ(s.TimeTolerance, "30");
  EXPECT_EQ(s.VerifyFlags, "3");
  EXPECT_EQ(s.DetailedErrorCode, "1");
  EXPECT_EQ(s.ReceiptSignerUnit, "Kovra");
  EXPECT_EQ(s.ReceiptSignerOrganization, "Melsa, d.o.o.");
  for (const std::string* empty : {&s.ReceiptPath, &s.BallotPath, &s.ServerUrl, &s.OkUrl, &s.CertHash, &s.Cipher,
                                   &s.SpareSetting, &s.ReceiptDocument, &s.ErrorCode, &s.ErrorText})
    EXPECT_EQ(*empty, "");
  // The port text given to Defaults replaces the default port.
  EXPECT_EQ(TSettings::Defaults("8080").Port, "8080");
}

TEST(Settings, ToIntFallsBackWhenNotANumber) {
  struct Case {
    const char* text;
    int fallback;
    int expected;
  } cases[] = {{"30", 30, 30},        {"abc", 30, 30}, {"", 3, 3},   {"2", 3, 2},  {"-5", 0, -5}, {"1x", 0, 0},
               {"99999999999", 7, 7}, {" 4", 0, 4},    {"4 ", 9, 9}, {"+6", 0, 6}, {"-", 1, 1}};
  for (const auto& c : cases) EXPECT_EQ(TSettings::ToInt(c.text, c.fallback), c.expected) << c.text;
}

TEST(Settings, ConfigFileOverridesCaseInsensitivelyAndReportsOddLines) {
  TempDir dir;
  // Comments are skipped, and blanks and a trailing CR are trimmed. An empty value empties the
  // slot (Cipher goes from "X" to ""). An unknown name is reported by its name. A line without '='
  // and a line with an empty name are reported with their line numbers, 6 and 7.
  std::string path = dir.Write("k.conf",
                               "# comment\n"
                               "  port = 9001\r\n"
                               "BALLOTHOST=localhost:8443, volitve.example\n"
                               "Cipher =\n"
                               "NoSuchName = 1\n"
                               "just text\n"
                               "= value\n");
  TSettings s = TSettings::Defaults();
  s.Cipher = "X";
  bool found = false;
  auto report = LoadConfigFile(path, s, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(s.Port, "9001");
  EXPECT_EQ(s.BallotHost, "localhost:8443, volitve.example");
  EXPECT_EQ(s.Cipher, "");
  ASSERT_EQ(report.size(), 3u);
  EXPECT_NE(report[0].find("NoSuchName"), std::string::npos);
  EXPECT_NE(report[1].find(":6:"), std::string::npos);
  EXPECT_NE(report[2].find(":7:"), std::string::npos);
}

TEST(Settings, MissingFileIsNotAnError) {
  TSettings s = TSettings::Defaults();
  bool found = true;
  // A missing file gives no report, sets found to false and leaves the settings as they were.
  EXPECT_TRUE(LoadConfigFile("/nonexistent/kovrax.conf", s, &found).empty());
  EXPECT_FALSE(found);
  EXPECT_EQ(s.Port, "81");
}

TEST(Settings, LaterFilesWinAndTheCommandLinePortWinsOverAll) {
  TempDir dir;
  dir.Write("xdg/kovrax/kovrax.conf", "Port = 1111\nCertHash = AA\n");
  std::string named = dir.Write("named.conf", "Port = 2222\n");
  // The file under XDG_CONFIG_HOME is read first and the KOVRAX_CONFIG file after it. The later
  // file's Port wins, and CertHash, set only in the first, is kept.
  setenv("XDG_CONFIG_HOME", (dir.Path() + "/xdg").c_str(), 1);
  setenv("KOVRAX_CONFIG", named.c_str(), 1);
  TSettings s = TSettings::Defaults();
  LoadConfig(s);
  EXPECT_EQ(s.Port, "2222");
  EXPECT_EQ(s.CertHash, "AA");
  TSettings t = TSettings::Defaults("-8000");
  // The port passed to LoadConfig overrides every file and is kept as text even when it looks
  // invalid.
  LoadConfig(t, "-8000");
  EXPECT_EQ(t.Port, "-8000");
  // These variables are process-wide, so they are cleared to keep later tests from reading these
  // files.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("KOVRAX_CONFIG");
}

// A privileged start (a file capability, setuid) may have been made by any user of the machine:
// what loads code or decides trust comes only from the system's file and the defaults, the rest
// from every file as usual.
class PrivilegedSettings : public ::testing::Test {
 protected:
  TempDir dir;
  // The first path given to LoadConfigFrom is treated as the system file; this one exists only
  // once a case writes it.
  const std::string system = dir.Path() + "/system.conf";
  const std::string missingSystem = dir.Path() + "/no-system.conf";
  std::string user = dir.Path() + "/user.conf";
};

TEST_F(PrivilegedSettings, UserFileSetsOnlyWhatLoadsNoCodeAndDecidesNoTrust) {
  struct Case {
    const char* name;
    bool userMaySet;
  } cases[] = {
      {"Port", true},
      {"ReceiptPath", true},
      {"BallotPath", true},
      {"ServerUrl", true},
      {"OkUrl", true},
      {"CertHash", true},
      {"Protocol", true},
      {"Cipher", true},
      {"TimeTolerance", true},
      {"DetailedErrorCode", true},
      {"ProxyServer", true},
      {"ProxyAutoConfigUrl", true},
      {"ProxyAutoDetect", true},
      {"Log", true},
      {"ExchangeDeadline", true},
      {"DownloadLifetime", true},
      {"SendPause", true},
      {"Pkcs11Module", false},
      {"UserStoreDir", false},
      {"MachineStoreDir", false},
      {"SystemTrustBundle", false},
      {"IssuerHashes", false},
      {"VerifyFlags", false},
      {"BallotHost", false},
      {"PageOrigins", false},
      {"ReceiptSignerUnit", false},
      {"ReceiptSignerOrganization", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("user.conf", std::string(c.name) + " = 7\n");
    const TSettings defaults = TSettings::Defaults();
    TSettings set = defaults;
    // Confirms that 7 really changes the slot, so the equality checks below can tell set from
    // passed over.
    ASSERT_TRUE(SetSetting(set, c.name, "7"));
    ASSERT_FALSE(set == defaults);
    EXPECT_EQ(OnlySystemMaySet(c.name), !c.userMaySet);

    TSettings privileged = defaults;
    // Privileged with no system file, a system-only name in the user file is ignored and produces
    // exactly one report naming it.
    const auto report = LoadConfigFrom(privileged, {missingSystem, user}, true);
    EXPECT_EQ(privileged == set, c.userMaySet);
    EXPECT_EQ(privileged == defaults, !c.userMaySet);
    if (c.userMaySet) {
      EXPECT_TRUE(report.empty());
    } else {
      EXPECT_EQ(report, std::vector<std::string>{FmtLoadStr(MsgUserSettingsPassedOver, {c.name})});
    }

    TSettings unprivileged = defaults;
    // Unprivileged, the user file sets every name and produces no report.
    EXPECT_TRUE(LoadConfigFrom(unprivileged, {missingSystem, user}, false).empty());
    EXPECT_TRUE(unprivileged == set);

    TSettings fromSystem = defaults;
    // The same line in the system file is accepted even when privileged.
    dir.Write("system.conf", std::string(c.name) + " = 7\n");
    EXPECT_TRUE(LoadConfigFrom(fromSystem, {system, missingSystem}, true).empty());
    EXPECT_TRUE(fromSystem == set);
  }
}

TEST_F(PrivilegedSettings, OneLineNamesEveryPassedOverSettingOnce) {
  dir.Write("system.conf", "Pkcs11Module = /usr/lib/chosen.so\nVerifyFlags = 3\n");
  dir.Write("user.conf", "pkcs11module = /home/u/own.so\nPort = 8081\nVERIFYFLAGS = 0\nNoSuchName = 1\n");
  const std::string named = dir.Write("named.conf", "Pkcs11Module = /tmp/other.so\nBallotHost = evil.example\n");
  TSettings s = TSettings::Defaults();
  // User and named files are passed over alike for system-only names. Names are matched in any
  // case but reported in their table spelling. Each is named once in order of first appearance, in
  // one comma-joined report after the unknown-name report. The "9000" argument still sets Port.
  const auto report = LoadConfigFrom(s, {system, user, named}, true, "9000");
  EXPECT_EQ(s.Pkcs11Module, "/usr/lib/chosen.so");
  EXPECT_EQ(s.VerifyFlags, "3");
  EXPECT_EQ(s.BallotHost, TSettings::Defaults().BallotHost);
  EXPECT_EQ(s.Port, "9000");
  ASSERT_EQ(report.size(), 2u);
  EXPECT_NE(report[0].find("NoSuchName"), std::string::npos);
  EXPECT_EQ(report[1], FmtLoadStr(MsgUserSettingsPassedOver, {"Pkcs11Module, VerifyFlags, BallotHost"}));
}

}  // namespace
}  // namespace kovrax
