/*
 * Builds loopback test settings whose certificate stores sit in one program-wide temporary folder.
 * It starts workers whose notifications default to the recorder, and lends a BallotBench's state
 * and eventfd stop to ballots a test builds itself.
 */
#include "support/TestWorker.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "pki/PkiSite.h"
#include "pki/TrustStore.h"
#include "support/Loopback.h"
#include "support/TestPki.h"

namespace kovrax::test {
namespace {

TServices WithSink(TServices services, INotifySink* sink) {
  // A Notify that the caller set is kept; only a missing one becomes the recorder.
  if (services.Notify == nullptr) services.Notify = sink;
  return services;
}

}  // namespace

TSettings TestSettings(const std::string& port) {
  // Empty port text becomes "-" followed by a random base; given text is used as it stands.
  TSettings s = TSettings::Defaults(port.empty() ? "-" + std::to_string(RandomPortBase()) : port);
  s.BallotHost = "ballot.test, localhost:8443";
  s.DetailedErrorCode = "0";
  s.SendPause = "0";
  // Made once per program and removed at exit, so every worker and bench shares the same stores.
  static const TempDir stores("kovrax-worker-stores");
  s.UserStoreDir = stores / "user";
  s.MachineStoreDir = stores / "machine";
  s.SystemTrustBundle = stores / "bundle.pem";
  return s;
}

TestWorker::TestWorker(TSettings settings, TServices services, std::chrono::milliseconds wait)
    : TActiveXThread(std::move(settings), WithSink(services, &sink)), port(WaitListening(wait)) {}

BallotBench::BallotBench(TSettings settings, TServices services)
    : settings(std::move(settings)), services(WithSink(services, &sink)), wakeFd(eventfd(0, EFD_CLOEXEC)) {}

BallotBench::~BallotBench() {
  if (wakeFd >= 0) close(wakeFd);
}

void BallotBench::Stop() {
  stopped = true;
  const uint64_t one = 1;
  // Writing 1 makes the eventfd readable, waking whatever waits on it; all eight bytes must be
  // written.
  EXPECT_EQ(write(wakeFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

void BallotBench::CheckRoots() {
  const auto log = [this](const std::string& text) { Progress(&sink).PostText(text); };
  pki::PkiSite site{settings, services, rootFlags, {}, log, nullptr, &trust, {}, {}, {}};
  pki::CheckRoots(site);
}

BallotContext BallotBench::Context() {
  return BallotContext{settings, services, trust, rootFlags, stopped, wakeFd, {}};
}

}  // namespace kovrax::test
