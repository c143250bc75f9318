// What every fuzz target uses: an invariant that aborts (a finding) when it does not hold, and
// the input cut into texts by a separator byte.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>

namespace kovrax::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// The input split at every sep byte (an input without one is one part).
inline std::vector<std::string> Split(const std::string& input, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = input.find(sep, start)) != std::string::npos; start = at + 1)
    parts.push_back(input.substr(start, at - start));
  parts.push_back(input.substr(start));
  return parts;
}

}  // namespace kovrax::fuzz
