// Single instance within one process: claims, signals and names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/SemaforThreadUnit.h"

namespace kovrax {
namespace {

// Builds the name from a test path that carries this process's id, so parallel runs of the suite
// never contend for the same claim; the real uid is passed as the user part.
std::string UniqueName(const char* what) {
  return SingleInstanceName(std::string("/test/") + what + "/" + std::to_string(getpid()), getuid());
}

TEST(Semafor, SecondClaim_SignalsFirst) {
  const std::string name = UniqueName("a");
  std::unique_ptr<TSemaforThread> first;
  ASSERT_EQ(TSemaforThread::ClaimName(name, &first), TSemaforThread::Claim::First);
  ASSERT_NE(first, nullptr);
  std::atomic<int> signals{0};
  // The callback may run off this thread while the loop below reads the count, so the counter is
  // atomic.
  first->Start([&] { ++signals; });

  std::unique_ptr<TSemaforThread> second;
  EXPECT_EQ(TSemaforThread::ClaimName(name, &second), TSemaforThread::Claim::Signalled);
  EXPECT_EQ(second, nullptr);
  // Polls in 5 ms steps for up to 10 s because the signal arrives asynchronously; the loop stops
  // as soon as the count leaves zero.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (signals == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(signals, 1);
  // Resetting before the reclaim is required: the next expectation needs the name to be free,
  // which only holds once the holder is gone.
  first.reset();  // stops the watcher

  // The name is free again once its holder has gone.
  EXPECT_EQ(TSemaforThread::ClaimName(name, &second), TSemaforThread::Claim::First);
}

// Different paths give different names, so each claim is First and neither signals the other.
TEST(Semafor, OtherPath_OwnClaim) {
  std::unique_ptr<TSemaforThread> a, b;
  ASSERT_EQ(TSemaforThread::ClaimName(UniqueName("x"), &a), TSemaforThread::Claim::First);
  EXPECT_EQ(TSemaforThread::ClaimName(UniqueName("y"), &b), TSemaforThread::Claim::First);
}

TEST(Semafor, Name_DependsOnPathAndUserOnly) {
  EXPECT_EQ(SingleInstanceName("/opt/kovrax/kovrax", 1000), SingleInstanceName("/opt/kovrax/kovrax", 1000));
  EXPECT_NE(SingleInstanceName("/opt/kovrax/kovrax", 1000), SingleInstanceName("/opt/kovrax/kovrax", 1001));
  EXPECT_NE(SingleInstanceName("/opt/kovrax/kovrax", 1000), SingleInstanceName("/opt/kovrax2/kovrax", 1000));
  // A 1001-character path must still give a name shorter than 100 bytes, so the name's length does
  // not grow with the path.
  const std::string longPath = "/" + std::string(1000, 'p');
  EXPECT_LT(SingleInstanceName(longPath, 1000).size(), 100u);  // fits an abstract socket name
}

}  // namespace
}  // namespace kovrax
