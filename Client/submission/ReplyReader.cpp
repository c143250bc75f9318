// The ballot server's reply: header, status, and the receipt in the body.
#include "submission/ReplyReader.h"

#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "net/TlsClient.h"

namespace kovrax::submission {
namespace {

// Room for one read of the line reader plus its terminator.
using LineBuffer = char[260];

// One line through the stream's line reader, cut at its first CR (a reader that keeps the LF
// has it cut as well). False when the reader fails.
bool ReadLine(BIO* bio, LineBuffer& line) {
  std::memset(line, 0, sizeof line);
  int n = BIO_gets(bio, line, kReplyLineRead);
  if (n < 0) return false;
  if (n > kReplyLineRead) n = kReplyLineRead;
  line[n] = '\0';
  line[std::strcspn(line, "\r\n")] = '\0';
  return true;
}

// A number at the start of a text as the C library's strtol reads one: blanks, a sign, in base
// 16 a "0x" before a digit, then the longest run of digits; what follows is ignored.
struct LeadingNumber {
  bool found = false;  // at least one digit
  bool negative = false;
  std::optional<unsigned long long> magnitude;  // none: above the bound it was read against
};

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c, int base) {
  const int v = text::HexValue(c);
  return v < base ? v : -1;
}

// The hexadecimal counterpart of text::ParseDecimal: digits only, not above max.
std::optional<unsigned long long> ParseHex(std::string_view digits, unsigned long long max) {
  unsigned long long v = 0;
  for (char c : digits) {
    const unsigned d = static_cast<unsigned>(text::HexValue(c));
    if (v > (max - d) / 16) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

LeadingNumber ReadLeadingNumber(std::string_view s, int base, unsigned long long max) {
  LeadingNumber n;
  size_t i = 0;
  while (i < s.size() && IsCSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
  if (base == 16 && i + 2 < s.size() && s[i] == '0' && text::UpperAscii(s[i + 1]) == 'X' &&
      DigitValue(s[i + 2], 16) >= 0)
    i += 2;
  size_t end = i;
  while (end < s.size() && DigitValue(s[end], base) >= 0) ++end;
  const std::string_view digits = s.substr(i, end - i);
  n.found = !digits.empty();
  if (n.found) n.magnitude = base == 16 ? ParseHex(digits, max) : text::ParseDecimal(digits, max);
  return n;
}

// Reads exactly size bytes. The TLS stream hands out at most one record per read, so a chunk
// larger than a record (or split across records) takes several reads.
bool ReadExactly(BIO* bio, unsigned char* out, int size) {
  int done = 0;
  while (done < size) {
    int n = BIO_read(bio, out + done, size - done);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// What the header lines said so far.
struct ReplyHeader {
  bool chunked = false;
  long length = 0;
};

// Takes one non-empty header line: 0 to read on, or the negative result that ends the header.
int TakeHeaderLine(const char* line, ReplyHeader& header, char* status, int size) {
  const std::string_view text(line);
  if (text::StartsWithNoCase(text, "HTTP/1.1 ")) {
    const std::string_view code = text.substr(9);
    if (code != "200" && !code.starts_with("200 ")) return -4;
  }
  if (text::EqualsNoCase(text, "Transfer-Encoding: chunked")) header.chunked = true;
  if (text::StartsWithNoCase(text, "Content-length: ")) {
    const LeadingNumber length = ReadLeadingNumber(text.substr(16), 10, kMaxReplyBody);
    if (!length.found) return -6;
    if (length.negative || !length.magnitude || *length.magnitude == 0) return -7;
    header.length = static_cast<long>(*length.magnitude);
  }
  if (text::StartsWithNoCase(text, "Kovra-status: ") && size > 0) {
    const std::string_view value = text.substr(14, static_cast<size_t>(size - 1));
    std::memcpy(status, value.data(), value.size());
    status[value.size()] = '\0';
  }
  return 0;
}

// One chunk of size bytes from bio appended to body.
bool CopyChunk(BIO* bio, size_t size, std::vector<unsigned char>& work, BIO* body) {
  try {
    if (work.size() < size) work.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int n = static_cast<int>(size);
  return ReadExactly(bio, work.data(), n) && BIO_write(body, work.data(), n) == n;
}

// The trailer lines after the last chunk, up to the empty line.
bool SkipTrailer(BIO* bio) {
  LineBuffer line;
  for (;;) {
    if (!ReadLine(bio, line)) return false;
    if (line[0] == '\0') return true;
  }
}

}  // namespace

int ReadReplyHeader(BIO* bio, char* status, int size) {
  if (size > 0) status[0] = '\0';
  ReplyHeader header;
  LineBuffer line;
  for (int lines = 0;; ++lines) {
    if (!ReadLine(bio, line)) return -1;
    if (line[0] == '\0') {
      if (size <= 0 || status[0] == '\0') return -2;
      if (header.chunked) return 0;
      if (header.length == 0) return -3;
      return static_cast<int>(header.length);
    }
    if (lines == kMaxReplyHeaderLines) return -8;
    if (const int end = TakeHeaderLine(line, header, status, size); end != 0) return end;
  }
}

BioPtr ReadChunkedBody(BIO* bio) {
  BioPtr body(BIO_new(BIO_s_mem()));
  if (!body) return nullptr;
  std::vector<unsigned char> work;
  unsigned long long total = 0;
  LineBuffer line;
  for (;;) {
    if (!ReadLine(bio, line)) return nullptr;
    if (line[0] == '\0') return body;
    const LeadingNumber size = ReadLeadingNumber(line, 16, kMaxReplyBody);
    if (!size.found) return nullptr;
    if (size.magnitude == 0u) {
      if (!SkipTrailer(bio)) return nullptr;
      return body;
    }
    // The whole body is held to the bound of a single "Content-length" body as well, so a server
    // cannot make the agent buffer without end.
    if (size.negative || !size.magnitude || total + *size.magnitude > kMaxReplyBody) return nullptr;
    if (!CopyChunk(bio, static_cast<size_t>(*size.magnitude), work, body.get())) return nullptr;
    total += *size.magnitude;
    if (!ReadLine(bio, line)) return nullptr;
  }
}

// The failure of a wait that ended the read, if one did.
void RaiseIfWaitEnded(const ServerWaits* waits) {
  if (waits == nullptr) return;
  switch (waits->Ended()) {
    case ServerWaits::End::Stopped: KOVRA_RAISE(MsgTerminated, site::kCmdTxSIGReplyStopped);
    case ServerWaits::End::DeadlinePassed:
      KOVRA_RAISE_ARGS(MsgExchangeDeadline, site::kCmdTxSIGReplyDeadline, {WholeSeconds(waits->DeadlineLength())});
    case ServerWaits::End::TimedOut:
      KOVRA_RAISE_ARGS(MsgServerSilent, site::kCmdTxSIGReplyTimedOut, {WholeSeconds(waits->IoTimeout())});
    case ServerWaits::End::None: return;
  }
}

CmsPtr ReadReceipt(BIO* bio, std::string& serverStatus, ServerWaits* waits) {
  char status[512] = {};
  const int result = ReadReplyHeader(bio, status, sizeof status);
  serverStatus = status;
  if (waits != nullptr && waits->Ended() == ServerWaits::End::Stopped)
    KOVRA_RAISE(MsgTerminated, site::kCmdTxSIGReplyStopped);
  // The server's own reason first, whatever framing came around it: a proxy in front of the
  // server frames an empty body as chunked, and a refusal needs no receipt.
  if (std::strncmp(status, "ERR ", 4) == 0)
    throw KovraException(__FILE__, std::string(status + 4), site::kCmdTxSIGReplyServerError);
  if (result == -1) RaiseIfWaitEnded(waits);
  if (result == -8)
    KOVRA_RAISE_ARGS(MsgReplyHeaderTooLong, site::kCmdTxSIGReplyHeaderTooLong,
                     {static_cast<long long>(kMaxReplyHeaderLines)});
  if (result < 0) KOVRA_RAISE(MsgPkcs7ReceiveFailed, site::kCmdTxSIGReplyHeaderRefused);
  CmsPtr receipt;
  if (result > 0) {
    // Whole first: the DER lengths inside are the server's word too, and must not make the
    // decoder read on past the body.
    std::vector<unsigned char> body(static_cast<size_t>(result));
    if (!ReadExactly(bio, body.data(), result)) {
      RaiseIfWaitEnded(waits);
      KOVRA_RAISE(MsgPkcs7ReceiveFailed, site::kCmdTxSIGReplyNoCms);
    }
    const unsigned char* der = body.data();
    receipt.reset(d2i_CMS_ContentInfo(nullptr, &der, result));
  } else {
    BioPtr body = ReadChunkedBody(bio);
    if (!body) {
      RaiseIfWaitEnded(waits);
      KOVRA_RAISE_CALL("BIO_new", site::kCmdTxSIGReplyChunkedUnreadable);
    }
    receipt.reset(d2i_CMS_bio(body.get(), nullptr));
  }
  if (!receipt) KOVRA_RAISE(MsgPkcs7ReceiveFailed, site::kCmdTxSIGReplyNoCms);
  if (waits != nullptr) waits->MarkReplyRead();
  return receipt;
}

std::string ReceiptDocumentOf(const std::string& serverStatus) {
  if (serverStatus != "OK" && serverStatus.compare(0, 3, "OK ") != 0)
    KOVRA_RAISE(MsgTransferFailed, site::kCmdTxSIGReplyStatusNotOk);
  if (serverStatus.size() <= 3) return {};
  return serverStatus.substr(3, 258);
}

}  // namespace kovrax::submission
