// The gateway worker as tests start it: settings that keep to loopback and to a temporary
// folder, a recorder for its notifications, and a bounded wait for its listener.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "ballot/Ballot.h"
#include "base/Services.h"
#include "base/Settings.h"
#include "gateway/ActiveXThreadUnit.h"
#include "pki/TrustCache.h"
#include "support/RecordingSink.h"

namespace kovrax::test {

// The defaults with a dynamic port from a random base (or the given port text), the ballot
// hosts "ballot.test, localhost:8443", plain error codes, and certificate stores in a temporary
// folder: the worker installs missing authorities at start, never into the real user's stores.
TSettings TestSettings(const std::string& port = "");

// Holds the recorder so that it is made before the worker and outlives it.
struct SinkHolder {
  RecordingSink sink;
};

// A started worker; services.Notify, when null, is the recorder `sink`. The constructor waits
// (bounded) until the worker listens or has ended.
class TestWorker : public SinkHolder, public TActiveXThread {
 public:
  explicit TestWorker(TSettings settings = TestSettings(), TServices services = {},
                      std::chrono::milliseconds wait = std::chrono::seconds(10));
  int port = -1;  // the port it listens on; -1 when it ended (or did not listen in time)
};

// The worker's answer to any OPTIONS request.
inline const std::string kOptionsReply =
    "HTTP/1.1 204 No Content\r\nAllow: GET, POST\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n";

// What a worker lends each ballot, for a test that builds the ballot itself: the settings (the
// test's own, as TestSettings makes them), services whose Notify is the recorder, the trust
// material, the root flags and the stop.
struct BallotBench : SinkHolder {
  explicit BallotBench(TSettings settings = TestSettings(), TServices services = {});
  ~BallotBench();
  // The worker's stop: stopped set, the wake-up readable.
  void Stop();
  // As the worker does at its start: the authorities checked, installed where missing.
  void CheckRoots();
  BallotContext Context();

  TSettings settings;
  TServices services;
  pki::TrustCache trust;
  std::array<bool, 5> rootFlags{};
  std::atomic<bool> stopped{false};
  int wakeFd = -1;
};

}  // namespace kovrax::test
