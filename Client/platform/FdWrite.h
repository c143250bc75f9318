// Whole writes to a file descriptor, shared by the store files, the terminal prompts, the PAC
// child and the download sink.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace kovrax {

// Writes all length bytes, again after an interrupted write; false as soon as the descriptor
// takes no more. Only write(2): also safe in a forked child.
inline bool WriteAll(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}
inline bool WriteAll(int fd, std::string_view text) { return WriteAll(fd, text.data(), text.size()); }

}  // namespace kovrax
