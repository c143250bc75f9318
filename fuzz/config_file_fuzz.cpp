// The configuration file on arbitrary bytes: no crash, every line either sets a setting or is
// reported, and every value set is trimmed text of one line.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "base/Settings.h"

using kovrax::fuzz::Check;

namespace {

// strtoll over the text up to its first zero byte; nothing unless all of it is one int.
std::optional<int> CReading(const std::string& value) {
  const std::string text = value.c_str();
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < INT_MIN || n > INT_MAX) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const int fd = memfd_create("kovrax.conf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    kovrax::TSettings settings;
    bool found = false;
    const std::vector<std::string> report = kovrax::LoadConfigFile(path, settings, &found);
    Check(found);
    for (const std::string& line : report) Check(line.rfind(path + ":", 0) == 0);
    for (const std::string* value : {&settings.Port, &settings.ServerUrl, &settings.BallotHost, &settings.ProxyServer,
                                     &settings.Pkcs11Module, &settings.ExchangeDeadline}) {
      Check(value->find('\n') == std::string::npos);
      Check(value->empty() ||
            (static_cast<unsigned char>(value->front()) > ' ' && static_cast<unsigned char>(value->back()) > ' '));
    }
    // A number read from it is the C library's reading of the whole text when that is an int,
    // else the fallback, whatever the text.
    for (const std::string* value : {&settings.ExchangeDeadline, &settings.Port}) {
      const int got = kovrax::TSettings::ToInt(*value, 81);
      const std::optional<int> reading = CReading(*value);
      if (got == kovrax::TSettings::ToInt(*value, -7))
        Check(reading == got);
      else
        Check(!reading && got == 81);
    }
  }
  close(fd);
  return 0;
}
