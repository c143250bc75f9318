// The program's version strings (what the version resource holds on other platforms).
#pragma once
#include <string>

#include "pki/TrustAnchors.h"

namespace kovrax {

struct TVersionInfo {
  std::string ProductName;
  std::string FileVersion;
  std::string LegalCopyright;
};

const TVersionInfo& ProgramVersion();

// ProductName " V" FileVersion " " LegalCopyright (UTF-8), cut to 255 bytes: the answer to the
// worker's synchronous version request.
std::string VersionLineForWorker();
// The same with two spaces each time: the first line of the message log (UTF-8).
std::string VersionLineForLog();

// What --version prints, for an auditor to hold against the published certificates: the version,
// then each embedded authority slot as "authority <name>: sha256 <hex of the DER>" or
// "authority <name>: empty", then each built-in allowed ballot host as "ballot host: <host>"
// ("ballot host: none" for an empty list).
std::string VersionReport(const AuthorityTable& authorities, const std::string& ballotHosts);
// The report of this program: its compiled-in authorities and built-in BallotHost.
std::string ProgramVersionReport();

}  // namespace kovrax
