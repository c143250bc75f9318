// The diagnostics log: its line form, its file's mode, rotation, when it is on, and the sink
// that copies the worker's status lines into it.
#include "base/DiagnosticsLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "base/Codepage.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using test::ReadFile;
using test::TempDir;

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  // Remembers the variable's current value before changing it so the destructor can put it back. A
  // nullopt value unsets the variable instead of setting it empty, and the cases below treat an
  // empty KOVRAX_LOG differently from an unset one.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Restores the remembered value, or unsets the variable if it was unset when the object was
  // made. Nested EnvVar objects for the same name must therefore end in reverse order of creation,
  // which block scope gives.
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Holds the caller's pointer, not a copy, so the name passed in must outlive the object; every
  // use here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Splits at '\n' and drops the newline. A last line without a newline is still returned, and an
// empty text gives no lines, which the line counts below rely on.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Keeps the setuid, setgid and sticky bits along with the permission bits, so any extra special
  // bit also fails the 0600 and 0700 comparisons. A failed stat gives 0, which never equals those
  // modes.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Records what reaches the sink behind the diagnostics sink.
class RecordingSink : public INotifySink {
 public:
  // Each call is stored in arrival order so a test can compare the exact sequence the diagnostics
  // sink passed on.
  void Post(int code, long long value) override { posts.emplace_back(code, value); }
  void PostText(std::string cp1250) override { texts.push_back(std::move(cp1250)); }
  // A fixed reply lets a test see that VersionLine is answered by this inner sink.
  std::string VersionLine() override { return "KovraX V9"; }
  std::vector<std::pair<int, long long>> posts;
  std::vector<std::string> texts;
};

TEST(DiagnosticsLog, LineCarriesTimeSiteAndOneLineOfText) {
  struct Case {
    TLogSite site;
    std::string text;
    std::string expected;  // after the timestamp and its space
  };
  const Case cases[] = {
      {{"/src/Client/gateway/HttpPost.cpp", "TActiveXThread::HTTP_Post", 977},
       "R: Napačna dolžina zahtevka",
       "HttpPost.cpp:TActiveXThread::HTTP_Post:977 R: Napačna dolžina zahtevka"},
      {{"./Client/gateway/HttpGet.cpp", "void kovrax::TActiveXThread::HTTP_Get(const std::string&)", 31},
       "B: one\r\ntwo\tthree\x7f",
       "HttpGet.cpp:TActiveXThread::HTTP_Get:31 B: one  two three "},
      {{"Connect_socket.cpp",
        "kovrax::TActiveXThread::Connect_socket(const std::string&)::<lambda(const std::string&)>", 13},
       "B: x",
       "Connect_socket.cpp:TActiveXThread::Connect_socket:13 B: x"},
      {{"a.cpp", "std::vector<std::__cxx11::basic_string<char> > kovrax::Split(const std::string&)", 2},
       "",
       "a.cpp:Split:2 "},
      {{"b.cpp", "void kovrax::{anonymous}::Serve(int)", 7}, "B: y", "b.cpp:Serve:7 B: y"},
      {{"c.cpp", "void kovrax::(anonymous namespace)::Serve(int)", 8}, "B: z", "c.cpp:Serve:8 B: z"},
      {{},
       "B: no site",
       ":"
       ":0 B: no site"},
  };
  for (const Case& c : cases) {
    // The timestamp is the first argument, so passing "T" makes the whole line exact without
    // reading a clock.
    EXPECT_EQ(DiagnosticsLogLine("T", c.site, c.text), "T " + c.expected) << c.text;
  }

  TempDir dir;
  std::string error;
  // Open gives a handle that tests false on failure and fills the error string with the reason.
  auto log = TDiagnosticsLog::Open(dir / "kovrax.log", &error);
  ASSERT_TRUE(log) << error;
  log->Write(cases[0].site, cases[0].text);
  const auto lines = Lines(ReadFile(dir / "kovrax.log"));
  ASSERT_EQ(lines.size(), 1u);
  // The written line is a date, 'T', a time with three fraction digits and a signed hh:mm offset,
  // then one blank and the same text DiagnosticsLogLine builds.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
  EXPECT_EQ(m[1].str(), cases[0].expected);
}

TEST(DiagnosticsLog, FilesAreTheOwnersAloneWhateverTheUmaskOrAnEarlierFile) {
  TempDir dir;
  const std::string path = dir / "state/deeper/kovrax/kovrax.log";
  // With umask 0, a file or folder created without an explicit mode would come out looser, so the
  // checks prove the log sets its own modes. The mask is restored right after Open so later tests
  // are unaffected.
  const mode_t oldMask = umask(0);
  std::string error;
  auto log = TDiagnosticsLog::Open(path, &error);
  umask(oldMask);
  ASSERT_TRUE(log) << error;
  EXPECT_EQ(ModeOf(path), 0600u);
  // Every missing folder on the way is created, and the deepest and the outermost new folder must
  // both be 0700.
  EXPECT_EQ(ModeOf(dir / "state/deeper/kovrax"), 0700u);
  EXPECT_EQ(ModeOf(dir / "state"), 0700u);
  // Closes the first log before the handle is reused.
  log.reset();

  test::WriteFile(dir / "old.log", std::string("earlier\n"));
  // An existing world-readable file is tightened to 0600 when opened. It is kept rather than
  // truncated, so the one Write adds a second line.
  chmod((dir / "old.log").c_str(), 0644);
  log = TDiagnosticsLog::Open(dir / "old.log", &error);
  ASSERT_TRUE(log) << error;
  EXPECT_EQ(ModeOf(dir / "old.log"), 0600u);
  log->Write({}, "later");
  EXPECT_EQ(Lines(ReadFile(dir / "old.log")).size(), 2u);  // appended, not replaced

  // Rotated files are made anew with the same mode.
  auto small = TDiagnosticsLog::Open(dir / "small.log", &error, 100, 3);
  // With a 100-byte limit, each 40-byte text plus its timestamp and site is over half the limit,
  // so ten writes rotate repeatedly and fill all three names.
  for (int i = 0; i < 10; ++i) small->Write({}, std::string(40, 'x'));
  for (const char* name : {"small.log", "small.log.1", "small.log.2"}) EXPECT_EQ(ModeOf(dir / name), 0600u) << name;
}

TEST(DiagnosticsLog, CannotOpenSaysWhy) {
  TempDir dir;
  test::WriteFile(dir / "file", std::string("x"));
  std::string error;
  // A regular file stands where a folder is needed, so creating the folders fails; the error must
  // name that blocking path.
  EXPECT_FALSE(TDiagnosticsLog::Open(dir / "file/kovrax/kovrax.log", &error));
  EXPECT_NE(error.find(dir / "file"), std::string::npos) << error;
}

TEST(DiagnosticsLog, RotatesBySizeKeepingThreeFilesNewestFirst) {
  TempDir dir;
  const std::string path = dir / "kovrax.log";
  std::string error;
  const std::uintmax_t limit = 1000;
  // Uses a 1000-byte limit and 3 kept files; 200 numbered lines far exceed 3000 bytes, so the
  // oldest lines must be dropped.
  auto log = TDiagnosticsLog::Open(path, &error, limit, 3);
  ASSERT_TRUE(log) << error;
  const int count = 200;
  for (int i = 0; i < count; ++i) log->Write({}, "line " + std::to_string(i));
  // Three kept files means the live file plus .1 and .2; no .3 may appear.
  EXPECT_FALSE(Exists(path + ".3"));

  // Oldest file first: the numbers go up without a gap and end with the last one written.
  std::vector<int> numbers;
  // Reads from the oldest file (.2) to the live one, so the collected numbers should rise through
  // the whole list.
  for (const std::string& name : {path + ".2", path + ".1", path}) {
    const std::string text = ReadFile(name);
    EXPECT_LE(text.size(), limit) << name;
    // Every file, the live one included after 200 writes, holds more than half the limit, so
    // rotation happens only when a file is nearly full rather than on every line.
    EXPECT_GT(text.size(), limit / 2) << name;
    // The number is whatever follows the last blank of a line, which is the i written as "line i".
    for (const std::string& line : Lines(text)) numbers.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), count - 1);
  // A first number above 0 proves that rotation dropped the earliest lines instead of keeping them
  // all.
  EXPECT_GT(numbers.front(), 0);  // the oldest lines are gone
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);

  // The real limits.
  EXPECT_EQ(TDiagnosticsLog::kRotateBytes, 1024u * 1024u);
  EXPECT_EQ(TDiagnosticsLog::kKeptFiles, 3);
}

TEST(DiagnosticsLog, OnBySettingOrEnvironmentInTheUsersStateFolder) {
  struct Case {
    std::optional<std::string> env;
    std::string setting;
    bool wanted;
  };
  // A non-empty KOVRAX_LOG decides on its own: "1" or "true" turns logging on over a false
  // setting, and "0" or "off" turns it off over a true one. An empty variable counts as unset, so
  // the setting decides. The setting accepts true in any case, 1, yes and on; "2", false and empty
  // are off.
  const Case cases[] = {
      {std::nullopt, "", false},
      {std::nullopt, "true", true},
      {std::nullopt, "TRUE", true},
      {std::nullopt, "1", true},
      {std::nullopt, "yes", true},
      {std::nullopt, "on", true},
      {std::nullopt, "false", false},
      {std::nullopt, "2", false},
      {"1", "", true},
      {"true", "false", true},
      {"0", "true", false},
      {"off", "true", false},
      {"", "true", true},
  };
  for (const Case& c : cases) {
    EnvVar env("KOVRAX_LOG", c.env);
    TSettings settings = TSettings::Defaults();
    settings.Log = c.setting;
    EXPECT_EQ(DiagnosticsLogWanted(settings), c.wanted) << (c.env ? *c.env : "(unset)") << " / " << c.setting;
  }

  {
    EnvVar state("XDG_STATE_HOME", "/x/state");
    // The log path is <XDG_STATE_HOME>/kovrax/kovrax.log when that variable is set.
    EXPECT_EQ(DiagnosticsLogPath(), "/x/state/kovrax/kovrax.log");
  }
  EnvVar state("XDG_STATE_HOME", std::nullopt);
  EnvVar home("HOME", "/home/volivec");
  // With XDG_STATE_HOME unset, the path falls back to HOME/.local/state/kovrax/kovrax.log.
  EXPECT_EQ(DiagnosticsLogPath(), "/home/volivec/.local/state/kovrax/kovrax.log");

  // "Log" is a configuration name like the others.
  TempDir dir;
  // A lower-case "log" key in a config file fills settings.Log and causes no report, like any
  // other name.
  test::WriteFile(dir / "kovrax.conf", std::string("log = true\n"));
  TSettings settings = TSettings::Defaults();
  EXPECT_TRUE(LoadConfigFile(dir / "kovrax.conf", settings).empty());
  EXPECT_EQ(settings.Log, "true");
}

TEST(DiagnosticsSink, CopiesTextLinesAndPassesEverythingOn) {
  TempDir dir;
  // Pointing the state home into the temp folder makes the log land at dir/kovrax/kovrax.log.
  // KOVRAX_LOG=1 turns logging on regardless of the default settings.
  EnvVar state("XDG_STATE_HOME", dir.Path());
  EnvVar env("KOVRAX_LOG", "1");
  RecordingSink shown;
  TDiagnosticsSink sink(&shown, TSettings::Defaults());
  ASSERT_TRUE(sink.Logging()) << sink.OpenError();

  // The worker posts CP-1250 text; the log line checked below holds the same words in UTF-8, so
  // the sink converts before writing.
  const std::string text = Utf8ToCp1250("R: Strežnik prekinil povezavo");
  sink.Post(NotifySendStart, 1234);
  sink.PostTextFrom(text, TLogSite{"x/Cmd_TxSIG.cpp", "TActiveXThread::Cmd_TxSIG", 1510});
  sink.PostText(Utf8ToCp1250("B: Čakam na zahtevek ..."));
  EXPECT_EQ(sink.VersionLine(), "KovraX V9");
  // Every call reaches the inner sink unchanged. PostTextFrom passes only the text on; its site
  // goes to the log alone.
  EXPECT_EQ(shown.posts, (std::vector<std::pair<int, long long>>{{NotifySendStart, 1234}}));
  EXPECT_EQ(shown.texts, (std::vector<std::string>{text, Utf8ToCp1250("B: Čakam na zahtevek ...")}));

  const auto lines = Lines(ReadFile(dir / "kovrax/kovrax.log"));
  // Exactly three lines: a first line carrying "kovrax" and the build's version, written when the
  // log opens, then one line per text. Post writes no line of its own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(std::string("kovrax ") + KOVRAX_VERSION), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" Cmd_TxSIG.cpp:TActiveXThread::Cmd_TxSIG:1510 R: Strežnik prekinil povezavo"),
            std::string::npos)
      << lines[1];
  // A text posted without a site still follows a blank after the empty site fields.
  EXPECT_NE(lines[2].find(" B: Čakam na zahtevek ..."), std::string::npos) << lines[2];
}

TEST(DiagnosticsSink, OffOrUnopenableWritesNothingAndStillPassesOn) {
  TempDir dir;
  EnvVar state("XDG_STATE_HOME", dir / "state");
  {
    EnvVar env("KOVRAX_LOG", std::nullopt);
    RecordingSink shown;
    TDiagnosticsSink sink(&shown, TSettings::Defaults());
    // Logging is off with no environment variable and default settings. That is not an error, so
    // OpenError stays empty, and no state folder is created.
    EXPECT_FALSE(sink.Logging());
    EXPECT_TRUE(sink.OpenError().empty());
    sink.PostText("B: x");
    EXPECT_EQ(shown.texts.size(), 1u);
    EXPECT_FALSE(Exists(dir / "state"));
  }
  // A regular file at the state path makes the log folder impossible to create. The sink reports
  // that path in OpenError, stays off, and still passes each text on.
  test::WriteFile(dir / "state", std::string("not a folder"));
  EnvVar env("KOVRAX_LOG", "1");
  RecordingSink shown;
  TDiagnosticsSink sink(&shown, TSettings::Defaults());
  EXPECT_FALSE(sink.Logging());
  EXPECT_NE(sink.OpenError().find(dir / "state"), std::string::npos) << sink.OpenError();
  sink.PostText("B: x");
  EXPECT_EQ(shown.texts.size(), 1u);
}

}  // namespace
}  // namespace kovrax
