// The signed ballot: the signed content made from the posted form, and its CMS SignedData.
#pragma once
#include <string>
#include <vector>

#include "base/SslOwners.h"

namespace kovrax::submission {

// The profile used when the page names none.
inline constexpr const char* kDefaultProfile = "3016";

// True when a form field name (still form-encoded) decodes to one of the names the agent appends
// itself, in any case.
bool IsReservedName(const std::string& encodedName);
// True when any "&"-separated item of the body has a reserved name.
bool HasReservedField(const std::string& body);

// The profile travels in a header line to the server and as an IA5String in the receipt request:
// only printable ASCII fits both.
bool IsUsableProfile(const std::string& profile);

// body + "&Kovra-Streznik=" + enc(server) + "&Kovra-Profil=" + enc(profile), enc being the
// form encoding of the gateway's URLEncode.
std::string BuildSignedContent(const std::string& body, const std::string& server, const std::string& profile);

struct SignedBallot {
  CmsPtr cms;                      // kept for the receipt check
  std::vector<unsigned char> der;  // what is sent and offered for download
};

// The receipt request of a ballot: receipts from all recipients, to be sent to the profile (one
// otherName, commonName, IA5String), a fresh 32-byte identifier. Null when it cannot be built.
CmsReceiptRequestPtr GetReceiptRequest(const std::string& profile);

// Signs content as an encapsulated CMS SignedData with SHA-256, the signing-certificate-v2
// attribute and a receipt request naming profile, and encodes it. Raises KovraException (as
// site::kCmdTxSIG) on every failure.
SignedBallot SignContent(const std::string& content, EVP_PKEY* key, X509* cert, const std::string& profile);

}  // namespace kovrax::submission
