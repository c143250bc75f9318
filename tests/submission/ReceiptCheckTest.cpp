// The server's signed receipt against a ballot signed with a software key: signature and
// receipt rules, signer's unit and organization, time window.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "base/KovraException.h"
#include "base/Messages.h"
#include "base/SslOwners.h"
#include "submission/ReceiptCheck.h"
#include "support/BallotServerDouble.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using submission::Clock;
using submission::TimePoint;

// Sets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  // Saves the old value, if there is one, before overwriting. tzset makes the C time functions
  // read TZ again.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
    tzset();
  }
  // Restores the saved value, or removes the variable if it was unset before.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
    tzset();
  }

 private:
  // Not copied: the caller's string must outlive the object, as the string literals used here do.
  const char* name_;
  // Empty when the variable was unset on entry.
  std::optional<std::string> old_;
};

class ReceiptCheckTest : public ::testing::Test {
 protected:
  // Built once per suite. Both extra certificates are issued by the server CA for the receipt key
  // and differ from the expected names by one detail each. lowerUnit_ has the unit "kovra" in
  // place of "Kovra". otherOrg_ has the organization "Melsa d.o.o.", without the comma. names is
  // reused, so the second issue changes both fields.
  static void SetUpTestSuite() {
    pki_ = new test::BallotPki;
    // The key moves from MakeEcKey's owner type into EvpPkeyPtr through release.
    voterKey_.reset(test::MakeEcKey().release());
    test::CertSpec voter;
    voter.cn = "Volivec";
    voterCert_.reset(test::IssueCert(voter, voterKey_.get()).release());
    test::CertSpec names;
    names.cn = "Kovra povratnice";
    names.o = "Melsa, d.o.o.";
    names.ou = "kovra";
    lowerUnit_.reset(
        test::IssueCert(names, pki_->receiptKey.get(), pki_->serverCa.cert.get(), pki_->serverCa.key.get()).release());
    names.ou = "Kovra";
    names.o = "Melsa d.o.o.";
    otherOrg_.reset(
        test::IssueCert(names, pki_->receiptKey.get(), pki_->serverCa.cert.get(), pki_->serverCa.key.get()).release());
  }
  // Releases in reverse order of creation, with the PKI the certificates came from deleted last.
  static void TearDownTestSuite() {
    otherOrg_.reset();
    lowerUnit_.reset();
    voterCert_.reset();
    voterKey_.reset();
    delete pki_;
  }

  // Each test gets a fresh ballot. notBefore_ is set 30 seconds before now, as the lower bound of
  // the receipt's time window. The store trusts only the server CA.
  void SetUp() override {
    ballot_ = test::SignBallot("glas=1&Kovra-Streznik=x&Kovra-Profil=3016", voterKey_.get(), voterCert_.get());
    notBefore_ = Clock::now() - std::chrono::seconds(30);
    store_.reset(X509_STORE_new());
    X509_STORE_add_cert(store_.get(), pki_->serverCa.cert.get());
  }

  // As it arrives from the server: DER decoded anew.
  test::CmsPtr Receipt(X509* signer, EVP_PKEY* key, const test::ReceiptOptions& options = {}) {
    // Encoded and decoded again, so the checks see a decoded structure and not the one MakeReceipt
    // built.
    return test::CmsFromDer(test::CmsToDer(test::MakeReceipt(ballot_.get(), signer, key, options).get()));
  }

  void CheckAll(CMS_ContentInfo* receipt, int verifyFlags, const std::string& unit = "Kovra",
                const std::string& organization = "Melsa, d.o.o.") {
    submission::VerifyReceipt(receipt, ballot_.get(), store_.get(), verifyFlags, unit, organization);
    submission::CheckReceiptTime(receipt, ballot_.get(), notBefore_, 30);
  }

  // UTCTime text of the ballot's signingTime, in the form the OlderThanBallot case parses with
  // "%y%m%d%H%M%SZ".
  std::string BallotTimeText() {
    return test::UtcTimeText(Clock::to_time_t(submission::GetSigningTime(ballot_.get())));
  }

  static test::BallotPki* pki_;
  static EvpPkeyPtr voterKey_;
  static X509Ptr voterCert_;
  static X509Ptr lowerUnit_;
  static X509Ptr otherOrg_;
  // Per test: remade in each SetUp.
  test::CmsPtr ballot_;
  TimePoint notBefore_;
  X509StorePtr store_;
};

test::BallotPki* ReceiptCheckTest::pki_ = nullptr;
EvpPkeyPtr ReceiptCheckTest::voterKey_;
X509Ptr ReceiptCheckTest::voterCert_;
X509Ptr ReceiptCheckTest::lowerUnit_;
X509Ptr ReceiptCheckTest::otherOrg_;

// Chooses the certificate, and for Foreign also the key, that signs the receipt.
enum class Signer { Melsa, Foreign, LowerUnit, OtherOrganization };

struct ReceiptCase {
  const char* name;
  Signer signer;
  int verifyFlags;
  // Options from the ballot's own signingTime text and the current time.
  std::function<test::ReceiptOptions(const std::string& ballotTime, std::time_t now)> options;
  // Expected message number.
  int message;  // 0: accepted
  // Expected exception Line; 0 when the receipt is accepted.
  int line;
};

void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.name; }

// No options: a plain receipt.
test::ReceiptOptions Plain(const std::string&, std::time_t) { return {}; }

class ReceiptCaseTest : public ReceiptCheckTest, public ::testing::WithParamInterface<ReceiptCase> {};

// LowerUnit and OtherOrganization keep the receipt key, because their certificates were issued for
// that key, so only the names differ.
TEST_P(ReceiptCaseTest, AcceptsOrFailsWithMessageAndLine) {
  const ReceiptCase& c = GetParam();
  X509* cert = pki_->receiptCert.get();
  EVP_PKEY* key = pki_->receiptKey.get();
  if (c.signer == Signer::Foreign) {
    cert = pki_->foreignCert.get();
    key = pki_->foreignKey.get();
  } else if (c.signer == Signer::LowerUnit) {
    cert = lowerUnit_.get();
  } else if (c.signer == Signer::OtherOrganization) {
    cert = otherOrg_.get();
  }
  test::CmsPtr receipt = Receipt(cert, key, c.options(BallotTimeText(), std::time(nullptr)));
  ASSERT_NE(receipt, nullptr);
  try {
    CheckAll(receipt.get(), c.verifyFlags);
    // Reached only when both checks pass; a case that expects a failure then fails here.
    EXPECT_EQ(c.message, 0) << "accepted";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Line, c.line) << e.Message();
    // The 1025 cases are the time-window failures. Their text carries clock times, as the midnight
    // test below shows, so only their line is compared.
    if (c.message != 1025) {
      EXPECT_EQ(e.Message(), LoadStr(c.message));
    }
    EXPECT_EQ(e.FunctionName, "TActiveXThread::Cmd_TxSIG");
  }
}

// Under flags 3, a changed identifier fails at the same line as a foreign signer. A receipt with
// no certificates fails at 1540 even under flags 1. A lowercase unit fails at 1559, a different
// organization at 1561. Times outside the window, unreadable times and GeneralizedTime all fail at
// 1573. A receipt older than the ballot fails at 1576, but one from the same second is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptCaseTest,
    ::testing::Values(ReceiptCase{"Valid", Signer::Melsa, 3, Plain, 0, 0},
                      ReceiptCase{"ChangedIdentifier", Signer::Melsa, 3,
                                  [](const std::string&, std::time_t) {
                                    test::ReceiptOptions o;
                                    o.changeIdentifier = true;
                                    return o;
                                  },
                                  1019, 1543},
                      ReceiptCase{"ForeignSignerChained", Signer::Foreign, 3, Plain, 1019, 1543},
                      ReceiptCase{"ForeignSignerUnchained", Signer::Foreign, 1, Plain, 0, 0},
                      ReceiptCase{"UnitLowerCase", Signer::LowerUnit, 3, Plain, 1034, 1559},
                      ReceiptCase{"OtherOrganization", Signer::OtherOrganization, 3, Plain, 1034, 1561},
                      ReceiptCase{"NoCertificate", Signer::Melsa, 1,
                                  [](const std::string&, std::time_t) {
                                    test::ReceiptOptions o;
                                    o.noCerts = true;
                                    return o;
                                  },
                                  1034, 1540},
                      ReceiptCase{"HourAgo", Signer::Melsa, 3,
                                  [](const std::string&, std::time_t now) {
                                    test::ReceiptOptions o;
                                    // One hour before now, which is far before notBefore_, itself
                                    // now minus 30 seconds.
                                    o.signingTime = test::UtcTimeText(now - 3600);
                                    return o;
                                  },
                                  1025, 1573},
                      ReceiptCase{"HourAhead", Signer::Melsa, 3,
                                  [](const std::string&, std::time_t now) {
                                    test::ReceiptOptions o;
                                    // One hour after now, beyond the window's upper bound.
                                    o.signingTime = test::UtcTimeText(now + 3600);
                                    return o;
                                  },
                                  1025, 1573},
                      ReceiptCase{"OlderThanBallot", Signer::Melsa, 3,
                                  [](const std::string& ballotTime, std::time_t) {
                                    test::ReceiptOptions o;
                                    std::tm tm{};
                                    // Reads the ballot time back as UTC. A ballot time of
                                    // "260115120000Z" becomes a receipt time of "260115115955Z",
                                    // still inside the window, so only the older-than-ballot rule
                                    // fails.
                                    strptime(ballotTime.c_str(), "%y%m%d%H%M%SZ", &tm);
                                    o.signingTime = test::UtcTimeText(timegm(&tm) - 5);
                                    return o;
                                  },
                                  1060, 1576},
                      ReceiptCase{"SameSecondAsBallot", Signer::Melsa, 3,
                                  [](const std::string& ballotTime, std::time_t) {
                                    test::ReceiptOptions o;
                                    o.signingTime = ballotTime;
                                    return o;
                                  },
                                  0, 0},
                      ReceiptCase{"MonthThirteen", Signer::Melsa, 3,
                                  [](const std::string& ballotTime, std::time_t) {
                                    test::ReceiptOptions o;
                                    // Puts "13" in the month digits: "260115120000Z" becomes
                                    // "261315120000Z".
                                    o.signingTime = ballotTime.substr(0, 2) + "13" + ballotTime.substr(4);
                                    return o;
                                  },
                                  1025, 1573},
                      ReceiptCase{"LetterInDigits", Signer::Melsa, 3,
                                  [](const std::string& ballotTime, std::time_t) {
                                    test::ReceiptOptions o;
                                    // Index 8 is the first minute digit: "260115120000Z" becomes
                                    // "26011512x000Z".
                                    o.signingTime = ballotTime.substr(0, 8) + "x" + ballotTime.substr(9);
                                    return o;
                                  },
                                  1025, 1573},
                      ReceiptCase{"GeneralizedTime", Signer::Melsa, 3,
                                  [](const std::string& ballotTime, std::time_t) {
                                    test::ReceiptOptions o;
                                    // A four-digit year turns the text into GeneralizedTime form;
                                    // the signing time it gives is treated as not readable.
                                    o.signingTime = "20" + ballotTime;
                                    o.signingTimeType = V_ASN1_GENERALIZEDTIME;
                                    return o;
                                  },
                                  1025, 1573}),
    [](const ::testing::TestParamInfo<ReceiptCase>& info) { return std::string(info.param.name); });

// A receipt made for another ballot fails at the same line as a changed identifier.
TEST_F(ReceiptCheckTest, ReceiptForAnotherBallotFails) {
  test::CmsPtr other = test::SignBallot("glas=2", voterKey_.get(), voterCert_.get());
  test::CmsPtr receipt = test::CmsFromDer(
      test::CmsToDer(test::MakeReceipt(other.get(), pki_->receiptCert.get(), pki_->receiptKey.get()).get()));
  try {
    CheckAll(receipt.get(), 3);
    ADD_FAILURE() << "accepted";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Line, 1543);
  }
}

// An empty expected unit or organization skips that comparison, so each certificate's single wrong
// name passes.
TEST_F(ReceiptCheckTest, EmptySignerNamesAreNotChecked) {
  test::CmsPtr receipt = Receipt(lowerUnit_.get(), pki_->receiptKey.get());
  EXPECT_NO_THROW(CheckAll(receipt.get(), 3, "", "Melsa, d.o.o."));
  test::CmsPtr other = Receipt(otherOrg_.get(), pki_->receiptKey.get());
  EXPECT_NO_THROW(CheckAll(other.get(), 3, "Kovra", ""));
}

// A GeneralizedTime signing time reads as TimePoint{}, which appears as 00:00:00 in the middle of
// the message.
TEST_F(ReceiptCheckTest, TimeWithoutSigningTimeShowsMidnightInTheMessage) {
  ScopedEnv lc("LC_ALL", "C");
  test::ReceiptOptions o;
  o.signingTime = "20" + BallotTimeText();
  o.signingTimeType = V_ASN1_GENERALIZEDTIME;
  test::CmsPtr receipt = Receipt(pki_->receiptCert.get(), pki_->receiptKey.get(), o);
  try {
    CheckAll(receipt.get(), 3);
    ADD_FAILURE() << "accepted";
  } catch (const KovraException& e) {
    EXPECT_TRUE(std::regex_match(e.Message(), std::regex("Napačen čas \\((\\d\\d:\\d\\d:\\d\\d) < 00:00:00 < "
                                                         "(\\d\\d:\\d\\d:\\d\\d)\\)")))
        << e.Message();
    // Byte positions are used on both sides, so the two-byte "č" counts the same in find and in
    // size. The first time shown is notBefore_, the window's lower bound.
    EXPECT_EQ(e.Message().find(submission::TimeOfDay(notBefore_)), std::string("Napačen čas (").size());
  }
}

// CET-1 puts local time one hour east of UTC, so local 13:00 is 12:00 UTC.
TEST_F(ReceiptCheckTest, SigningTimeZIsUtcOtherwiseLocalTime) {
  ScopedEnv tz("TZ", "CET-1");
  std::tm noon{};
  // tm_year counts years from 1900, so 126 is 2026; tm_mon 0 is January.
  noon.tm_year = 126;
  noon.tm_mon = 0;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  const TimePoint noonUtc = Clock::from_time_t(timegm(&noon));
  struct Case {
    std::string text;
    std::optional<TimePoint> expected;
  };
  // Text without Z is read as local time. An offset suffix is not applied: "+0100" and "-0500"
  // both give the same instant as the bare local text. Missing seconds, February 29 of 2026, hour
  // 24 and minute 60 are all rejected.
  for (const Case& c : std::vector<Case>{{"260115120000Z", noonUtc},
                                         {"260115130000", noonUtc},
                                         {"260115130000+0100", noonUtc},
                                         {"260115130000-0500", noonUtc},
                                         {"2601151300Z", std::nullopt},
                                         {"260229120000Z", std::nullopt},
                                         {"260115240000Z", std::nullopt},
                                         {"260115126000Z", std::nullopt}}) {
    test::ReceiptOptions o;
    o.signingTime = c.text;
    test::CmsPtr receipt = Receipt(pki_->receiptCert.get(), pki_->receiptKey.get(), o);
    // A rejected text shows up as the zero time point.
    EXPECT_EQ(submission::GetSigningTime(receipt.get()), c.expected.value_or(TimePoint{})) << c.text;
  }
  test::ReceiptOptions leap;
  // 2028 is a leap year, so February 29 is accepted here.
  leap.signingTime = "280229000000Z";
  EXPECT_NE(submission::GetSigningTime(Receipt(pki_->receiptCert.get(), pki_->receiptKey.get(), leap).get()),
            TimePoint{});
}

// Null for a SignedData without certificates, and null for content that is not SignedData at all.
TEST_F(ReceiptCheckTest, FirstCertificateNeedsSignedDataWithCertificates) {
  EXPECT_NE(submission::FirstCertificate(ballot_.get()), nullptr);
  test::ReceiptOptions o;
  o.noCerts = true;
  EXPECT_EQ(submission::FirstCertificate(Receipt(pki_->receiptCert.get(), pki_->receiptKey.get(), o).get()), nullptr);
  BioPtr in(BIO_new_mem_buf("data", 4));
  test::CmsPtr data(CMS_data_create(in.get(), CMS_BINARY));
  EXPECT_EQ(submission::FirstCertificate(data.get()), nullptr);
}

// The CLI checks the receipt bytes from EncodeReceipt against the ballot's DER, with only the
// server CA trusted.
TEST_F(ReceiptCheckTest, EncodedReceiptVerifiesWithOpenSslCli) {
  test::CmsPtr receipt = Receipt(pki_->receiptCert.get(), pki_->receiptKey.get());
  ASSERT_NO_THROW(CheckAll(receipt.get(), 3));
  std::vector<unsigned char> der = submission::EncodeReceipt(receipt.get());
  test::TempDir dir;
  test::WriteFile(dir / "receipt.der", der);
  test::WriteFile(dir / "ballot.der", test::CmsToDer(ballot_.get()));
  test::WriteFile(dir / "ca.pem", test::ToPem(pki_->serverCa.cert.get()));
  std::string out;
  EXPECT_EQ(test::RunCommand("openssl cms -verify_receipt " + (dir / "receipt.der") + " -rctform DER -in " +
                                 (dir / "ballot.der") + " -inform DER -CAfile " + (dir / "ca.pem"),
                             &out),
            0)
      << out;
}

}  // namespace
}  // namespace kovrax
