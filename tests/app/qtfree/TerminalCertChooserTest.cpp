/*
 * Tests TerminalCertChooser by driving it through a pseudo-terminal. Each test opens a Pty and
 * gives its slave name to the chooser. It then runs Choose, ChooseFor or ChooseWaiting on a
 * std::async thread, reads what the chooser printed from the master side and types the answers
 * there. The chooser returns the zero-based index of the chosen certificate, or -1 when nothing is
 * chosen. Certs issues the test certificates from one EC key, and LateCard and NoCard stand in for
 * a card reader through ICandidateSource. Tests that check the listing first read the screen until
 * the number prompt shows, then type, so the whole list is on screen when it is searched.
 */
#include "app/TerminalCertChooser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/Messages.h"
#include "support/ScopedLocale.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal standing in for the voter's: the chooser opens the slave side by its name,
// the test types on the master side.
class Pty {
 public:
  // The master is opened without becoming the controlling terminal. grantpt and unlockpt must both
  // succeed before ptsname gives a usable name. On any failure name_ stays empty, which callers
  // can assert against, and an open master_ is still closed by the destructor.
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) name_ = ptsname(master_);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  const std::string& Name() const { return name_; }
  // ASSERT_EQ inside a void helper only returns from this helper. A short write fails the test,
  // but the calling test body goes on.
  void Type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), (ssize_t)text.size()); }
  // Whatever the chooser wrote so far (bounded wait for the first bytes).
  std::string Screen() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // Each poll waits at most 200 ms, and the loop stops after the first quiet stretch of that
    // length. One call therefore returns one burst of output, or an empty string if the chooser
    // has written nothing yet. Callers repeat it up to 50 times, which is about 10 s of silence at
    // most.
    while (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      // Zero or an error from read ends the gathering, and the bytes read so far are kept.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Stays -1 unless posix_openpt succeeds, and the destructor closes only a non-negative
  // descriptor.
  int master_ = -1;
  std::string name_;
};

// Both certificates are issued from the same key and differ in their common name. The name of a
// carries a control sequence so that the listing's filtering can be checked.
struct Certs {
  test::KeyPtr key = test::MakeEcKey();
  test::CertPtr a, b;
  Certs() {
    test::CertSpec s;
    s.cn = "Prvi\x1b[2J";  // an escape sequence must not reach the terminal as such
    a = test::IssueCert(s, key.get());
    s.cn = "Drugi";
    b = test::IssueCert(s, key.get());
  }
  // The raw pointers are borrowed from a and b, so the Certs object must outlive every Choose call
  // that uses them.
  std::vector<X509*> Both() const { return {a.get(), b.get()}; }
  // "Stari", expired a day ago.
  test::CertPtr Expired() const {
    test::CertSpec s;
    s.cn = "Stari";
    // The offsets are in seconds: -3 * 24 * 3600 = -259200 for the start and -86400 for the end.
    s.notBeforeOffset = -3 * 24 * 3600;
    s.notAfterOffset = -24 * 3600;
    return test::IssueCert(s, key.get());
  }
};

// One scripted reply: the bytes typed on the master side and the index Choose must return, where
// -1 means cancelled.
struct Answer {
  const char* name;
  std::string typed;
  int expected;
};
// Failures name the case, not its bytes.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

class TerminalChooserAnswers : public ::testing::TestWithParam<Answer> {};

TEST_P(TerminalChooserAnswers, GivesTheIndexOrCancels) {
  Pty pty;
  ASSERT_FALSE(pty.Name().empty());
  Certs certs;
  TerminalCertChooser chooser(pty.Name(), 10s);
  auto result = std::async(std::launch::async, [&] { return chooser.Choose(certs.Both()); });
  pty.Type(GetParam().typed);
  // The future waits ten seconds at most, which is the same limit the chooser was built with.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), GetParam().expected);
}

// In RetryAfterWrongNumber, 3 is past the two certificates and x is not a number, so both are
// refused, and then 2 gives index 1. In ThreeWrongAnswersCancel, 0, -1 and 9 all fall outside
// 1..2, and the third refusal ends with -1. In HugeNumberRefused, the twenty-digit number is
// refused rather than wrapped into range, and the empty line that follows cancels. A \x04 byte
// alone on a line is the terminal's end of input. The last lambda names each case by its name
// field.
INSTANTIATE_TEST_SUITE_P(Cases, TerminalChooserAnswers,
                         ::testing::Values(Answer{"Second", "2\n", 1}, Answer{"FirstWithCr", "1\r\n", 0},
                                           Answer{"EmptyCancels", "\n", -1},
                                           Answer{"RetryAfterWrongNumber", "3\nx\n2\n", 1},
                                           Answer{"ThreeWrongAnswersCancel", "0\n-1\n9\n", -1},
                                           Answer{"EndOfInputCancels", "\x04", -1},
                                           Answer{"HugeNumberRefused", "99999999999999999999\n\n", -1}),
                         [](const ::testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

// The Slovenian locale holds for the whole test, so the prompts come from that message table. The
// empty answer is typed only after the Številka prompt has arrived.
TEST(TerminalCertChooser, ListsCandidatesWithoutControlCharacters) {
  const test::ScopedLocale slovenian("sl_SI.UTF-8");
  Pty pty;
  Certs certs;
  TerminalCertChooser chooser(pty.Name(), 10s);
  auto result = std::async(std::launch::async, [&] { return chooser.Choose(certs.Both()); });
  std::string screen;
  for (int i = 0; i < 50 && screen.find("Številka") == std::string::npos; ++i) screen += pty.Screen();
  pty.Type("\n");
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The heading must be the very first thing written to the terminal.
  EXPECT_EQ(screen.find("Izberite digitalno potrdilo za podpis glasovnice:"), 0u) << screen;
  // The ESC byte in Prvi's name shows up as '?', and the printable rest of the name follows
  // unchanged.
  EXPECT_NE(screen.find("1) Prvi?[2J (izdajatelj: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("2) Drugi"), std::string::npos) << screen;
  // The listing must contain the second certificate's SHA-1 digest in the form Sha1Hex gives it.
  EXPECT_NE(screen.find(test::Sha1Hex(certs.b.get(), true)), std::string::npos) << screen;
  // No raw ESC byte may appear anywhere on the screen.
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
}

// An expired certificate is listed with the reason; its number is refused like a wrong one.
TEST(TerminalCertChooser, ExpiredCertificateListedButNotChosen) {
  // Under C.UTF-8 the prompt is still the Slovenian Številka, which is what the loop waits for.
  const test::ScopedLocale slovenian("C.UTF-8");
  Pty pty;
  Certs certs;
  test::CertPtr expired = certs.Expired();
  TerminalCertChooser chooser(pty.Name(), 10s);
  auto result = std::async(std::launch::async, [&] { return chooser.Choose({expired.get(), certs.b.get()}); });
  std::string screen;
  for (int i = 0; i < 50 && screen.find("Številka") == std::string::npos; ++i) screen += pty.Screen();
  // Typing 1 picks the expired certificate and is refused like a wrong number. The 2 that follows
  // picks Drugi, at index 1.
  pty.Type("1\n2\n");
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
  EXPECT_NE(screen.find("1) Stari"), std::string::npos) << screen;
  // The expired entry carries the message-table reason in square brackets.
  EXPECT_NE(screen.find("[" + LoadStr(MsgCertExpired) + "]"), std::string::npos) << screen;
  // No bracket appears after Drugi's line, so a valid certificate is listed without a reason.
  EXPECT_EQ(screen.find("[", screen.find("2) Drugi")), std::string::npos) << screen;
}

// The voter's locale chooses the language of the whole exchange; the answers stay numbers.
TEST(TerminalCertChooser, SpeaksTheVotersLanguage) {
  const test::ScopedLocale english("en_US.UTF-8");
  Pty pty;
  Certs certs;
  test::CertPtr expired = certs.Expired();
  TerminalCertChooser chooser(pty.Name(), 10s);
  auto result = std::async(std::launch::async, [&] {
    // ChooseFor also takes the asking page and server, which are printed as the first line, ahead
    // of the heading.
    return chooser.ChooseFor({expired.get(), certs.b.get()}, {"https://volitve.test", "streznik.test"});
  });
  std::string screen;
  for (int i = 0; i < 50 && screen.find("Number") == std::string::npos; ++i) screen += pty.Screen();
  pty.Type("2\n");
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(screen.find("The page https://volitve.test asks for the signature for the server streznik.test"), 0u)
      << screen;
  // The heading must come before the first numbered entry.
  EXPECT_LT(screen.find("Choose the digital certificate to sign the ballot with:"), screen.find("1) Stari")) << screen;
  EXPECT_NE(screen.find("1) Stari (issuer: "), std::string::npos) << screen;
  EXPECT_NE(screen.find(", valid to: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("[The certificate has expired]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Number (empty to cancel): "), std::string::npos) << screen;
  // No Slovenian word may leak into an exchange held in English.
  EXPECT_EQ(screen.find("Številka"), std::string::npos) << screen;
}

// Choose is called directly on the test thread, because a terminal that cannot be opened must give
// -1 without waiting for input.
TEST(TerminalCertChooser, NoTerminalMeansNoChoice) {
  Certs certs;
  TerminalCertChooser chooser("/nonexistent/tty", 10s);
  EXPECT_EQ(chooser.Choose(certs.Both()), -1);
}

TEST(TerminalCertChooser, NothingToChooseReturnsAtOnce) {
  Pty pty;
  TerminalCertChooser chooser(pty.Name(), 10s);
  auto result = std::async(std::launch::async, [&] { return chooser.Choose({}); });
  // Five seconds is half the chooser's own limit, so a -1 here cannot come from a timeout.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
}

// A card that comes on the third look.
class LateCard : public ICandidateSource {
 public:
  // WaitForTokens sleeps at most 20 ms per call and counts the looks. It reports tokens from the
  // third look on, and only from then does Candidates return the certificates.
  explicit LateCard(std::vector<X509*> certs) : certs_(std::move(certs)) {}
  bool WaitForTokens(std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(20)));
    return ++looks_ >= 3;
  }
  std::vector<X509*> Candidates() override { return looks_ >= 3 ? certs_ : std::vector<X509*>{}; }
  // Counts the WaitForTokens calls, which are made on the chooser's thread.
  int looks_ = 0;

 private:
  std::vector<X509*> certs_;
};

// ChooseWaiting starts with no candidates, so the chooser first shows the insert-card message. It
// then looks at LateCard until tokens are reported, and lists both certificates.
TEST(TerminalCertChooser, WaitsForALateCardAndListsIt) {
  Pty pty;
  Certs certs;
  LateCard late(certs.Both());
  TerminalCertChooser chooser(pty.Name(), 10s);
  auto result = std::async(std::launch::async, [&] { return chooser.ChooseWaiting({}, late); });
  std::string screen;
  for (int i = 0; i < 50 && screen.find("Številka") == std::string::npos; ++i) screen += pty.Screen();
  pty.Type("2\n");
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
  EXPECT_NE(screen.find(LoadStr(MsgNoCertInsertCard)), std::string::npos) << screen;
  // The insert-card message must come before the listing that follows it.
  EXPECT_LT(screen.find(LoadStr(MsgNoCertInsertCard)), screen.find("2) Drugi")) << screen;
}

TEST(TerminalCertChooser, VoterCancelsTheWaitForTheCard) {
  Pty pty;
  class NoCard : public ICandidateSource {
   public:
    // NoCard never reports tokens and never has candidates, so only the typed answer can end the
    // wait.
    bool WaitForTokens(std::chrono::milliseconds limit) override {
      std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(20)));
      return false;
    }
    std::vector<X509*> Candidates() override { return {}; }
  } none;
  TerminalCertChooser chooser(pty.Name(), 10s);
  auto result = std::async(std::launch::async, [&] { return chooser.ChooseWaiting({}, none); });
  std::string screen;
  for (int i = 0; i < 50 && screen.find(LoadStr(MsgNoCertInsertCard)) == std::string::npos; ++i) screen += pty.Screen();
  // The empty line is typed after the insert-card message is on screen, and it must cancel the
  // wait with -1.
  pty.Type("\n");
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
}

TEST(TerminalCertChooser, SilentVoterTimesOut) {
  Pty pty;
  Certs certs;
  // With a 300 ms limit and nothing typed, the chooser must return -1 by itself, well inside the
  // ten-second wait.
  TerminalCertChooser chooser(pty.Name(), 300ms);
  auto result = std::async(std::launch::async, [&] { return chooser.Choose(certs.Both()); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
}

}  // namespace
}  // namespace kovrax
