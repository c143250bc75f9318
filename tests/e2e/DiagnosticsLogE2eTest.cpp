// The diagnostics log of a real headless agent through a ballot that succeeds, its downloads
// and two failures: each event is one timestamped line with its origin, and nothing of the PIN,
// the ballot or the receipt ever reaches the file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/TestPki.h"

namespace kovrax::test {
namespace {

// Values found nowhere else, so that any trace of them in the log is a leak.
const std::string kPin = "Pin-4q7Zr";
const std::string kCandidate = "Zelenko-Mirt-913";
const std::string kRemark = "Vrtnica Krt 577";
const std::string kBody = "kandidat=" + kCandidate + "&opomba=Vrtnica+Krt+577";
const std::string kDocument = "Dokument-Lipa-2718";

std::string Hex(const std::string& bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A piece of a DER object's signature (its last bytes) in the log, raw, as hex or as base64.
std::string SignatureTrace(const std::string& log, const std::string& der) {
  const std::string tail = der.substr(der.size() > 256 ? der.size() - 256 : 0);
  for (size_t at = 0; at + 12 <= tail.size(); at += 6) {
    const std::string piece = tail.substr(at, 12);
    for (const std::string& form : {piece, Hex(piece), Hex(piece, true), Base64(piece).substr(0, 12)})
      if (log.find(form) != std::string::npos) return form;
  }
  return {};
}

std::string FindLogFile(const std::string& worldDir) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(worldDir))
    if (entry.path().filename() == "kovrax.log" && entry.path().parent_path().filename() == "kovrax")
      return entry.path().string();
  return {};
}

TEST(DiagnosticsLogE2e, RecordsEachEventWithItsOriginAndNeverThePinBallotOrReceipt) {
  AgentWorld world;
  // The world's token again, under a PIN that cannot be mistaken for anything else.
  world.token = std::make_unique<SoftHsmToken>(
      "Volivec", kPin, std::vector<TokenObject>{MakeTokenObject("01", world.voterKey.get(), world.voterCert.get())});
  BallotServerDouble server(world.ballot);
  const std::string site = "https://localhost:" + std::to_string(server.Port());
  AgentProcess agent(world, KOVRAX_BINARY, "localhost:" + std::to_string(server.Port()), {{"Log", "true"}});
  const std::map<std::string, std::string> query{{"Server", site + "/glasuj"},
                                                 {"OkURL", site + "/ok?doc=$(Dokument)"},
                                                 {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"},
                                                 {"Povratnica", "/povratnica"},
                                                 {"Glasovnica", "/glasovnica"}};

  server.SetMode(ServerMode::OkDocument);
  server.SetDocument(kDocument);
  const std::string accepted = Exchange(agent.Port(), BallotPost(query, kBody)).bytes;
  ASSERT_NE(accepted.find("Location: " + site + "/ok?doc=" + kDocument), std::string::npos) << accepted << agent.Log();
  const HttpReply receipt = ParseReply(Exchange(agent.Port(), Get("/povratnica")).bytes);
  const HttpReply ballot = ParseReply(Exchange(agent.Port(), Get("/glasovnica")).bytes);
  ASSERT_EQ(receipt.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(ballot.statusLine, "HTTP/1.1 200 OK");
  ASSERT_NE(ballot.body.find(kCandidate), std::string::npos);  // the needle is really in the ballot

  server.SetMode(ServerMode::Err);
  const std::string refused = Exchange(agent.Port(), BallotPost(query, kBody)).bytes;
  ASSERT_NE(refused.find("Location: " + site + "/err?"), std::string::npos) << refused;
  Exchange(agent.Port(), Get("/nothing"));
  ASSERT_EQ(agent.Stop(), 0) << agent.Log();

  const std::string path = FindLogFile(world.dir.Path());
  ASSERT_FALSE(path.empty()) << agent.Log();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string log = ReadFile(path);

  // Every line: time, file:function:Line, then the status text.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d [\w.]+\.cpp:[\w:]+:\d+ .*)");
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_GE(count, 8) << log;

  // Failures carry the place that raised them, progress lines the place that posted them.
  for (const std::string& expected : {
           std::string(R"( \w+\.cpp:TActiveXThread::\w+:1510 R: Volitve so zaklju)"),
           std::string(R"( HttpGet\.cpp:TActiveXThread::HTTP_Get:1049 R: Napa)"),
           std::string(R"( \w+\.cpp:TActiveXThread::\w+:\d+ B: Podatki uspe)"),
       }) {
    EXPECT_TRUE(std::regex_search(log, std::regex(expected))) << expected << "\n" << log;
  }

  for (const std::string& secret : {kPin, kCandidate, kRemark, std::string("Vrtnica+Krt"), kDocument})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  EXPECT_EQ(SignatureTrace(log, receipt.body), "") << log;
  EXPECT_EQ(SignatureTrace(log, ballot.body), "") << log;
}

}  // namespace
}  // namespace kovrax::test
