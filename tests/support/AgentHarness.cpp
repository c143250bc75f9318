/*
 * Sets up and drives end-to-end runs of the agent. AgentWorld builds the fixture authorities, the
 * voter's key and certificate, a SoftHSM token and the certificate stores in one temporary folder.
 * AgentProcess writes a configuration from AgentSettings plus per-test overrides and starts the
 * agent with a reduced environment. It then waits until the agent reports its port. The free
 * functions build the raw HTTP text a browser would send, split replies, and encode or read query
 * strings.
 */
#include "support/AgentHarness.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kovrax::test {
namespace {

// Every failure carries the "e2e: " prefix, which tells harness errors apart from assertion
// failures.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("e2e: " + what);
}

// The file is named by the certificate's SHA-1 hex with ".der" and holds its DER bytes; the same
// authority stored twice overwrites one file.
void PutInStore(const std::string& folder, X509* cert) {
  WriteFile(folder + "/" + Sha1Hex(cert) + ".der", ToDer(cert));
}

}  // namespace

// Members are built in declaration order, so dir and ballot (with its server CA) already exist
// when the body below runs.
AgentWorld::AgentWorld() : dir("kovrax-e2e") {
  voterCa = MakeRootCa("Test Volilni CA", "Test");
  voterKey = MakeRsaKey(2048);
  CertSpec voter;
  voter.cn = "Janez Novak";
  voter.o = "Test";
  voter.email = "janez.novak@example.org";
  voter.keyUsage = "critical,digitalSignature,nonRepudiation";
  voterCert = IssueCert(voter, voterKey.get(), voterCa.cert.get(), voterCa.key.get());
  // The token holds a single object with id "01" that pairs the voter's key with its certificate;
  // its PIN reaches the agent through the environment.
  token = std::make_unique<SoftHsmToken>(
      "Volivec", "1234", std::vector<TokenObject>{MakeTokenObject("01", voterKey.get(), voterCert.get())});

  // The machine's root store holds both fixture authorities; the embedded ones stay out of play.
  PutInStore(dir / "machine/ROOT", voterCa.cert.get());
  // Both roots go into the same folder, so the agent trusts the voter CA and the ballot server CA
  // through the machine store alone.
  PutInStore(dir / "machine/ROOT", ballot.serverCa.cert.get());
  // The bundle the configuration names as system trust is empty, so no authority reaches the agent
  // from it.
  WriteFile(dir / "bundle.pem", std::string());
  WriteFile(VoterCaPem(), ToPem(voterCa.cert.get()));
  WriteFile(ServerCaPem(), ToPem(ballot.serverCa.cert.get()));
}

// The ballot host is passed in rather than taken from the world, since each test picks its own
// server or proxy address.
std::map<std::string, std::string> AgentSettings(const AgentWorld& world, const std::string& userStoreDir,
                                                 const std::string& ballotHosts) {
  return {
      {"BallotHost", ballotHosts},
      {"Pkcs11Module", SoftHsmToken::ModulePath()},
      {"UserStoreDir", userStoreDir},
      {"MachineStoreDir", world.dir / "machine"},
      {"SystemTrustBundle", world.dir / "bundle.pem"},
      {"IssuerHashes", "u" + Sha1Hex(world.voterCa.cert.get()).substr(0, 8) + ",s" +
                           Sha1Hex(world.ballot.serverCa.cert.get()).substr(0, 8)},
      {"CertHash", Sha1Hex(world.voterCert.get(), true)},
      {"SendPause", "0"},
  };
}

AgentProcess::AgentProcess(const AgentWorld& world, const std::string& binary, const std::string& ballotHosts,
                           const std::map<std::string, std::string>& settings) {
  // Shared by every AgentProcess in the test program, so each agent gets its own folder (agent1,
  // agent2, ...) and no state is reused.
  static int serial = 0;
  dir_ = world.dir / ("agent" + std::to_string(++serial));
  logPath_ = dir_ + "/agent.log";
  port_ = UnusedLoopbackPort();

  // Base settings come first and the caller's settings are applied over them by name, so a key in
  // settings replaces the world's value.
  std::map<std::string, std::string> conf = AgentSettings(world, dir_ + "/user", ballotHosts);
  for (const auto& [name, value] : settings) conf[name] = value;
  std::string text;
  // The map is sorted, so the file lists settings in name order whatever order they were given in.
  for (const auto& [name, value] : conf) text += name + " = " + value + "\n";
  WriteFile(dir_ + "/kovrax.conf", text);
  // The log exists and is empty before the child starts, so Log() works even if the agent never
  // writes.
  WriteFile(logPath_, std::string());

  // The child gets only this environment. HOME and XDG folders inside the agent folder keep it
  // away from the real user's files.
  std::vector<std::string> env{
      "PATH=/usr/bin:/bin",
      "HOME=" + dir_ + "/home",
      "XDG_CONFIG_HOME=" + dir_ + "/xdg-config",
      "XDG_DATA_HOME=" + dir_ + "/xdg-data",
      "KOVRAX_CONFIG=" + dir_ + "/kovrax.conf",
      "SOFTHSM2_CONF=" + world.token->ConfPath(),
      "KOVRAX_PKCS11_PIN=" + world.token->Pin(),
      "LC_ALL=C",
  };
  // These variables are passed through only when set, so sanitizer settings, time zone and temp
  // folder follow the test run.
  for (const char* keep : {"TZ", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  ProgramStart start;
  start.argv = {binary, "--headless", std::to_string(port_)};
  start.env = env;
  start.out = start.err = Output::File(logPath_);
  start.newSession = true;
  try {
    child_ = std::make_unique<ChildProcess>(start);
  } catch (const std::runtime_error&) {
    // Check(false, ...) always throws, turning a launch failure into an "e2e:" error naming the
    // binary.
    Check(false, "cannot start " + binary);
  }
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(port_);
  // An empty result means the line did not appear within 20 seconds. The log is read before Stop,
  // and Stop is called here because a throwing constructor never runs the destructor.
  if (child_->WaitForLine(listening, std::chrono::seconds(20), true).empty()) {
    std::string log = Log();
    Stop();
    throw std::runtime_error("e2e: agent did not start listening:\n" + log);
  }
}

AgentProcess::~AgentProcess() { Stop(); }

std::string AgentProcess::Log() const { return ReadFile(logPath_); }

// Percent-encodes every byte outside the unreserved set, with uppercase hex; "a b/c" becomes
// "a%20b%2Fc" (a space becomes %20, not "+").
std::string QueryEncode(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A "%" not followed by two hex digits is copied as is, so "%4" stays "%4" while "%2F" becomes
// "/".
std::string QueryDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string OriginOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

// Without a "Server" entry the origin is empty, and the three-argument form then sends no Origin
// header.
std::string BallotPost(const std::map<std::string, std::string>& query, const std::string& body) {
  const auto server = query.find("Server");
  return BallotPost(query, body, server == query.end() ? std::string() : OriginOf(server->second));
}

std::string BallotPost(const std::map<std::string, std::string>& query, const std::string& body,
                       const std::string& origin) {
  std::string target = "/";
  // Parameters follow the map's key order, and only values are encoded; {a:"1", b:"x y"} gives
  // "/?a=1&b=x%20y".
  for (const auto& [name, value] : query) target += (target.size() == 1 ? "?" : "&") + name + "=" + QueryEncode(value);
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// No Origin header, as for a top-level navigation rather than a script fetch.
std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string Get(const std::string& path, const std::string& origin) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n";
}

// Without a blank line ending the header, the reply comes back with ok false and every part empty.
HttpReply ParseReply(const std::string& raw) {
  HttpReply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.ok = true;
  r.body = raw.substr(end + 4);
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  // Lines without ": " are skipped, and a repeated field name keeps its last value.
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(": ");
    if (colon != std::string::npos) r.fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return r;
}

// Names are taken as is and only values are decoded; "x?a=1&b" gives a="1" and b="", and a
// repeated name keeps its last value.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::istringstream items(url.substr(q + 1));
  std::string item;
  while (std::getline(items, item, '&')) {
    size_t eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : QueryDecode(item.substr(eq + 1));
  }
  return out;
}

}  // namespace kovrax::test
