/*
 * Lists candidate certificates as numbered lines on a terminal and reads the voter's number.
 * Choose and ChooseFor go straight to List, with a line naming the asker when there is one. The
 * waiting variants go through WaitThenList. With no candidates, WaitThenList polls an
 * ICandidateSource for a card, treating any terminal input as cancel, and then calls List.
 * Describe builds each line from NameOf, TimeText and a SHA-1 thumbprint, and ValidityProblem
 * decides which lines can be picked.
 */
#include "app/TerminalCertChooser.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/Messages.h"
#include "base/SslOwners.h"
#include "base/Text.h"
#include "base/Translate.h"
#include "platform/FdWrite.h"

namespace kovrax {

namespace {

// Takes the first of common name, organizational unit and organization that is present and
// converts to UTF-8. For a subject with only an organization, that is what is shown. A failed
// conversion moves on to the next attribute.
std::string NameOf(X509_NAME* name) {
  if (name == nullptr) return {};
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) continue;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) continue;
    const OpenSslBytesPtr owned(utf8);
    // The terminal gets no control characters from a certificate.
    return text::TerminalSafe(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
  }
  return {};
}

// Prints the time through a memory BIO. The result is empty when the time is null or printing
// fails.
std::string TimeText(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  std::string out;
  if (t != nullptr && ASN1_TIME_print(bio.get(), t) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    if (n > 0) out.assign(data, static_cast<std::size_t>(n));
  }
  return out;
}

// One line from the terminal, without its line end; false on end of input, error or time-out.
bool ReadLine(int fd, std::chrono::steady_clock::time_point deadline, std::string& line) {
  // Reads one byte at a time, so nothing past the newline is taken from the terminal. Carriage
  // returns are dropped, and bytes beyond 64 are read but discarded.
  line.clear();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (c != '\r' && line.size() < 64) line += c;
  }
}

// Why the certificate cannot be chosen now; empty when it can.
std::string ValidityProblem(X509* cert) {
  // A positive comparison means notBefore lies in the future, and a negative one means notAfter
  // has passed.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) return TrLoadStr(MsgCertNotYetValid);
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) return TrLoadStr(MsgCertExpired);
  return {};
}

// No list is longer; larger answers are no number of it.
constexpr unsigned long long kLongestList = 100000;

}  // namespace

TerminalCertChooser::TerminalCertChooser(std::string ttyPath, std::chrono::milliseconds timeout)
    : ttyPath_(std::move(ttyPath)), timeout_(timeout) {}

std::string TerminalCertChooser::Describe(X509* cert) {
  std::string s = Format(
      TrText("%s (izdajatelj: %s, velja do: %s)"),
      {NameOf(X509_get_subject_name(cert)), NameOf(X509_get_issuer_name(cert)), TimeText(X509_get0_notAfter(cert))});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The thumbprint is appended only when the digest succeeds.
  if (X509_digest(cert, EVP_sha1(), md, &n) == 1) s += " " + text::HexUpper(std::vector<unsigned char>(md, md + n));
  return s;
}

namespace {
// An empty page origin gives no line. Otherwise the line ends with its own newline, so it can be
// written straight before the list.
std::string AskingLine(const TBallotAsker& asker) {
  return asker.PageOrigin.empty() ? std::string()
                                  : TrFmtLoadStr(MsgAskedBy, {text::TerminalSafe(asker.PageOrigin), text::TerminalSafe(asker.ServerHost)}) + "\n";
}
}  // namespace

int TerminalCertChooser::Choose(const std::vector<X509*>& candidates) { return List(candidates, {}); }

int TerminalCertChooser::ChooseFor(const std::vector<X509*>& candidates, const TBallotAsker& asker) {
  return List(candidates, AskingLine(asker));
}

int TerminalCertChooser::ChooseWaiting(const std::vector<X509*>& candidates, ICandidateSource& more) {
  return WaitThenList(candidates, more, {});
}

int TerminalCertChooser::ChooseWaitingFor(const std::vector<X509*>& candidates, ICandidateSource& more,
                                          const TBallotAsker& asker) {
  return WaitThenList(candidates, more, AskingLine(asker));
}

int TerminalCertChooser::List(const std::vector<X509*>& candidates, const std::string& asking) {
  const int fd = ::open(ttyPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int chosen = -1;
  // One deadline covers every answer, so three slow attempts together still end within timeout_.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (!asking.empty()) WriteAll(fd, asking);
  // With nothing to list, the message is written and chosen stays -1.
  if (candidates.empty()) {
    WriteAll(fd, TrText("Ni digitalnega potrdila, ki bi ga lahko izbrali.") + "\n");
  } else {
    std::string list = TrText("Izberite digitalno potrdilo za podpis glasovnice:") + "\n";
    // Those outside their validity are listed with the reason, and their numbers are refused.
    std::vector<bool> choosable;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string problem = ValidityProblem(candidates[i]);
      choosable.push_back(problem.empty());
      list += "  " + std::to_string(i + 1) + ") " + Describe(candidates[i]) +
              (problem.empty() ? "" : " [" + problem + "]") + "\n";
    }
    if (WriteAll(fd, list)) {
      std::string line;
      // Up to three answers are read. An empty line, end of input, a write failure or time-out
      // stops at once and returns -1.
      for (int attempt = 0; attempt < 3 && chosen < 0; ++attempt) {
        if (!WriteAll(fd, TrText("Številka (prazno za preklic): ")) || !ReadLine(fd, deadline, line) || line.empty())
          break;
        // With three candidates where the second is valid, "2" gives index 1. "0", "4", text or an
        // out-of-validity entry uses up an attempt.
        const auto number = text::ParseDecimal(line, kLongestList);
        if (number && *number >= 1 && *number <= candidates.size() && choosable[*number - 1])
          chosen = static_cast<int>(*number - 1);
      }
    }
  }
  ::close(fd);
  return chosen;
}

int TerminalCertChooser::WaitThenList(const std::vector<X509*>& candidates, ICandidateSource& more,
                                      const std::string& asking) {
  // When candidates already exist, this skips waiting and lists them at once.
  if (!candidates.empty()) return List(candidates, asking);
  const int fd = ::open(ttyPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<X509*> found;
  // If writing the request fails, the loop is skipped and the result is -1.
  if (WriteAll(fd, TrLoadStr(MsgNoCertInsertCard) + "\n" + TrText("(Enter za preklic)") + "\n")) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // A zero-timeout poll only checks for pending input and does not consume it.
      if (::poll(&p, 1, 0) > 0) break;  // the voter gave up: any answer cancels
      // Short slices, so that a card put in shows within about a second.
      if (more.WaitForTokens(std::min(left, std::chrono::milliseconds(500)))) {
        found = more.Candidates();
        if (!found.empty()) break;
      }
    }
  }
  ::close(fd);
  // The terminal was closed first, and List reopens it with a fresh deadline, so the voter gets a
  // full timeout_ to answer.
  return found.empty() ? -1 : List(found, asking);
}

}  // namespace kovrax
