// What the program tells about itself (--help) and what its manual page and README say must
// agree with each other and with the configuration reader.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

// The source tree root is two levels above the test fixtures directory.
const std::string kSourceRoot = std::string(KOVRAX_TEST_FIXTURES) + "/../..";

// The manual page as text: roff's escaped hyphens plain, font changes gone.
std::string ManPageText() {
  // roff escapes are stripped so that needles match plain text; for example "\fB\-\-help\fP"
  // becomes "--help".
  std::string roff = test::ReadFile(kSourceRoot + "/docs/kovrax.1");
  roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
  return std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
}

// The names of the README's configuration table (first column, in backticks).
std::vector<std::string> ReadmeSettingNames() {
  std::istringstream readme(test::ReadFile(kSourceRoot + "/README.md"));
  std::vector<std::string> names;
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    // The table starts after this exact header row; rfind with position 0 is a prefix test.
    if (line.rfind("| name | default | meaning |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The first empty line, or the first line not starting with '|', ends the table. The separator
    // row passes this check but yields no names, because it holds no backticks.
    if (line.empty() || line[0] != '|') break;
    // Only the first column is searched, from the first '|' to the second.
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    const std::regex name("`(\\w+)`");
    // Every backticked word in the cell counts, so a cell naming two settings adds both.
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it)
      names.push_back((*it)[1].str());
  }
  return names;
}

TEST(ProgramDocs, HelpAndManualPageNameEveryOptionFileVariableAndExitCode) {
  std::string help;
  ASSERT_EQ(test::RunCommand(std::string(KOVRAX_BINARY) + " --help", &help), 0);
  const std::string man = ManPageText();
  const char* needles[] = {
      "--headless",
      "--terminate",
      "--help",
      "--version",
      "-h",
      "PORT",
      "/etc/kovrax/kovrax.conf",
      "${XDG_CONFIG_HOME:-~/.config}/kovrax/kovrax.conf",
      "KOVRAX_CONFIG",
      "KOVRAX_LOG",
      "KOVRAX_PKCS11_PIN",
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "XDG_STATE_HOME",
      "XDG_DATA_HOME",
      "https_proxy",
      "all_proxy",
      "${XDG_STATE_HOME:-~/.local/state}/kovrax/kovrax.log",
  };
  // Each needle must appear both in --help and in the manual page; either one alone fails.
  for (const char* needle : needles) {
    EXPECT_NE(help.find(needle), std::string::npos) << "--help lacks " << needle;
    EXPECT_NE(man.find(needle), std::string::npos) << "kovrax.1 lacks " << needle;
  }
  for (const char* code : {"0", "1", "2"}) {
    // Exit codes are matched by layout: in --help as a line indented two spaces and followed by
    // two spaces, and in the manual page as a .TP line followed by ".B code".
    EXPECT_TRUE(std::regex_search(help, std::regex(std::string("\n  ") + code + "  "))) << "exit code " << code;
    EXPECT_TRUE(std::regex_search(man, std::regex(std::string("\\.TP\n\\.B ") + code + "\n"))) << "exit code " << code;
  }
}

TEST(ProgramDocs, EveryConfigurationNameOfTheReadmeIsReadAndInTheManualPage) {
  const std::vector<std::string> names = ReadmeSettingNames();
  // At least 20 names are required, so a header row that was renamed or a truncated table cannot
  // pass with an empty list.
  ASSERT_GE(names.size(), 20u);
  const std::string man = ManPageText();
  for (const std::string& name : names) {
    TSettings settings = TSettings::Defaults();
    // Each name is set to "1" on fresh defaults, and a false return marks the name as unknown to
    // the configuration reader.
    EXPECT_TRUE(SetSetting(settings, name, "1")) << name << " is not a configuration name";
    EXPECT_NE(man.find(name), std::string::npos) << "kovrax.1 lacks " << name;
  }
}

}  // namespace
}  // namespace kovrax
