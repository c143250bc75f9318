/*
 * Builds the program's version strings from one static record, plus the audit report printed by
 * --version. The report hashes each present authority slot's DER with SHA-256 and lists each
 * trimmed, non-empty entry of the comma-separated ballot host list.
 */
#include "app/VersionInfo.h"

#include <openssl/evp.h>

#include <vector>

#include "base/Settings.h"
#include "base/Text.h"

namespace kovrax {

const TVersionInfo& ProgramVersion() {
  static const TVersionInfo info{"KovraX", KOVRAX_VERSION, "\xC2\xA9 Melsa, d.o.o."};
  return info;
}

std::string VersionLineForWorker() {
  const auto& v = ProgramVersion();
  std::string line = v.ProductName + " V" + v.FileVersion + " " + v.LegalCopyright;
  if (line.size() > 255) line.resize(255);
  return line;
}

std::string VersionLineForLog() {
  const auto& v = ProgramVersion();
  return v.ProductName + "  V" + v.FileVersion + "  " + v.LegalCopyright;
}

std::string VersionReport(const AuthorityTable& authorities, const std::string& ballotHosts) {
  std::string out = "kovrax " + ProgramVersion().FileVersion + "\n";
  for (const AuthoritySlot& slot : authorities.Slots) {
    out += "authority " + slot.Name + ": ";
    // Sized for the largest digest OpenSSL can produce, then cut to the size it reports, which is
    // 32 for SHA-256.
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!slot.Present()) {
      out += "empty\n";
    } else if (EVP_Digest(slot.Der.data(), slot.Der.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1) {
      digest.resize(size);
      out += "sha256 " + text::HexLower(digest) + "\n";
    } else {
      out += "sha256 unavailable\n";  // no digest rather than a wrong one
    }
  }
  bool any = false;
  // The loop runs while pos <= size, so the last piece is also read. With "a,,b": pos 0 gives "a",
  // pos 2 gives "", which is skipped, pos 3 gives "b", then pos 5 ends the loop.
  for (size_t pos = 0; pos <= ballotHosts.size();) {
    size_t comma = ballotHosts.find(',', pos);
    if (comma == std::string::npos) comma = ballotHosts.size();
    const std::string host = text::Trim(ballotHosts.substr(pos, comma - pos));
    if (!host.empty()) {
      out += "ballot host: " + host + "\n";
      any = true;
    }
    pos = comma + 1;
  }
  if (!any) out += "ballot host: none\n";
  return out;
}

std::string ProgramVersionReport() {
  // Reports the built-in BallotHost, not one the voter's settings may set.
  return VersionReport(pki::DefaultAuthorities(), TSettings::Defaults("").BallotHost);
}

}  // namespace kovrax
