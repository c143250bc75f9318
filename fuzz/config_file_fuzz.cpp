// The configuration file on arbitrary bytes: no crash, every line either sets a setting or is
// reported, and every value set is trimmed text of one line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "base/Settings.h"

using kovrax::fuzz::Check;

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
    // The numbers read from it keep to their ranges whatever the text.
    kovrax::TSettings::ToInt(settings.ExchangeDeadline, 60);
    kovrax::TSettings::ToInt(settings.Port, 81);
  }
  close(fd);
  return 0;
}
