// What --version tells an auditor, held against the DER files this build embedded. The digests
// are taken here with the tools the manual page names, never with the program's own code.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/VersionInfo.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

// The slots in the program's order, each with the file of KOVRAX_CERTS_DIR it is built from.
struct SlotFile {
  const char* name;
  const char* file;
};
constexpr SlotFile kSlotFiles[] = {
    {"ISRG Root X1", "isrg-root-x1.der"},
    {"Melsa CA G2", "melsa-ca-g2.der"},
    {"SI-TRUST eID Podpis", "si-trust-eid-podpis.der"},
    {"SI-TRUST Root", "si-trust-root.der"},
    {"SIGEN-CA G2", "sigen-ca-g2.der"},
};

// The first word of sha256sum's answer for what command writes on its standard output.
std::string Sha256Of(const std::string& command) {
  std::string out;
  EXPECT_EQ(test::RunCommand(command + " | sha256sum", &out), 0) << command;
  return out.substr(0, out.find(' '));
}

TEST(VersionReport, ProgramNamesTheDigestOfEachEmbeddedFileAndTheBuiltInBallotHosts) {
  ASSERT_EQ(test::RunCommand("command -v openssl"), 0) << "the openssl command is missing (package openssl)";
  std::string expected = std::string("kovrax ") + KOVRAX_VERSION + "\n";
  int present = 0;
  for (const SlotFile& slot : kSlotFiles) {
    const std::string der = std::string(KOVRAX_CERTS_DIR) + "/" + slot.file;
    if (!std::filesystem::exists(der)) {
      expected += std::string("authority ") + slot.name + ": empty\n";
      continue;
    }
    ++present;
    const std::string digest = Sha256Of("cat '" + der + "'");
    ASSERT_EQ(digest.size(), 64u) << der;
    // The manual page's way from a published certificate to the digest gives the same.
    EXPECT_EQ(Sha256Of("openssl x509 -inform DER -in '" + der + "' -outform DER"), digest) << der;
    expected += std::string("authority ") + slot.name + ": sha256 " + digest + "\n";
  }
  ASSERT_GT(present, 0) << "no DER file in " << KOVRAX_CERTS_DIR << ": nothing to hold the digests against";
  std::istringstream hosts(KOVRAX_BALLOT_HOST);
  for (std::string host; std::getline(hosts, host, ',');) expected += "ballot host: " + host + "\n";

  std::string out;
  ASSERT_EQ(test::RunCommand(std::string(KOVRAX_BINARY) + " --version", &out), 0) << out;
  EXPECT_EQ(out, expected);
}

TEST(VersionReport, BallotHostsOnePerLineNoneWhenTheListIsEmpty) {
  const std::string head = std::string("kovrax ") + KOVRAX_VERSION +
                           "\nauthority ISRG Root X1: empty\nauthority Melsa CA G2: empty\n"
                           "authority SI-TRUST eID Podpis: empty\nauthority SI-TRUST Root: empty\n"
                           "authority SIGEN-CA G2: empty\n";
  const struct {
    const char* hosts;
    const char* lines;
  } cases[] = {
      {"volitve.example", "ballot host: volitve.example\n"},
      {" a.example , b.example:8443,", "ballot host: a.example\nballot host: b.example:8443\n"},
      {"", "ballot host: none\n"},
      {" , ", "ballot host: none\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VersionReport(pki::EmptyAuthorities(), c.hosts), head + c.lines) << '"' << c.hosts << '"';
}

}  // namespace
}  // namespace kovrax
