// Issuer lists: the built-in IssuerHashes text and the request's "CA" parameter, turned into
// the thumbprint prefixes permitted for one kind (kKindUser or kKindServer).
#pragma once
#include <string>
#include <vector>

#include "pki/Kind.h"

namespace kovrax::pki {

// Entries separated by commas or line breaks, each trimmed of blanks and control characters,
// empty ones dropped.
std::vector<std::string> SplitIssuerList(const std::string& list);

// The permitted prefixes for the kind, narrowed by the parameter's entries of that kind.
// An entry may start with its kind's letter or '*' (both kinds); an entry without either is
// the voter's. Raises 1061 when the parameter names issuers of this kind and none of them is permitted.
std::vector<std::string> GetIssuerFPs(const std::string& builtIn, const std::string& param, char kind);

}  // namespace kovrax::pki
