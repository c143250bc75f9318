// The server side of the ballot protocol against the agent's own parts: the requests it accepts
// or refuses, its replies as the agent's reply reader takes them, the receipt view of the demo.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/KovraException.h"
#include "demo/BallotService.h"
#include "demo/ReceiptView.h"
#include "net/LineReader.h"
#include "submission/ReplyReader.h"
#include "support/BallotServerDouble.h"
#include "support/TestPki.h"

namespace kovrax::ballotservice {
namespace {

// The signed content of every ballot here, as form fields. The "content changed" case finds these
// exact bytes inside the DER body and flips one bit of the first one.
const std::string kContent =
    "kandidat=Ana+Kova%C4%8D&Kovra-Streznik=https%3A%2F%2Flocalhost%2Fglasuj&Kovra-Profil=3016";

// Voter side (root, intermediate, an EC voter) and the ballot service's fixture PKI.
struct World {
  // Builds a two-level voter chain, an EC voter certificate issued by the intermediate, and a
  // ballot that voter signs. `der` holds that ballot encoded once, for every test to reuse.
  World() {
    voterRoot = test::MakeRootCa("Demo Test Voter Root");
    voterCa = test::MakeSubCa("Demo Test Voter CA", voterRoot);
    voterKey = test::MakeEcKey();
    test::CertSpec spec;
    spec.cn = "Demo Test Voter";
    spec.keyUsage = "critical,digitalSignature,nonRepudiation";
    voterCert = test::IssueCert(spec, voterKey.get(), voterCa.cert.get(), voterCa.key.get());
    ballot = test::SignBallot(kContent, voterKey.get(), voterCert.get());
    der = CmsToDer(ballot.get());
  }
  test::Authority voterRoot, voterCa;
  test::KeyPtr voterKey;
  test::CertPtr voterCert;
  test::BallotPki server;
  CmsPtr ballot;
  Bytes der;
};

// A single World per test process, built on first use and never freed, so the key and certificate
// generation runs only once.
const World& TheWorld() {
  static const World* w = new World;
  return *w;
}

// A trust store holding one certificate; callers add more to it where a chain needs them.
X509StorePtr StoreOf(X509* cert) {
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), cert);
  return store;
}

// The request as the agent sends it: Host, Content-Length and Kovra-Profil, in that order, with
// the length given both as header text and as contentLength. The cases below rely on this order:
// "no Host" erases the first field and "no profile" pops the last.
HttpRequest AgentPost(const Bytes& body) {
  HttpRequest r;
  r.requestLine = "POST /glasuj HTTP/1.1";
  r.method = "POST";
  r.target = "/glasuj";
  r.fields = {{"Host", "localhost"}, {"Content-Length", std::to_string(body.size())}, {"Kovra-Profil", "3016"}};
  r.contentLength = static_cast<long>(body.size());
  r.body = body;
  r.bodyComplete = true;
  return r;
}

TEST(BallotServiceTest, SubmissionChecksTakeWhatTheAgentSendsAndNameEachDeviation) {
  const World& w = TheWorld();
  X509StorePtr voterTrust = StoreOf(w.voterRoot.cert.get());
  X509_STORE_add_cert(voterTrust.get(), w.voterCa.cert.get());
  X509StorePtr foreignTrust = StoreOf(w.server.foreignCa.cert.get());

  // Each case changes the request and names text expected in Problems(), or leaves it empty for
  // acceptance. The trust store is passed on to CheckSubmission as given; with a null store the
  // unchanged ballot must still be accepted.
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> change;
    X509_STORE* trust;
    std::string problem;  // empty: accepted
  };
  const Case cases[] = {
      {"as sent", [](HttpRequest&) {}, nullptr, ""},
      {"chain to the voter root", [](HttpRequest&) {}, voterTrust.get(), ""},
      {"no Host (name did not resolve)", [](HttpRequest& r) { r.fields.erase(r.fields.begin()); }, nullptr, ""},
      {"other path", [](HttpRequest& r) { r.requestLine = "POST /x HTTP/1.1"; }, nullptr, "request line"},
      {"extra header", [](HttpRequest& r) { r.fields.emplace_back("Content-Type", "text/plain"); }, nullptr,
       "unexpected header \"Content-Type: text/plain\""},
      {"one request per connection", [](HttpRequest& r) { r.fields.emplace_back("Connection", "close"); }, nullptr, ""},
      {"keep-alive asked for", [](HttpRequest& r) { r.fields.emplace_back("Connection", "keep-alive"); }, nullptr,
       "Connection \"keep-alive\""},
      {"no profile", [](HttpRequest& r) { r.fields.pop_back(); }, nullptr, "no Kovra-Profil"},
      {"no length", [](HttpRequest& r) { r.contentLength = -1; }, nullptr, "bad Content-Length"},
      {"short body",
       [](HttpRequest& r) {
         // Halving the body and clearing bodyComplete mimics a connection that ended early, while
         // Content-Length still names the full size.
         r.body.resize(r.body.size() / 2);
         r.bodyComplete = false;
       },
       nullptr, "body shorter than Content-Length"},
      {"not CMS", [](HttpRequest& r) { r.body.assign(r.body.size(), 'x'); }, nullptr, "body is no CMS object"},
      {"content changed",
       [](HttpRequest& r) {
         // Flips the low bit of the first content byte inside the DER (for example 'k', 0x6B,
         // becomes 'j', 0x6A). The CMS still parses, but its signature must fail.
         auto at = std::search(r.body.begin(), r.body.end(), kContent.begin(), kContent.end());
         *at ^= 1;
       },
       nullptr, "does not verify"},
      {"signer under another authority", [](HttpRequest&) {}, foreignTrust.get(), "does not verify"},
  };
  // Each case starts from a fresh request, so no change carries over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = AgentPost(w.der);
    c.change(r);
    Submission s = CheckSubmission(r, "/glasuj", c.trust);
    // An accepted case must also yield the signed content, the profile header's value and the
    // voter's subject.
    if (c.problem.empty()) {
      EXPECT_EQ(s.Problems(), "");
      EXPECT_EQ(s.signedContent, kContent);
      EXPECT_EQ(s.profile, "3016");
      EXPECT_NE(s.voterSubject.find("CN=Demo Test Voter"), std::string::npos) << s.voterSubject;
    } else {
      // Only a substring is sought, so a case still passes when other problems are listed beside
      // the expected one.
      EXPECT_NE(s.Problems().find(c.problem), std::string::npos) << s.Problems();
    }
  }

  // A signed ballot without a receipt request cannot be answered with a receipt.
  BioPtr in(BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
  // Signed straight with CMS_sign, so unlike the World's ballot it carries no receipt request. No
  // trust store is passed here.
  CmsPtr plain(CMS_sign(w.voterCert.get(), w.voterKey.get(), nullptr, in.get(), CMS_BINARY));
  Submission s = CheckSubmission(AgentPost(CmsToDer(plain.get())), "/glasuj");
  EXPECT_EQ(s.Problems(), "no receipt request");
}

TEST(BallotServiceTest, RepliesAreReadByTheAgentsReader) {
  const World& w = TheWorld();
  // The service's receipt for the World's ballot. Every accepted case must hand back exactly these
  // DER bytes.
  CmsPtr receipt = SignReceipt(w.ballot.get(), w.server.receiptCert.get(), w.server.receiptKey.get());
  ASSERT_TRUE(receipt);
  const Bytes der = CmsToDer(receipt.get());

  struct Case {
    std::string status;
    BodyCoding coding;
    std::string document;  // of an accepted reply
    std::string error;     // the agent's failure text, when refused
  };
  // One case per body coding: Content-Length, chunked, and a refusal with no body. The refusal's
  // status text must come back unchanged as the exception message.
  const Case cases[] = {
      {StatusOk(), BodyCoding::Length, "", ""},
      {StatusOk("DEMO-7"), BodyCoding::Chunked, "DEMO-7", ""},
      {StatusErr("Volitve so zaključene"), BodyCoding::None, "", "Volitve so zaključene"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A refusal is built with an empty body; the other codings carry the receipt.
    const std::string bytes = BuildReply(c.status, c.coding == BodyCoding::None ? Bytes{} : der, c.coding);
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_write(mem, bytes.data(), static_cast<int>(bytes.size()));
    // With an EOF return of 0, the drained memory BIO reports end of data instead of asking for a
    // retry.
    BIO_set_mem_eof_return(mem, 0);
    // The line reader is pushed on top of the memory BIO, so ReadReceipt reads the reply through
    // the same reader it uses on a connection.
    BioChainPtr stream(BIO_push(NewLineReaderBio(), mem));
    std::string status;
    try {
      CmsPtr read = submission::ReadReceipt(stream.get(), status);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(CmsToDer(read.get()), der);
      EXPECT_EQ(submission::ReceiptDocumentOf(status), c.document);
    } catch (const KovraException& e) {
      // A refusal must throw with exactly the service's text. An accepted case that throws fails
      // here, because its expected error is empty.
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

TEST(BallotServiceTest, ReceiptViewVerifiesTheReceiptAgainstItsBallotAndShowsTheChoices) {
  const World& w = TheWorld();
  const Bytes receipt =
      CmsToDer(SignReceipt(w.ballot.get(), w.server.receiptCert.get(), w.server.receiptKey.get()).get());
  X509StorePtr serverTrust = StoreOf(w.server.serverCa.cert.get());
  X509StorePtr foreignTrust = StoreOf(w.server.foreignCa.cert.get());
  // A second signature over the same content. Per the comment below, its receipt does not match
  // the first ballot's receipt.
  const Bytes otherBallot = CmsToDer(test::SignBallot(kContent, w.voterKey.get(), w.voterCert.get()).get());

  // The receipt is checked against the ballot it was signed for, under the service's root.
  ReceiptView v = DescribeReceipt(receipt, w.der, serverTrust.get());
  EXPECT_TRUE(v.receiptVerified) << v.verifyError;
  EXPECT_TRUE(v.ballotVerified);
  EXPECT_NE(v.receipt.signer.find("OU=Kovra, O=Melsa, d.o.o."), std::string::npos) << v.receipt.signer;
  EXPECT_EQ(v.receipt.contentType, "id-smime-ct-receipt");
  // Only the length is compared with the sample string, since the real signing time differs on
  // each run.
  EXPECT_EQ(v.receipt.signingTime.size(), std::string("2024-01-01 00:00:00 UTC").size()) << v.receipt.signingTime;
  // kandidat plus the two Kovra- fields of kContent, each form-decoded.
  ASSERT_EQ(v.choices.size(), 3u);
  EXPECT_EQ(v.choices[0], std::make_pair(std::string("kandidat"), std::string("Ana Kovač")));
  EXPECT_EQ(v.choices[1].second, "https://localhost/glasuj");

  // Another authority, or the receipt of another ballot (new content identifier): refused.
  for (auto [trust, ballot] :
       {std::make_pair(foreignTrust.get(), w.der), std::make_pair(serverTrust.get(), otherBallot)}) {
    // Both changes must fail verification and leave some error text.
    ReceiptView bad = DescribeReceipt(receipt, ballot, trust);
    EXPECT_FALSE(bad.receiptVerified);
    EXPECT_NE(bad.verifyError, "");
  }
  // Three bytes are no CMS object at all. This fixed error text is expected even with no trust
  // store given.
  EXPECT_EQ(DescribeReceipt(Bytes{1, 2, 3}, w.der, nullptr).verifyError, "the receipt is no signed CMS object");
}

}  // namespace
}  // namespace kovrax::ballotservice
