/*
 * Tests the HTTP header reader and its helpers: splitting a line into tokens, parsing and
 * percent-decoding a query, counting how many peeked bytes still belong to the header, and the
 * THTTPHeader constructor reading from a socket. The socket cases write a request into one end of
 * a Unix socket pair and build THTTPHeader on the other end. Remaining then checks that only the
 * bytes after the blank line were left unread. THeaderLimits carries a size cap, a wait bound and
 * a wake descriptor (-1 for none), and each of the three is exercised in turn.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/KovraException.h"
#include "gateway/HTTPHeaderUnit.h"

namespace kovrax {
namespace {

using Strings = std::vector<std::string>;

// fd[1] is the writing side and fd[0] the side handed to the reader; the destructor closes both.
struct SocketPair {
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
  void Write(const std::string& s) const {
    // A short write fails the current test instead of leaving the reader waiting for bytes that
    // never come.
    ASSERT_EQ(write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string Remaining() const {
    // Shutting the write side first makes read return 0 once the buffered bytes are drained, so
    // the loop ends instead of blocking; Write must not be called afterwards.
    shutdown(fd[1], SHUT_WR);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fd[2] = {-1, -1};
};

// Only spaces separate tokens: runs of them count as one and leading ones are skipped, while a tab
// stays inside its token. An index past the last token, or any index on an empty line, gives "".
// For example, "  GET /x  " at index 1 gives "/x".
TEST(HeaderTokens, GetTokenSplitsOnRunsOfSpacesOnly) {
  struct Case {
    std::string line;
    int n;
    std::string token;
  } cases[] = {
      {"GET /x HTTP/1.1", 0, "GET"},
      {"GET /x HTTP/1.1", 1, "/x"},
      {"GET /x HTTP/1.1", 2, "HTTP/1.1"},
      {"GET /x HTTP/1.1", 3, ""},
      {"GET  /x   HTTP/1.1", 1, "/x"},
      {"  GET /x  ", 1, "/x"},
      {"GET\t/x HTTP/1.1", 0, "GET\t/x"},
      {"GET", 1, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(THTTPHeader::GetToken(c.line, c.n), c.token) << c.line << " #" << c.n;
}

// The result is a flat name, value, name, value list. A name without "=" gets "", an empty segment
// between "&&" adds an empty pair, and a trailing "&" adds nothing. Only the first "=" splits, and
// spaces around the name and value are trimmed before decoding, so an encoded %20 survives.
TEST(HeaderQuery, ParseQueryDecodesNamesAndValues) {
  struct Case {
    std::string query;
    Strings params;
  } cases[] = {
      {"A=1&b=%41+c", {"A", "1", "b", "A c"}},
      {"v=a+", {"v", "a "}},
      {"flag&x=1", {"flag", "", "x", "1"}},
      {"a=1&&b=2", {"a", "1", "", "", "b", "2"}},
      {"a=1&", {"a", "1"}},
      {" n = v ", {"n", "v"}},
      {"n=%20v%20", {"n", " v "}},
      {"%6Eame=x", {"name", "x"}},
      {"e=a=b", {"e", "a=b"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(http::ParseQuery(c.query), c.params) << c.query;
}

// Hex digits are taken in either case, so "%4a" decodes like "%4A".
TEST(HeaderQuery, DecodeQueryComponentHandlesShortAndBadEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41%42", "AB"},
      {"%4a", "J"},
      {"%4G", std::string(1, '\x04')},  // only the first is a digit: it alone is the value
      {"%4", std::string(1, '\x04')},
      {"%", "%"},
      {"%G1", "%G1"},  // no digit at all: the "%" stays
      {"a+b", "a b"},
      {"%2B", "+"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::DecodeQueryComponent(c.in), c.out) << c.in;
}

// The first argument is what has already been consumed and the second is the peeked bytes; the
// result is how many peeked bytes to take so the reader stops right after the empty line. Only CR
// LF ends a line, and an empty line ends the header. For example, before "GET / HTTP/1.1\r" and
// peek "\n\r\nbody": the LF closes the request line, the next CR LF is the empty line, so 3 bytes
// are taken and "body" stays.
TEST(HeaderReader, HeaderConsumeLengthStopsAfterTheEmptyLineEvenWhenSplit) {
  struct Case {
    std::string before, peek;
    size_t take;
  } cases[] = {
      {"", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"", "GET / HTTP/1.1\r\nHost: a\r\n", 25},
      {"", "\r\nbody", 2},  // an empty first line ends the header
      {"\r", "\nbody", 1},
      {"GET / HTTP/1.1\r", "\n\r\nbody", 3},
      {"x: a\r\n\r", "\nBODY", 1},  // split between the last CR and LF: the lone LF only
      {"x: a\r\n", "\r\nBODY", 2},
      {"partial", "line", 4},
      {"abc", "\nxyz\r\n", 6},  // a lone LF that does not follow CR ends nothing
      {"a\n", "\n\r\nb", 4},
      {"", "a\r\r\n\r\nb", 6},
      {"ends in cr", "\r", 1},
      {"\r\n", "body", 0},  // the header had already ended
  };
  for (const Case& c : cases)
    EXPECT_EQ(http::HeaderConsumeLength(c.before, c.peek.data(), c.peek.size()), c.take) << c.before << "|" << c.peek;
}

// "Content-length:12" with no space gives "12", and field names match in any case. An empty field
// and a missing field both give "". GetParam names also match in any case and fall back to the
// default. Lines holds the request line and the two fields, not the blank line.
TEST(HeaderReader, ParsesRequestLineFieldsAndParamsAndLeavesBody) {
  SocketPair sp;
  sp.Write("GET /x?A=1&b=%41+c HTTP/1.1\r\nContent-Length:12\r\nX-Empty:\r\n\r\nbody bytes");
  THTTPHeader h(sp.fd[0]);
  EXPECT_EQ(h.Method, "GET");
  EXPECT_EQ(h.Path, "/x");
  EXPECT_EQ(h.Version, "HTTP/1.1");
  EXPECT_EQ(h.Params, (Strings{"A", "1", "b", "A c"}));
  EXPECT_EQ(h.Lines.size(), 3u);
  EXPECT_EQ(h.GetField("content-length"), "12");
  EXPECT_EQ(h.GetField("X-Empty"), "");
  EXPECT_EQ(h.GetField("Missing"), "");
  EXPECT_EQ(h.GetParam("a", "def"), "1");
  EXPECT_EQ(h.GetParam("B", "def"), "A c");
  EXPECT_EQ(h.GetParam("c", "def"), "def");
  EXPECT_EQ(sp.Remaining(), "body bytes");
}

// The 30 ms pauses make each part arrive as its own receive, so the constructor has to keep
// reading across them. The join comes after construction so that every write has finished before
// Remaining looks at the rest.
TEST(HeaderReader, HeaderSplitAcrossSegmentsIsReadWholeAndBodyStays) {
  SocketPair sp;
  // Segments end inside a line and between CR and LF; the reader must take the lone LF only.
  std::thread writer([&] {
    const char* parts[] = {"POST /p?q=1 HT", "TP/1.1\r", "\nContent-Type: a", "pplication/x\r", "\n\r", "\nBODY"};
    for (const char* p : parts) {
      sp.Write(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  THTTPHeader h(sp.fd[0]);
  writer.join();
  EXPECT_EQ(h.Method, "POST");
  EXPECT_EQ(h.Path, "/p");
  EXPECT_EQ(h.Version, "HTTP/1.1");
  EXPECT_EQ(h.GetField("Content-Type"), "application/x");
  EXPECT_EQ(sp.Remaining(), "BODY");
}

// Once the peer has shut down, the unterminated "partial" is not kept as a line, but the request
// line before it is still parsed.
TEST(HeaderReader, PeerClosingAfterRequestLineGivesThatLine) {
  SocketPair sp;
  sp.Write("GET /only HTTP/1.1\r\npartial");
  shutdown(sp.fd[1], SHUT_WR);
  THTTPHeader h(sp.fd[0]);
  EXPECT_EQ(h.Lines, (Strings{"GET /only HTTP/1.1"}));
  EXPECT_EQ(h.Path, "/only");
}

// The empty first line ends the header at once, so the request that follows it is neither read
// into Lines nor parsed.
TEST(HeaderReader, EmptyFirstLineGivesEmptyMethod) {
  SocketPair sp;
  sp.Write("\r\nGET / HTTP/1.1\r\n\r\n");
  THTTPHeader h(sp.fd[0]);
  EXPECT_EQ(h.Method, "");
  EXPECT_TRUE(h.Lines.empty());
}

// The writer sends 40 lines of 2021 bytes each, 80840 in all, with no blank line, which is well
// over the 64 KiB cap. MSG_NOSIGNAL and the break let the writer stop quietly once the reader
// stops taking bytes.
TEST(HeaderReader, HeaderOverTheCapIsRefusedWith1030) {
  SocketPair sp;
  std::thread writer([&] {
    std::string big = "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i)
      if (send(sp.fd[1], big.data(), big.size(), MSG_NOSIGNAL) < 0) break;
  });
  try {
    THTTPHeader h(sp.fd[0], THeaderLimits{64 * 1024, 10000, -1});
    ADD_FAILURE() << "no failure";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), LoadStr(1030));
    EXPECT_EQ(e.FunctionName, "THTTPHeader::THTTPHeader");
  }
  // After the failure the reader no longer drains the socket, so shutting it down releases a
  // writer blocked in send before the join.
  shutdown(sp.fd[0], SHUT_RDWR);
  writer.join();
}

// The cap is set to the exact header size while "tail" sits right behind it, so peeked bytes past
// the blank line must not count toward the cap. For field 300 the header is 16 + 3 + 300 + 4 = 323
// bytes.
TEST(HeaderReader, HeaderOfExactlyTheCapIsAccepted) {
  // Shorter and longer than one receive of the reader.
  for (size_t field : {300, 5000}) {
    SocketPair sp;
    std::string line = "GET / HTTP/1.1\r\n";
    std::string header = line + "X: " + std::string(field, 'y') + "\r\n\r\n";
    sp.Write(header + "tail");
    THTTPHeader h(sp.fd[0], THeaderLimits{header.size(), 10000, -1});
    EXPECT_EQ(h.Method, "GET") << field;
    EXPECT_EQ(h.GetField("X"), std::string(field, 'y')) << field;
    EXPECT_EQ(sp.Remaining(), "tail") << field;
  }
}

// The header never reaches its blank line and the peer stays open, so only the 200 bound can end
// the read; it reports the same message as the over-cap case.
TEST(HeaderReader, StalledHeaderTimesOutWith1030) {
  SocketPair sp;
  sp.Write("GET / HTTP/1.1\r\nHost: a");
  try {
    THTTPHeader h(sp.fd[0], THeaderLimits{64 * 1024, 200, -1});
    ADD_FAILURE() << "no failure";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), LoadStr(1030));
  }
}

// The wake pipe is made readable before construction, so the reader sees it at once and reports a
// receive failure naming RecvLine.
TEST(HeaderReader, ReceiveErrorRaises1014RecvLine) {
  SocketPair sp;
  sp.Write("GET / HTTP/1.1\r\n");
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  ASSERT_EQ(write(wake[1], "x", 1), 1);  // the owner's wake-up ends the read like a failed receive
  try {
    THTTPHeader h(sp.fd[0], THeaderLimits{64 * 1024, 10000, wake[0]});
    ADD_FAILURE() << "no failure";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), FmtLoadStr(1014, {std::string("RecvLine")}));
    EXPECT_EQ(e.Line, 39);
  }
  close(wake[0]);
  close(wake[1]);
}

}  // namespace
}  // namespace kovrax
