// Small text helpers shared by the proxy settings sources.
#pragma once
#include <string>

namespace kovrax::proxysettings {

bool IsTrue(const std::string& value);  // "true", "yes", "on", "1", any case (blanks around allowed)

// A manual proxy text from the per-protocol entries that are not empty:
// "https=A;socks=B", "https=A" or "socks=B"; empty when both are.
std::string ManualProxyText(const std::string& https, const std::string& socks);

}  // namespace kovrax::proxysettings
