#include "base/Codepage.h"

#include <iconv.h>

#include <cerrno>

namespace kovrax {
namespace {

// One converter per thread and direction: opening one costs more than converting a log line.
class ThreadConverter {
 public:
  ThreadConverter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~ThreadConverter() {
    if (Usable()) iconv_close(cd_);
  }
  ThreadConverter(const ThreadConverter&) = delete;
  ThreadConverter& operator=(const ThreadConverter&) = delete;
  bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts as far as possible; a byte sequence that cannot be converted is replaced and skipped.
std::string Convert(const ThreadConverter& converter, const std::string& in, size_t skipOnInvalid) {
  if (in.empty() || !converter.Usable()) return {};
  iconv_t cd = converter.Get();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh start whatever the last text left
  std::string out;
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[512];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, dst - buf);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ (no such character in the target, or malformed input) or EINVAL (truncated input)
    out += '?';
    size_t skip = skipOnInvalid;
    if (skipOnInvalid == 0) {  // UTF-8 input: skip one whole character
      unsigned char lead = static_cast<unsigned char>(*src);
      skip = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      for (size_t k = 1; k < skip && k < srcLeft; ++k)
        if ((static_cast<unsigned char>(src[k]) & 0xC0) != 0x80) {
          skip = k;
          break;
        }
    }
    if (skip > srcLeft) skip = srcLeft;
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string Utf8ToCp1250(const std::string& utf8) {
  thread_local const ThreadConverter converter("WINDOWS-1250", "UTF-8");
  return Convert(converter, utf8, 0);
}

std::string Cp1250ToUtf8(const std::string& cp1250) {
  thread_local const ThreadConverter converter("UTF-8", "WINDOWS-1250");
  return Convert(converter, cp1250, 1);
}

}  // namespace kovrax
