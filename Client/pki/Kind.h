// The two sides a trust store is built for: the voter's certificates and the ballot server's.
#pragma once

namespace kovrax {

constexpr char kKindUser = 'u';
constexpr char kKindServer = 's';

}  // namespace kovrax
