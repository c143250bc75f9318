/*
 * Builds the agent's settings from built-in defaults and then from layered configuration files.
 * One table maps each configurable name to a pointer to its member, so lookups, SetSetting and the
 * file reader all write slots the same way. LoadConfigFrom applies the files in order, so a later
 * file's value replaces an earlier one. On a privileged start every file after the first gets a
 * collector: names that only the system may set are skipped there and reported once in a single
 * line. A port given on the command line is applied last, over every file.
 */
#include "base/Settings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "base/Environment.h"
#include "base/Messages.h"
#include "base/Text.h"

namespace kovrax {
namespace {

// A configuration name paired with a pointer to a member, so one entry can write any slot through
// settings.*slot.
struct Named {
  const char* name;
  std::string TSettings::*slot;
};

// Settings an operator may configure. Run-time slots (ErrorPage, ReceiptDocument, ErrorCode,
// ErrorText) and unused ones (VersionId, SpareSetting) are deliberately absent.
constexpr Named kNames[] = {
    {"Port", &TSettings::Port},
    {"ReceiptPath", &TSettings::ReceiptPath},
    {"BallotPath", &TSettings::BallotPath},
    {"ServerUrl", &TSettings::ServerUrl},
    {"OkUrl", &TSettings::OkUrl},
    {"IssuerHashes", &TSettings::IssuerHashes},
    {"CertHash", &TSettings::CertHash},
    {"Protocol", &TSettings::Protocol},
    {"Cipher", &TSettings::Cipher},
    {"TimeTolerance", &TSettings::TimeTolerance},
    {"VerifyFlags", &TSettings::VerifyFlags},
    {"DetailedErrorCode", &TSettings::DetailedErrorCode},
    {"BallotHost", &TSettings::BallotHost},
    {"ReceiptSignerUnit", &TSettings::ReceiptSignerUnit},
    {"ReceiptSignerOrganization", &TSettings::ReceiptSignerOrganization},
    {"Pkcs11Module", &TSettings::Pkcs11Module},
    {"UserStoreDir", &TSettings::UserStoreDir},
    {"MachineStoreDir", &TSettings::MachineStoreDir},
    {"SystemTrustBundle", &TSettings::SystemTrustBundle},
    {"ProxyServer", &TSettings::ProxyServer},
    {"ProxyAutoConfigUrl", &TSettings::ProxyAutoConfigUrl},
    {"ProxyAutoDetect", &TSettings::ProxyAutoDetect},
    {"Log", &TSettings::Log},
    {"ExchangeDeadline", &TSettings::ExchangeDeadline},
    {"PageOrigins", &TSettings::PageOrigins},
    {"DownloadLifetime", &TSettings::DownloadLifetime},
    {"SendPause", &TSettings::SendPause},
};

// Loads code or decides trust: see OnlySystemMaySet.
constexpr const char* kSystemOnly[] = {
    "Pkcs11Module", "UserStoreDir", "MachineStoreDir", "SystemTrustBundle", "IssuerHashes",
    "VerifyFlags",  "BallotHost",   "PageOrigins",     "ReceiptSignerUnit", "ReceiptSignerOrganization",
};

// Linear search that ignores case and returns the table's entry. Callers therefore use its
// canonical spelling: a file line "pkcs11module = x" is recorded as "Pkcs11Module". Returns null
// for an unknown name.
const Named* Find(const std::string& name) {
  for (const Named& n : kNames)
    if (text::EqualsNoCase(n.name, name.c_str())) return &n;
  return nullptr;
}

}  // namespace

// Slots not set here (ReceiptDocument, ErrorCode, ErrorText, the proxy settings, Log, PageOrigins)
// stay as empty strings.
TSettings TSettings::Defaults(const std::string& portArg) {
  TSettings s;
  s.Port = portArg.empty() ? LoadStr(3001) : portArg;
  s.ReceiptPath = LoadStr(3002);
  s.BallotPath = LoadStr(3003);
  s.ServerUrl = LoadStr(3004);
  s.VersionId = LoadStr(3005);
  s.OkUrl = LoadStr(3006);
  s.ErrorPage = LoadTextResource("Error500");
  s.IssuerHashes = LoadStr(3008);
  s.CertHash = LoadStr(3009);
  s.Protocol = LoadStr(3011);
  s.Cipher = LoadStr(3012);
  s.SpareSetting = LoadStr(3013);
  s.TimeTolerance = LoadStr(3014);
  s.VerifyFlags = LoadStr(3015);
  s.DetailedErrorCode = LoadStr(3017);

  s.BallotHost = KOVRAX_BALLOT_HOST;
  s.ReceiptSignerUnit = LoadStr(3010);
  s.ReceiptSignerOrganization = LoadStr(3018);
  s.Pkcs11Module = "p11-kit-proxy.so";
  // An unset or empty XDG_DATA_HOME falls back to the home folder, e.g. home "/home/u" gives
  // "/home/u/.local/share/kovrax/stores".
  std::string dataHome = env::Text("XDG_DATA_HOME");
  if (dataHome.empty()) dataHome = env::HomeDir() + "/.local/share";
  s.UserStoreDir = dataHome + "/kovrax/stores";
  s.MachineStoreDir = "/etc/kovrax/stores";
  s.SystemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";
  // The numbers are kept as text and read later through ToInt, each with its own fall-back value.
  s.ExchangeDeadline = "60";
  s.DownloadLifetime = "10";
  s.SendPause = "1000";
  return s;
}

// Accepts the whole int range with leading blanks and a sign: "  42" gives 42, while "42x", "" and
// "3000000000" give fallback.
int TSettings::ToInt(const std::string& value, int fallback) {
  // Read as a C text: a zero byte ends it.
  return static_cast<int>(text::ParseInteger(value.c_str(), INT_MIN, INT_MAX).value_or(fallback));
}

// Writes any known slot directly; the system-only filter is applied only inside LoadConfigFile.
bool SetSetting(TSettings& settings, const std::string& name, const std::string& value) {
  const Named* n = Find(name);
  if (!n) return false;
  settings.*(n->slot) = value;
  return true;
}

bool OnlySystemMaySet(const std::string& name) {
  for (const char* only : kSystemOnly)
    if (text::EqualsNoCase(only, name.c_str())) return true;
  return false;
}

// *found reflects only whether the file could be opened, and it is set before the early return.
std::vector<std::string> LoadConfigFile(const std::string& path, TSettings& settings, bool* found,
                                        std::vector<std::string>* passedOver) {
  std::vector<std::string> report;
  std::ifstream in(path, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  if (!in) return report;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Strips the CR left by CRLF files, which are opened in binary mode: "Port = 8080\r" becomes
    // "Port = 8080".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = text::Trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    std::string name = eq == std::string::npos ? std::string() : text::Trim(t.substr(0, eq));
    if (name.empty()) {
      report.push_back(FmtLoadStr(MsgConfigLineMalformed, {path, static_cast<long long>(number)}));
      continue;
    }
    const Named* known = Find(name);
    if (!known) {
      report.push_back(FmtLoadStr(MsgConfigNameUnknown, {path, static_cast<long long>(number), name}));
      continue;
    }
    // A null passedOver means the file's system-only names are applied like any other. A name is
    // recorded once, however often it appears.
    if (passedOver && OnlySystemMaySet(known->name)) {
      if (std::find(passedOver->begin(), passedOver->end(), known->name) == passedOver->end())
        passedOver->push_back(known->name);
      continue;
    }
    // An empty value clears the slot. A repeated name keeps its last value.
    settings.*(known->slot) = text::Trim(t.substr(eq + 1));
  }
  return report;
}

std::vector<std::string> ConfigFilePaths() {
  std::vector<std::string> paths{"/etc/kovrax/kovrax.conf"};
  std::string configHome = env::Text("XDG_CONFIG_HOME");
  if (configHome.empty()) configHome = env::HomeDir() + "/.config";
  paths.push_back(configHome + "/kovrax/kovrax.conf");
  std::string named = env::Text("KOVRAX_CONFIG");
  if (!named.empty()) paths.push_back(named);
  return paths;
}

std::vector<std::string> LoadConfig(TSettings& settings, const std::string& portArg) {
  return LoadConfigFrom(settings, ConfigFilePaths(), env::Privileged(), portArg);
}

std::vector<std::string> LoadConfigFrom(TSettings& settings, const std::vector<std::string>& paths, bool privileged,
                                        const std::string& portArg) {
  std::vector<std::string> report;
  std::vector<std::string> passedOver;
  // Exempts the first path from the filter, so the system file must come first in paths.
  for (size_t i = 0; i < paths.size(); ++i) {
    auto lines = LoadConfigFile(paths[i], settings, nullptr, privileged && i > 0 ? &passedOver : nullptr);
    report.insert(report.end(), lines.begin(), lines.end());
  }
  if (!passedOver.empty()) {
    std::string names;
    // Joins the names into one report line, e.g. "Pkcs11Module, BallotHost".
    for (const std::string& name : passedOver) names += (names.empty() ? "" : ", ") + name;
    report.push_back(FmtLoadStr(MsgUserSettingsPassedOver, {names}));
  }
  // Applied after every file, so it beats any "Port" line.
  if (!portArg.empty()) settings.Port = portArg;
  return report;
}

}  // namespace kovrax
