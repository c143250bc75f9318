// One accepted ballot through the headless agent with the voter's key on a smart card (the tests'
// virtual card: pcscd, vpcd, a libcacard card, OpenSC through p11-kit's proxy) beside the same
// ballot with the key on SoftHSM2: the agent's processor time and wall time per ballot, and the
// card's own share (the processor time of pcscd and the card relay). Needs root (the reader's
// pcscd runs in a private mount namespace).
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "fixtures/card/VirtualCard.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/ChildProcess.h"
#include "support/TestPki.h"

using namespace kovrax;
using namespace kovrax::test;
using Clock = std::chrono::steady_clock;

namespace {

// Processor time of a process so far in ms, summed over its threads (to the nanosecond).
double CpuMs(pid_t pid) { return ThreadCpu(pid).runMs; }

double CpuMs(const std::vector<pid_t>& pids) {
  double ms = 0;
  for (pid_t p : pids) ms += CpuMs(p);
  return ms;
}

std::string AgentBinary() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "Client" / "kovrax").string();
}

// The agent behind a script that sets the environment lines given.
std::string Wrapper(const std::string& path, const std::string& env) {
  WriteFile(path, "#!/bin/sh\n" + env + "exec '" + AgentBinary() + "' \"$@\"\n");
  chmod(path.c_str(), 0700);
  return path;
}

struct Side {
  const char* name;
  AgentProcess* agent;
  std::vector<pid_t> card;  // processes of the card's side, empty for SoftHSM2
  std::vector<double> wall, cpu, cardCpu;
};

bool Ballot(Side& side, const std::string& site, bool record) {
  const std::map<std::string, std::string> query{{"Server", site + "/glasuj"},
                                                 {"OkURL", site + "/ok?doc=$(Dokument)"},
                                                 {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"}};
  const double cpu0 = CpuMs(side.agent->Pid()), card0 = CpuMs(side.card);
  const auto t0 = Clock::now();
  const std::string reply = Exchange(side.agent->Port(), BallotPost(query, "kandidat=3")).bytes;
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const bool ok = reply.find("Location: " + site + "/ok?") != std::string::npos;
  if (record && ok) {
    side.wall.push_back(wall);
    side.cpu.push_back(CpuMs(side.agent->Pid()) - cpu0);
    side.cardCpu.push_back(CpuMs(side.card) - card0);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::printf("Ballot on the virtual card against SoftHSM2, %d rounds each\n", rounds);
  bench::PrintLoad("before");
  if (!VirtualCard::CannotRunHere().empty() || !VirtualCard::MissingPackages().empty()) {
    std::printf("cannot run: %s%s\n", VirtualCard::CannotRunHere().c_str(), VirtualCard::MissingPackages().c_str());
    return 1;
  }
  AgentWorld world;
  BallotServerDouble server(world.ballot);
  server.SetMode(ServerMode::Ok);
  const std::string site = "https://localhost:" + std::to_string(server.Port());
  const std::string hosts = "localhost:" + std::to_string(server.Port());

  KeyPtr key = MakeRsaKey(2048);
  CertSpec spec;
  spec.cn = "Janez Novak Kartica";
  spec.keyUsage = "critical,digitalSignature,nonRepudiation";
  CertPtr cert = IssueCert(spec, key.get(), world.voterCa.cert.get(), world.voterCa.key.get());
  VirtualCard reader("123456", 3);
  reader.AddCard("voter", key.get(), cert.get());
  reader.Start();

  std::string cardEnv = "export KOVRAX_PKCS11_PIN=123456\n";
  for (const auto& [name, value] : reader.Env()) cardEnv += "export " + name + "='" + value + "'\n";
  // The one-second pause before sending shortened to 1 ms on both sides.
  AgentProcess soft(world, Wrapper(world.dir / "soft-agent", ""), hosts, {{"SendPause", "1"}});
  AgentProcess card(world, Wrapper(world.dir / "card-agent", cardEnv), hosts,
                    {{"Pkcs11Module", "p11-kit-proxy.so"}, {"CertHash", Sha1Hex(cert.get(), true)}, {"SendPause", "1"}});
  Side sides[] = {{"SoftHSM2", &soft, {}, {}, {}, {}}, {"card", &card, reader.Pids(), {}, {}, {}}};
  for (Side& s : sides)
    if (!Ballot(s, site, false)) {
      std::printf("warm-up ballot failed on %s:\n%s\n", s.name, s.agent->Log().c_str());
      return 1;
    }
  for (int r = 0; r < rounds; ++r)
    for (Side& s : sides)
      if (!Ballot(s, site, true)) std::printf("ballot failed on %s\n", s.name);

  std::printf("%-9s %12s %16s %22s\n", "key on", "wall ms", "agent CPU ms", "pcscd + card CPU ms");
  for (const Side& s : sides)
    std::printf("%-9s %12.1f %16.2f %22.2f   (medians of %zu)\n", s.name, bench::Median(s.wall), bench::Median(s.cpu),
                bench::Median(s.cardCpu), s.wall.size());
  bench::PrintLoad("after");
  return 0;
}
