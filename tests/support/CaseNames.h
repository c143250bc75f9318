// Readable names for the cases of a parameterised test, for the last argument of
// INSTANTIATE_TEST_SUITE_P: CaseName(&Case::name), or CaseName([](const Case& c) { return ...; }).
// GoogleTest takes only [A-Za-z0-9_] in a name: every run of other characters becomes one '_',
// with none at either end, and a name left empty becomes "case". Names must still differ.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kovrax::test {

std::string SanitisedCaseName(std::string_view text);

// namer: a member pointer or a callable of the parameter; what it gives may be text or a number.
template <class Namer>
auto CaseName(Namer namer) {
  return [namer](const auto& info) {
    const auto& named = std::invoke(namer, info.param);
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(named)>>)
      return SanitisedCaseName(std::to_string(named));
    else
      return SanitisedCaseName(std::string_view(named));
  };
}

}  // namespace kovrax::test
