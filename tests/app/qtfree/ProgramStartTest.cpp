// Which starts of the real program load Qt: only a start that shows the window. The window is a
// module of its own; where it cannot be loaded, a start that wants the window says so and ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/qtfree/StartedProgram.h"
#include "support/Loopback.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using namespace std::chrono_literals;

bool Maps(const std::vector<std::string>& files, const std::string& part) {
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

std::string Joined(const std::vector<std::string>& files) {
  std::string all;
  for (const std::string& f : files) all += f + "\n";
  return all;
}

// A desktop the program believes in: the window comes up on Qt's offscreen platform.
const std::vector<std::string> kX11 = {"DISPLAY=:kovrax-test", "QT_QPA_PLATFORM=offscreen"};
const std::vector<std::string> kWayland = {"WAYLAND_DISPLAY=kovrax-test", "QT_QPA_PLATFORM=offscreen"};

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool window;  // the window module and Qt are mapped
};

// Starts the program on a free port, waits until it listens and checks what it has mapped: the
// window's start the module at `module`, every other start no module at all.
void CheckStart(const StartCase& c, const std::string& program, const std::string& module, const test::TempDir& home) {
  SCOPED_TRACE(c.name);
  const int port = test::UnusedLoopbackPort();
  std::vector<std::string> args = c.args;
  args.push_back(std::to_string(port));
  std::vector<std::string> env = c.env;
  env.push_back("XDG_DATA_HOME=" + (home / "data"));
  env.push_back("XDG_RUNTIME_DIR=" + home.Path());
  test::StartedProgram started(args, home.Path(), env, program);
  ASSERT_GT(started.Pid(), 0);
  ASSERT_TRUE(started.WaitAccepts(port, std::chrono::seconds(30))) << started.Text();
  const std::vector<std::string> files = started.MappedFiles();
  ASSERT_TRUE(Maps(files, "/libssl")) << Joined(files);  // the maps were read at all
  EXPECT_EQ(Maps(files, "/libQt6"), c.window) << Joined(files);
  EXPECT_EQ(Maps(files, c.window ? module : std::string("/kovrax-window.so")), c.window) << Joined(files);
  ASSERT_EQ(kill(started.Pid(), SIGTERM), 0);
  EXPECT_EQ(started.WaitExit(30s), 0);
}

TEST(ProgramStart, OnlyTheWindowLoadsQt) {
  std::vector<StartCase> cases = {
      {"--headless, no display", {"--headless"}, {}, false},
      {"no display", {}, {}, false},
      {"--headless on X11", {"--headless"}, kX11, false},
      {"--headless on Wayland", {"--headless"}, kWayland, false},
  };
#ifdef KOVRAX_WINDOW_MODULE
  cases.push_back({"X11", {}, kX11, true});
  cases.push_back({"Wayland", {}, kWayland, true});
#endif
  test::TempDir dir("kovrax-start");
  // A copy of its own: one window per program file, whatever else runs from the build tree. The
  // copy finds the build tree's module as scripts and tests that copy the program need it to.
  const std::string program = dir / "kovrax";
  ASSERT_EQ(test::RunCommand("cp '" KOVRAX_BINARY "' '" + program + "'"), 0);
#ifdef KOVRAX_WINDOW_MODULE
  const std::string module = std::filesystem::canonical(KOVRAX_WINDOW_MODULE).string();
#else
  const std::string module;
#endif
  for (const StartCase& c : cases) CheckStart(c, program, module, dir);
}

#ifdef KOVRAX_WINDOW_MODULE
// The program as installed (no run path: the module is found relative to the program's own file,
// under the library folder), with the module there, broken or missing.
TEST(WindowModule, InstalledModuleLoadsAndAFaultyOneEndsTheStartWithItsReason) {
  test::TempDir root("kovrax-installed");
  std::string out;
  ASSERT_EQ(test::RunCommand(
                "DESTDIR='" + root.Path() + "' '" KOVRAX_CMAKE_COMMAND "' --install '" KOVRAX_BUILD_DIR "'", &out),
            0)
      << out;
  // As the program sees its own path: without symbolic links.
  const std::string base = std::filesystem::canonical(root.Path()).string();
  const std::string program = base + KOVRAX_INSTALLED_BINARY;
  const std::string module = base + KOVRAX_INSTALLED_MODULE;
  ASSERT_EQ(test::RunCommand("cp '" + module + "' '" + (root / "module.so") + "'"), 0);

  // The window's start wants the module: these never listen, and end with status 1.
  const struct {
    const char* name;
    std::string prepare;  // shell command that leaves the module so
    std::string reason;
  } refused[] = {
      {"not an ELF file", "printf 'no module' > '" + module + "'", module + ": file too short"},
      {"missing", "rm '" + module + "'", module + ": cannot open shared object file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test::RunCommand(c.prepare), 0);
    test::StartedProgram started({std::to_string(test::UnusedLoopbackPort())}, root.Path(), kX11, program);
    ASSERT_GT(started.Pid(), 0);
    EXPECT_EQ(started.WaitExit(30s), 1);
    const std::string err = started.Text();
    EXPECT_NE(err.find("kovrax: cannot load the status window: " + c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("kovrax --headless"), std::string::npos) << err;
  }

  // Without the module, what needs no window still starts; with it, the window does.
  CheckStart({"installed, no module, --headless", {"--headless"}, kX11, false}, program, module, root);
  CheckStart({"installed, no module, no display", {}, {}, false}, program, module, root);
  ASSERT_EQ(test::RunCommand("cp '" + (root / "module.so") + "' '" + module + "'"), 0);
  CheckStart({"installed", {}, kX11, true}, program, module, root);
}
#endif

}  // namespace
}  // namespace kovrax
