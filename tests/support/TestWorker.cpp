#include "support/TestWorker.h"

#include <gtest/gtest.h>

#include "support/Loopback.h"
#include "support/TestPki.h"

namespace kovrax::test {
namespace {

TServices WithSink(TServices services, INotifySink* sink) {
  if (services.Notify == nullptr) services.Notify = sink;
  return services;
}

}  // namespace

TSettings TestSettings(const std::string& port) {
  TSettings s = TSettings::Defaults(port.empty() ? "-" + std::to_string(RandomPortBase()) : port);
  s.BallotHost = "ballot.test, localhost:8443";
  s.DetailedErrorCode = "0";
  s.SendPause = "0";
  static const TempDir stores("kovrax-worker-stores");
  s.UserStoreDir = stores / "user";
  s.MachineStoreDir = stores / "machine";
  s.SystemTrustBundle = stores / "bundle.pem";
  return s;
}

TestWorker::TestWorker(TSettings settings, TServices services, std::chrono::milliseconds wait)
    : TActiveXThread(std::move(settings), WithSink(services, &sink)), port(WaitListening(wait)) {}

std::unique_ptr<TActiveXThread> EndedWorker(TSettings settings, TServices services) {
  settings.Port = "not a port";
  auto worker = std::make_unique<TActiveXThread>(std::move(settings), services);
  EXPECT_EQ(worker->WaitListening(std::chrono::seconds(10)), -1);
  worker->Stop();
  return worker;
}

}  // namespace kovrax::test
