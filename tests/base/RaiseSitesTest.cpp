// The table of raise sites: the page tells failures apart by function text and Line alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/KovraException.h"
#include "base/RaiseSites.h"

namespace kovrax {
namespace {

TEST(RaiseSites, EveryPairNamesOneSite) {
  // The key is the function text and Line, since those are all the page sees. The value keeps the
  // first site's name so a repeat can be reported against it.
  std::map<std::pair<std::string, int>, std::string> seen;
  for (const site::ListedSite& s : site::kAll) {
    EXPECT_GT(s.At.Line, 0) << s.Name;
    ASSERT_NE(s.At.Function, nullptr) << s.Name;
    EXPECT_NE(std::string(s.At.Function), "") << s.Name;
    EXPECT_NE(std::string(s.Message), "") << s.Name;
    // emplace leaves the map unchanged and returns false when the pair is already present.
    const auto [at, fresh] = seen.emplace(std::make_pair(std::string(s.At.Function), s.At.Line), s.Name);
    EXPECT_TRUE(fresh) << s.Name << " repeats " << at->second << ": " << s.At.Function << "@" << s.At.Line;
  }
}

TEST(RaiseSites, RaiseCarriesTheSiteOfTheTable) {
  try {
    // The function and line must come from the table entry, and the message from MsgPortInUse
    // filled with the port text.
    KOVRA_RAISE_ARGS(MsgPortInUse, site::kExecutePortInUse, {std::string("4000")});
  } catch (const KovraException& e) {
    EXPECT_EQ(e.FunctionName, "TActiveXThread::Execute");
    EXPECT_EQ(e.Line, 825);
    EXPECT_EQ(e.Message(), FmtLoadStr(MsgPortInUse, {std::string("4000")}));
    return;
  }
  FAIL() << "not raised";
}

// Below base/ no layer names the worker or the window itself, nor keeps a table of its own.
TEST(RaiseSites, LayersTakeTheirSitesFromTheTable) {
  // KOVRAX_CLIENT_DIR is the source tree given at build time; its absence fails the test rather
  // than passing it empty.
  const std::filesystem::path client = KOVRAX_CLIENT_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(client)) << client;
  // A quoted class-qualified name or an "enum Site" outside base/ would mean a layer builds its
  // own site instead of using the table.
  const char* const forbidden[] = {"\"TActiveXThread::", "\"TMainForm::", "enum Site"};
  std::vector<std::string> found;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(client)) {
    const std::filesystem::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
    // Only files directly in base/ are skipped; its subfolders are still scanned.
    if (path.parent_path() == client / "base") continue;
    ++files;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
      for (const char* text : forbidden)
        if (line.find(text) != std::string::npos)
          found.push_back(std::filesystem::relative(path, client).string() + ":" + std::to_string(number) + ": " + line);
  }
  // Demanding over 50 scanned files keeps a wrong or nearly empty folder from passing vacuously.
  EXPECT_GT(files, 50u);
  for (const std::string& f : found) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace kovrax
