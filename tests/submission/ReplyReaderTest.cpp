// The ballot server's reply as the agent reads it through the TLS stream's line reader.
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "base/KovraException.h"
#include "base/Messages.h"
#include "base/SslOwners.h"
#include "net/LineReader.h"
#include "submission/ReplyReader.h"
#include "support/BallotServerDouble.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using submission::ReadChunkedBody;
using submission::ReadReceipt;
using submission::ReadReplyHeader;
using submission::ReceiptDocumentOf;

// The reply as the TLS stream would deliver it: the agent's line reader over the bytes.
BioChainPtr ReplyStream(const std::string& bytes) {
  // Holds the whole reply before any read.
  BIO* mem = BIO_new(BIO_s_mem());
  BIO_write(mem, bytes.data(), static_cast<int>(bytes.size()));
  // An empty memory BIO then reports end of stream (0) instead of asking for a retry.
  BIO_set_mem_eof_return(mem, 0);
  // Reads go through the line reader, with the memory BIO beneath it.
  return BioChainPtr(BIO_push(NewLineReaderBio(), mem));
}

// Any DER CMS object serves as the body here; its checks are the receipt check's business.
const std::string& SomeCms() {
  // Made once per program: the DER of a signed ballot.
  static const std::string der = [] {
    auto key = test::MakeEcKey();
    test::CertSpec spec;
    spec.cn = "reader";
    auto cert = test::IssueCert(spec, key.get());
    test::Bytes b = test::CmsToDer(test::SignBallot("x=1", key.get(), cert.get()).get());
    return std::string(b.begin(), b.end());
  }();
  return der;
}

// n header lines that mean nothing to the reader.
std::string Lines(int n) {
  // Each line has the form "X-Line-i: more\r\n".
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "X-Line-" + std::to_string(i) + ": more\r\n";
  return lines;
}

// A lowercase "l" in the header name; the reader matches header names in any case.
std::string Length(const std::string& body) { return "Content-length: " + std::to_string(body.size()) + "\r\n"; }

// Two chunks, the first size written in lowercase hex and the second in uppercase. A 300-byte body
// with first 100 gives "64\r\n", 100 bytes, "\r\nC8\r\n", 200 bytes, "\r\n", then the terminating
// "0\r\n\r\n".
std::string Chunked(const std::string& body, size_t first) {
  char a[16], b[16];
  std::snprintf(a, sizeof a, "%zx", first);
  std::snprintf(b, sizeof b, "%zX", body.size() - first);
  return std::string(a) + "\r\n" + body.substr(0, first) + "\r\n" + b + "\r\n" + body.substr(first) + "\r\n0\r\n\r\n";
}

struct HeaderCase {
  const char* name;
  std::string reply;
  // The body length, 0 for chunked, or a negative code. -1 means the stream ended in the header,
  // -2 no status, -3 neither a length nor chunked, -4 a bad HTTP/1.1 status line, -6 a length that
  // is not a number, and -7 a length outside 1..65535.
  int result;
  std::string status;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ReadReplyHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadReplyHeaderTest, ReturnsValueAndStatus) {
  const HeaderCase& c = GetParam();
  BioChainPtr bio = ReplyStream(c.reply);
  char status[512];
  // Filled with 'x' so an unwritten or unterminated buffer shows. "NoStatus" expects "", so an
  // empty string is written even when no status line was seen.
  std::memset(status, 'x', sizeof status);
  EXPECT_EQ(ReadReplyHeader(bio.get(), status, sizeof status), c.result);
  EXPECT_EQ(std::string(status), c.status);
}

// 300 bytes, longer than one 256-byte read.
const std::string k300(300, 'a');

// A status line failure ends reading before any later Kovra-status line, so "Status500BeforeErr"
// leaves the status empty. For "LongStatusCutAtRead", "Kovra-status: " takes 14 of the first 256
// bytes, leaving 242 'a's. The other 58 bytes become a line of their own. An HTTP/1.1 line is
// checked wherever it appears, while HTTP/1.0 lines are not checked. A status line is not required
// at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReplyHeaderTest,
    ::testing::Values(
        HeaderCase{"LengthGiven", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: 1234\r\n\r\n", 1234, "OK"},
        HeaderCase{"ChunkedAnyCase", "HTTP/1.1 200\r\nKovra-status: OK\r\ntransfer-encoding: CHUNKED\r\n\r\n", 0, "OK"},
        HeaderCase{"ChunkedWinsOverLength",
                   "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
                   "OK"},
        HeaderCase{"BareLineFeeds", "HTTP/1.1 200 OK\nkovra-STATUS: OK 7\nCONTENT-LENGTH: 9\n\n", 9, "OK 7"},
        HeaderCase{"EndOfStreamInHeader", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-le", -1, "OK"},
        HeaderCase{"NoStatus", "HTTP/1.1 200 OK\r\nContent-length: 10\r\n\r\n", -2, ""},
        HeaderCase{"EmptyStatus", "HTTP/1.1 200 OK\r\nKovra-status: \r\nContent-length: 10\r\n\r\n", -2, ""},
        HeaderCase{"NeitherLengthNorChunked", "HTTP/1.1 200 OK\r\nKovra-status: ERR Zavrnjeno\r\n\r\n", -3,
                   "ERR Zavrnjeno"},
        HeaderCase{"Status500BeforeErr", "HTTP/1.1 500 Internal\r\nKovra-status: ERR x\r\n\r\n", -4, ""},
        HeaderCase{"Status2000", "HTTP/1.1 2000 OK\r\nKovra-status: OK\r\n\r\n", -4, ""},
        HeaderCase{"LaterStatusLineAlsoChecked", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nhttp/1.1 404\r\n\r\n", -4,
                   "OK"},
        HeaderCase{"Version10NotChecked", "HTTP/1.0 500 Oops\r\nKovra-status: OK\r\nContent-length: 3\r\n\r\n", 3,
                   "OK"},
        HeaderCase{"LengthNotANumber", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: abc\r\n\r\n", -6, "OK"},
        HeaderCase{"LengthSignOnly", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: +\r\n\r\n", -6, "OK"},
        // The number is read as the C library reads one: blanks and a sign before, anything after.
        HeaderCase{"LengthReadLikeStrtol", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length:  +12;x\r\n\r\n", 12,
                   "OK"},
        HeaderCase{"LengthNegative", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: -5\r\n\r\n", -7, "OK"},
        HeaderCase{"LengthZero", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: 0\r\n\r\n", -7, "OK"},
        HeaderCase{"Length65535", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: 65535\r\n\r\n", 65535, "OK"},
        HeaderCase{"Length65536", "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: 65536\r\n\r\n", -7, "OK"},
        HeaderCase{"LengthHuge",
                   "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: 99999999999999999999999\r\n\r\n", -7, "OK"},
        HeaderCase{"LaterStatusReplaces", "Kovra-status: ERR a\r\nKovra-status: OK b\r\nContent-length: 2\r\n\r\n", 2,
                   "OK b"},
        // 256 bytes per read: the rest of a long line is a line of its own.
        HeaderCase{"LongLineSplitAt256",
                   "HTTP/1.1 200 OK\r\n" + std::string(256, 'a') + "Kovra-status: OK\r\n" + "Content-length: 4\r\n\r\n",
                   4, "OK"},
        HeaderCase{"LongStatusCutAtRead", "Kovra-status: " + k300 + "\r\nContent-length: 4\r\n\r\n", 4,
                   std::string(242, 'a')}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Eight bytes hold seven characters plus the terminator.
TEST(ReadReplyHeaderTest, StatusCutToBufferSize) {
  BioChainPtr bio = ReplyStream("Kovra-status: OK 123456789\r\nContent-length: 1\r\n\r\n");
  char status[8];
  EXPECT_EQ(ReadReplyHeader(bio.get(), status, sizeof status), 1);
  EXPECT_STREQ(status, "OK 1234");
}

// What ReadChunkedBody decodes from the stream, or nullopt when it refuses it.
std::optional<std::string> ChunkedBody(const std::string& stream) {
  BioChainPtr bio = ReplyStream(stream);
  BioPtr body = ReadChunkedBody(bio.get());
  if (!body) return std::nullopt;
  char* data = nullptr;
  // Pointer to and length of the decoded body held in the memory BIO.
  const long len = BIO_get_mem_data(body.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TEST(ReadChunkedBodyTest, JoinsChunks) {
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"extensions and trailers skipped", "3;name=x\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: 1\r\n\r\nNEXT"},
      // The size is read as the C library reads a number: blanks and "0x" before the digits;
      // "-0" is a zero size and so the last chunk.
      {"sizes read like strtol", " 0x3\r\nabc\r\n0X2\r\nde\r\n-0\r\n\r\n"},
  };
  // In the first case, "NEXT" after the final empty line is not part of the body.
  for (const Case& c : cases) EXPECT_EQ(ChunkedBody(c.stream), "abcde") << c.name;
}

TEST(ReadChunkedBodyTest, RefusesBadChunks) {
  // The bad inputs are a non-hex size, a negative size, a size of hex 10000, a chunk shorter than
  // its size, a stream without a last chunk, and a stream that ends after a size line.
  for (const char* bad : {"zz\r\nabc\r\n0\r\n\r\n", "-3\r\nabc\r\n0\r\n\r\n", "10000\r\n", "5\r\nabc", "3\r\nabc\r\n",
                          "FFFF\r\n" /* then end of stream */}) {
    EXPECT_EQ(ChunkedBody(bad), std::nullopt) << bad;
  }
}

TEST(ReadChunkedBodyTest, BoundsTheWholeBody) {
  const std::string piece(40000, 'p');
  // Hex 9c40 is 40000. Each chunk on its own is readable, but the 80000-byte total is refused.
  EXPECT_EQ(ChunkedBody("9c40\r\n" + piece + "\r\n9c40\r\n" + piece + "\r\n0\r\n\r\n"), std::nullopt);
}

// What the reply leads to: a receipt and the document, or the failure's message and Line.
struct ReplyCase {
  const char* name;
  std::string reply;
  int line;                                // 0: success
  std::variant<int, std::string> message;  // message number, or the server's own text
  std::string document;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReadReceiptTest : public ::testing::TestWithParam<ReplyCase> {};

// status gets the Kovra-status text. ReceiptDocumentOf takes what follows "OK ", so "OK 42" gives
// "42".
TEST_P(ReadReceiptTest, DecodesOrFails) {
  const ReplyCase& c = GetParam();
  BioChainPtr bio = ReplyStream(c.reply);
  try {
    std::string status;
    CmsPtr receipt = ReadReceipt(bio.get(), status);
    ASSERT_NE(receipt, nullptr);
    std::string document = ReceiptDocumentOf(status);
    ASSERT_EQ(c.line, 0) << "no failure";
    EXPECT_EQ(test::CmsToDer(receipt.get()), test::Bytes(SomeCms().begin(), SomeCms().end()));
    EXPECT_EQ(document, c.document);
  } catch (const KovraException& e) {
    ASSERT_NE(c.line, 0) << e.Message();
    EXPECT_EQ(e.Line, c.line);
    EXPECT_EQ(e.FunctionName, "TActiveXThread::Cmd_TxSIG");
    // Message 1014 is formatted with "BIO_new" as its argument; other numbers are loaded as plain
    // text.
    if (const int* n = std::get_if<int>(&c.message))
      EXPECT_EQ(e.Message(), *n == 1014 ? FmtLoadStr(1014, {std::string("BIO_new")}) : LoadStr(*n));
    else
      EXPECT_EQ(e.Message(), std::get<std::string>(c.message));
  }
}

// Status line and OK status only; each case adds its framing and body.
const std::string kOk = "HTTP/1.1 200 OK\r\nKovra-status: OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReceiptTest,
    ::testing::Values(
        ReplyCase{"OkWithLength", kOk + Length(SomeCms()) + "\r\n" + SomeCms(), 0, 0, ""},
        ReplyCase{"OkWithDocument",
                  "HTTP/1.1 200 OK\r\nKovra-status: OK 42\r\n" + Length(SomeCms()) + "\r\n" + SomeCms(), 0, 0, "42"},
        // The body is the promised bytes: fewer fail, and the receipt is decoded from them alone.
        ReplyCase{"LengthLongerThanTheBody", kOk + "Content-length: 9999\r\n\r\n" + SomeCms(), 1525, 1020, ""},
        ReplyCase{"LengthShorterThanTheReceipt",
                  kOk + "Content-length: " + std::to_string(SomeCms().size() - 1) + "\r\n\r\n" + SomeCms(), 1525, 1020,
                  ""},
        ReplyCase{"ChunkedTwoChunks", kOk + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(SomeCms(), 100), 0, 0, ""},
        ReplyCase{"ErrTextBecomesMessage", "HTTP/1.1 200 OK\r\nKovra-status: ERR Volišče je zaprto\r\n\r\n", 1510,
                  std::string("Volišče je zaprto"), ""},
        ReplyCase{"Status500BeforeErr", "HTTP/1.1 500 Napaka\r\nKovra-status: ERR x\r\n\r\n", 1511, 1020, ""},
        ReplyCase{"Status2000", "HTTP/1.1 2000\r\nKovra-status: OK\r\n" + Length(SomeCms()) + "\r\n" + SomeCms(), 1511,
                  1020, ""},
        ReplyCase{"Version10NotChecked",
                  "HTTP/1.0 500 x\r\nKovra-status: OK\r\n" + Length(SomeCms()) + "\r\n" + SomeCms(), 0, 0, ""},
        ReplyCase{"LengthZero", kOk + "Content-length: 0\r\n\r\n", 1511, 1020, ""},
        ReplyCase{"Length65536", kOk + "Content-length: 65536\r\n\r\n", 1511, 1020, ""},
        ReplyCase{"BadLengthAfterErr", "HTTP/1.1 200 OK\r\nKovra-status: ERR prej\r\nContent-length: 65536\r\n\r\n",
                  1510, std::string("prej"), ""},
        ReplyCase{"NoStatus", "HTTP/1.1 200 OK\r\n" + Length(SomeCms()) + "\r\n" + SomeCms(), 1511, 1020, ""},
        ReplyCase{"StatusOkay", "HTTP/1.1 200 OK\r\nKovra-status: OKAY\r\n" + Length(SomeCms()) + "\r\n" + SomeCms(),
                  1530, 1018, ""},
        ReplyCase{"StatusLowerCaseOk",
                  "HTTP/1.1 200 OK\r\nKovra-status: ok\r\n" + Length(SomeCms()) + "\r\n" + SomeCms(), 1530, 1018, ""},
        ReplyCase{"TruncatedBody", kOk + Length(SomeCms()) + "\r\n" + SomeCms().substr(0, SomeCms().size() / 2), 1525,
                  1020, ""},
        ReplyCase{"BodyNoCms", kOk + "Content-length: 5\r\n\r\nhello", 1525, 1020, ""},
        ReplyCase{"ChunkedUnreadable", kOk + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n", 1517, 1014, ""},
        ReplyCase{"ChunkedEmpty", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1525, 1020, ""},
        ReplyCase{"HeaderOf100Lines", kOk + Length(SomeCms()) + Lines(97) + "\r\n" + SomeCms(), 0, 0, ""},
        ReplyCase{"HeaderOf101Lines", kOk + Length(SomeCms()) + Lines(98) + "\r\n" + SomeCms(), 1512,
                  FmtLoadStr(1072, {100LL}), ""},
        ReplyCase{"HeaderWithoutEnd", kOk + Lines(100000), 1512, FmtLoadStr(1072, {100LL}), ""},
        ReplyCase{"ErrInHeaderWithoutEnd", "HTTP/1.1 200 OK\r\nKovra-status: ERR zaprto\r\n" + Lines(200), 1510,
                  std::string("zaprto"), ""},
        ReplyCase{"StreamEndsInHeader", "HTTP/1.1 200 OK\r\nKovra-status: ERR pol\r\nContent-le", 1510,
                  std::string("pol"), ""},
        // The reason comes before any receipt, however the body around it is framed: a proxy in
        // front frames an empty body as chunked, and a body of any kind is not looked at.
        ReplyCase{"ErrWithEmptyChunkedBody",
                  "HTTP/1.1 200 OK\r\nKovra-status: ERR zaprto\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1510,
                  std::string("zaprto"), ""},
        ReplyCase{"ErrWithTextBody", "HTTP/1.1 200 OK\r\nKovra-status: ERR zaprto\r\nContent-length: 6\r\n\r\nzaprto",
                  1510, std::string("zaprto"), ""},
        ReplyCase{"ErrWithReceipt",
                  "HTTP/1.1 200 OK\r\nKovra-status: ERR zaprto\r\n" + Length(SomeCms()) + "\r\n" + SomeCms(), 1510,
                  std::string("zaprto"), ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// A receipt whose DER claims 100 MB within the 64 bytes the header promised: refused from those
// 64 bytes, nothing after them read.
TEST(ReadReceiptTest, DerLengthsNeverReadPastTheBody) {
  // A SEQUENCE header with four length bytes, padded to 64 bytes in all.
  const std::string body = std::string("\x30\x84\x05\xF5\xE1\x00", 6) + std::string(58, '\x02');
  // "AFTER" follows the 64 body bytes and must stay unread.
  BioChainPtr bio = ReplyStream(kOk + "Content-length: 64\r\n\r\n" + body + "AFTER");
  std::string status;
  try {
    ReadReceipt(bio.get(), status);
    ADD_FAILURE() << "decoded";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Line, 1525);
  }
  char rest[16] = {};
  // Exactly the five trailing bytes remain, so no more than 64 body bytes were taken.
  EXPECT_EQ(BIO_read(bio.get(), rest, sizeof rest), 5);
  EXPECT_STREQ(rest, "AFTER");
}

TEST(ReceiptDocumentOfTest, CutsTheDocumentAt258Bytes) {
  // The 3-byte "OK " prefix is skipped, and the 300 following bytes are cut to 258.
  EXPECT_EQ(ReceiptDocumentOf("OK " + std::string(300, 'd')), std::string(258, 'd'));
  EXPECT_EQ(ReceiptDocumentOf("OK "), "");
}

}  // namespace
}  // namespace kovrax
