// The locale variables of the environment, set for one test and restored after it.
#pragma once
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

namespace kovrax::test {

class ScopedLocale {
 public:
  // LANG as given; LC_ALL and LC_MESSAGES unset unless given (empty: unset).
  explicit ScopedLocale(const std::string& lang, const std::string& lcAll = "", const std::string& lcMessages = "") {
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (const char* old = getenv(kNames[i])) saved_[i] = old;
    const std::array<const std::string*, 3> values{&lcAll, &lcMessages, &lang};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (values[i]->empty())
        unsetenv(kNames[i]);
      else
        setenv(kNames[i], values[i]->c_str(), 1);
    }
  }
  ~ScopedLocale() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  static constexpr std::array<const char*, 3> kNames{"LC_ALL", "LC_MESSAGES", "LANG"};
  std::array<std::optional<std::string>, 3> saved_;
};

}  // namespace kovrax::test
