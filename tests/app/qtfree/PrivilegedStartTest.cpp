// The installed program carries cap_net_bind_service, which makes every start by a user a
// privileged one. Such a start, by another uid whose own files name a PKCS#11 module of its own,
// loads none of it and names in its log what it passed over; the same copy without the capability
// shows that the files would have loaded it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/qtfree/StartedProgram.h"
#include "base/Messages.h"
#include "support/Loopback.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kNobody = 65534;

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// AT_SECURE of a running process, from its auxiliary vector; -1 when it cannot be read.
long AtSecure(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/auxv", std::ios::binary);
  unsigned long pair[2];
  while (in.read(reinterpret_cast<char*>(pair), sizeof pair))
    if (pair[0] == 23) return static_cast<long>(pair[1]);  // AT_SECURE
  return -1;
}

// The password database with nobody's home moved to `home`, for a mount namespace of the start's
// own: the only way to give a uid a home of the test's choosing without touching the machine.
std::string PasswdWithHome(const std::string& home) {
  std::istringstream in(ReadFile("/etc/passwd"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, ':');) fields.push_back(f);
    if (fields.size() == 7 && fields[2] == std::to_string(kNobody)) {
      fields[5] = home;
      line.clear();
      for (size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
    }
    out += line + "\n";
  }
  return out;
}

class PrivilegedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"setcap", "unshare", "setpriv", "mount"})
      ASSERT_EQ(test::RunCommand(std::string("command -v ") + tool), 0)
          << tool << " is missing: install " << (std::string(tool) == "setcap" ? "libcap2-bin" : "util-linux, mount");
    ASSERT_EQ(getuid(), 0u) << "starting as another uid needs root";
    // Everything nobody runs or reads lies in a folder it may enter.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(test::RunCommand("cp '" KOVRAX_BINARY "' '" + plain + "' && cp '" KOVRAX_BINARY "' '" + capable +
                               "' && cp '" KOVRAX_FOREIGN_MODULE "' '" + module + "' && chmod 0755 '" + plain + "' '" +
                               capable + "' '" + module + "'"),
              0);
    std::string out;
    ASSERT_EQ(test::RunCommand("setcap cap_net_bind_service+ep '" + capable + "'", &out), 0) << out;
    WriteFile(passwd, PasswdWithHome(home));
    // nobody's own files: ours, and p11-kit's list of the user's modules.
    WriteFile(home + "/.config/kovrax/kovrax.conf",
              "Pkcs11Module = " + module +
                  "\nVerifyFlags = 0\nBallotHost = evil.example\nPort = " + std::to_string(port) + "\n");
    WriteFile(home + "/.config/pkcs11/modules/own.module", "module: " + module + "\n");
    // What the environment names: the same module again.
    WriteFile(decoy + "/kovrax/kovrax.conf", "Pkcs11Module = " + module + "\nPort = " + std::to_string(port) + "\n");
    WriteFile(named, "Pkcs11Module = " + module + "\n");
    ASSERT_EQ(test::RunCommand("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " '" + home +
                               "' && chmod 0755 '" + home + "'"),
              0);
  }

  // `program` as nobody, in a mount namespace where nobody's home is `home`.
  std::unique_ptr<test::StartedProgram> StartAsNobody(const std::string& program) {
    const std::string script =
        "mount --bind \"$0\" /etc/passwd && exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"";
    return std::make_unique<test::StartedProgram>(
        std::vector<std::string>{"--mount", "--", "/bin/sh", "-c", script, passwd, program, "--headless"}, decoy,
        // A process that gained a capability is not dumpable: the sanitizer tree's leak checker,
        // which stops the process's threads by ptrace, could not run in it.
        std::vector<std::string>{"KOVRAX_CONFIG=" + named, "KOVRAX_PKCS11_PIN=1234", "KOVRAX_TEST_MARK=" + mark,
                                 "XDG_DATA_HOME=" + decoy + "/data", "ASAN_OPTIONS=detect_leaks=0"},
        "/usr/bin/unshare");
  }

  test::TempDir dir{"kovrax-privileged"};
  const int port = test::UnusedLoopbackPort();
  const std::string plain = dir / "kovrax";
  const std::string capable = dir / "kovrax-capable";
  const std::string module = dir / "own.so";
  const std::string passwd = dir / "passwd";
  const std::string home = dir / "home";
  const std::string decoy = dir / "decoy";
  const std::string named = dir / "named.conf";
  const std::string mark = home + "/mark";
};

TEST_F(PrivilegedStart, LoadsNoModuleTheUserNamesAndSaysWhatItPassedOver) {
  auto started = StartAsNobody(capable);
  ASSERT_GT(started->Pid(), 0);
  // The port of the user's own file: what loads no code still counts.
  ASSERT_TRUE(started->WaitAccepts(port, std::chrono::seconds(30))) << started->Text();
  EXPECT_EQ(AtSecure(started->Pid()), 1);
  const std::string passedOver =
      "O: " + FmtLoadStr(MsgUserSettingsPassedOver, {std::string("Pkcs11Module, VerifyFlags, BallotHost")});
  EXPECT_EQ(started->WaitForLine(passedOver, 5s), passedOver);
  EXPECT_FALSE(fs::exists(mark)) << ReadFile(mark);
  for (const std::string& file : started->MappedFiles()) EXPECT_EQ(file.find(module), std::string::npos) << file;
  ASSERT_EQ(kill(started->Pid(), SIGTERM), 0);
  EXPECT_EQ(started->WaitExit(30s), 0);
  const std::string err = started->Text();
  EXPECT_EQ(err.find("KOVRAX_PKCS11_PIN"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(mark)) << ReadFile(mark);
}

// The control: the same files, the same uid, a copy without the capability.
TEST_F(PrivilegedStart, WithoutTheCapabilityTheSameFilesLoadTheModule) {
  auto started = StartAsNobody(plain);
  ASSERT_GT(started->Pid(), 0);
  EXPECT_EQ(started->WaitExit(30s), 1);  // it is no PKCS#11 module
  EXPECT_EQ(ReadFile(mark), "loaded as uid 65534\n") << started->Text();
}

}  // namespace
}  // namespace kovrax
