// Files as the certificate file cache trusts them. The cache reads a file again while its last
// change lies within the current tick of the file clock (a second change in the same tick could
// leave its identity as it was), so a test that counts reads lets that tick pass first.
#pragma once
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace kovrax::test {

// Waits until the coarse real-time clock has passed the last change of path and of every file
// below it (the whole second two seconds later for a change time without nanoseconds); at most
// five seconds.
// False when that did not happen.
inline bool SettleFiles(const std::string& path) {
  timespec latest{};
  auto consider = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return;
    timespec t = st.st_ctim;
    if (t.tv_nsec == 0) t = timespec{t.tv_sec + 2, 999999999};
    if (t.tv_sec > latest.tv_sec || (t.tv_sec == latest.tv_sec && t.tv_nsec > latest.tv_nsec)) latest = t;
  };
  consider(path);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    consider(it->path());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > latest.tv_sec || (now.tv_sec == latest.tv_sec && now.tv_nsec > latest.tv_nsec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace kovrax::test
