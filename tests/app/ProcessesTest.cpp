// Whole copies of the program: one copy per program path, and "--terminate".
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/SemaforThreadUnit.h"
#include "support/ChildProcess.h"
#include "support/TestPki.h"

extern char** environ;

namespace kovrax {
namespace {

using Clock = std::chrono::steady_clock;

// The window on Qt's offscreen platform; DISPLAY only tells the program that a desktop is there.
std::vector<std::string> GuiEnvironment(const std::string& home) {
  std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen",           "DISPLAY=:kovrax-test",    "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home, "XDG_DATA_HOME=" + home + "/data"};
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("PATH=", 0) == 0 || v.rfind("ASAN_OPTIONS=", 0) == 0 || v.rfind("UBSAN_OPTIONS=", 0) == 0 ||
        v.rfind("LD_LIBRARY_PATH=", 0) == 0)
      env.push_back(v);
  }
  return env;
}

std::string RealPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string s = r ? r : p;
  free(r);
  return s;
}

// True once a copy started from programPath holds its single-instance name.
bool HoldsName(const std::string& programPath, std::chrono::milliseconds limit) {
  const std::string name = "@" + SingleInstanceName(RealPath(programPath), getuid());
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream f("/proc/net/unix");
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(name) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True once the process handles SIGTERM itself (its handler is in place), so that a SIGTERM sent
// now takes the program's orderly way out rather than the default action.
bool CatchesSigterm(const test::ChildProcess* child, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (test::CaughtSignals(child->Pid()) & (1ULL << (SIGTERM - 1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string CopyProgram(const test::TempDir& dir, const std::string& sub, const std::string& name) {
  const std::string folder = dir / sub;
  const std::string target = folder + "/" + name;
  EXPECT_EQ(test::RunCommand("mkdir -p '" + folder + "' && cp '" KOVRAX_BINARY "' '" + target + "'"), 0);
  return target;
}

class Processes : public testing::Test {
 protected:
  // stderrPath: where the program's stderr goes; empty: ours.
  test::ChildProcess* Start(const std::string& program, const std::string& port, std::vector<std::string> env = {},
                            const std::vector<std::string>& extraArgs = {}, const std::string& stderrPath = {}) {
    for (const auto& e : GuiEnvironment(dir.Path())) env.push_back(e);
    test::ProgramStart start;
    start.argv = {program};
    start.argv.insert(start.argv.end(), extraArgs.begin(), extraArgs.end());
    start.argv.push_back(port);
    start.env = env;
    start.out = test::Output::Null();
    if (!stderrPath.empty()) start.err = test::Output::File(stderrPath, false);
    start.stdinNull = false;
    started.push_back(std::make_unique<test::ChildProcess>(start));
    return started.back().get();
  }
  test::TempDir dir{"kovrax-app-proc"};
  std::vector<std::unique_ptr<test::ChildProcess>> started;
};

TEST_F(Processes, SecondStartSamePath_SignalsAndExitsZeroOtherPathRunsToo) {
  const std::string a = CopyProgram(dir, "a", "kovrax");
  const std::string b = CopyProgram(dir, "b", "kovrax");
  test::ChildProcess* first = Start(a, "-43300");
  ASSERT_TRUE(HoldsName(a, std::chrono::seconds(30)));

  test::ChildProcess* second = Start(a, "-43300");
  EXPECT_EQ(second->WaitExit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(first->Running());

  test::ChildProcess* other = Start(b, "-43400");
  EXPECT_TRUE(HoldsName(b, std::chrono::seconds(30)));
  EXPECT_TRUE(other->Running());
  EXPECT_TRUE(first->Running());

  // Both end in order on SIGTERM.
  ASSERT_TRUE(CatchesSigterm(first, std::chrono::seconds(30)));
  ASSERT_TRUE(CatchesSigterm(other, std::chrono::seconds(30)));
  first->Signal(SIGTERM);
  other->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(other->WaitExit(std::chrono::seconds(30)), 0);
}

// A PKCS#11 module that is not there: the window's start fails after its single-instance claim,
// and SIGTERM still ends it in order, with status 0 (it used to end in SIGSEGV, releasing
// methods that were never made). Headless, the one red line names the module and the reason.
TEST_F(Processes, MissingPkcs11Module_FailedStartEndsCleanly) {
  const std::string missing = dir / "missing/libpkcs11-none.so";
  test::WriteFile(dir / "missing.conf", "Pkcs11Module = " + missing + "\n");
  const std::vector<std::string> env{"KOVRAX_CONFIG=" + (dir / "missing.conf")};

  const std::string a = CopyProgram(dir, "a", "kovrax");
  test::ChildProcess* window = Start(a, "-43700", env);
  ASSERT_TRUE(HoldsName(a, std::chrono::seconds(30)));
  ASSERT_TRUE(CatchesSigterm(window, std::chrono::seconds(30)));
  // The start-up step is the first event the message loop handles, before the signal's.
  window->Signal(SIGTERM);
  EXPECT_EQ(window->WaitExit(std::chrono::seconds(30)), 0);

  const std::string err = dir / "headless.err";
  test::ChildProcess* headless = Start(KOVRAX_BINARY, "-43800", env, {"--headless"}, err);
  EXPECT_EQ(headless->WaitExit(std::chrono::seconds(30)), 1);
  const std::string text = test::ReadFile(err);
  EXPECT_NE(text.find("R: Ne morem zagnati delovne niti: modula PKCS#11 \"" + missing + "\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("cannot open shared object file"), std::string::npos) << text;
}

// "--terminate" ends every copy of this user, so it runs in a PID namespace of its own when
// the machine allows one: other copies of the program on this machine stay untouched.
TEST_F(Processes, TerminateSwitch_EndsTwoCopiesCleanlyButNotItself) {
  const std::string a = CopyProgram(dir, "a", "kovrax");
  const std::string b = CopyProgram(dir, "b", "KovraX");
  const std::string t = CopyProgram(dir, "t", "kovrax");
  std::string env;
  for (const auto& e : GuiEnvironment(dir.Path())) env += "'" + e + "' ";
  const std::string nameA = SingleInstanceName(RealPath(a), getuid());
  const std::string nameB = SingleInstanceName(RealPath(b), getuid());
  const std::string script = dir / "terminate.sh";
  test::WriteFile(script,
                  "ready() { grep -q \"@$1\" /proc/net/unix; }\n"
                  "env -i " +
                      env + "'" + a +
                      "' -43500 >/dev/null 2>&1 & pa=$!\n"
                      "env -i " +
                      env + "'" + b +
                      "' -43600 >/dev/null 2>&1 & pb=$!\n"
                      "i=0; until ready " +
                      nameA + " && ready " + nameB +
                      "; do\n"
                      "  i=$((i+1)); [ $i -gt 600 ] && { kill -9 $pa $pb; echo notready; exit 1; }; sleep 0.05\n"
                      "done\n"
                      "'" +
                      t +
                      "' --TERMINATE; t=$?\n"
                      "wait $pa; ea=$?; wait $pb; eb=$?\n"
                      "echo \"result $t $ea $eb\"\n");
  const bool isolated = test::RunCommand("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
  const std::string run =
      std::string("timeout 120 ") + (isolated ? "unshare --pid --fork --mount-proc " : "") + "sh '" + script + "'";
  std::string output;
  test::RunCommand(run, &output);
  // The switch itself ends with 0, and both copies end by their own clean shutdown (0), not a kill.
  EXPECT_NE(output.find("result 0 0 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace kovrax
