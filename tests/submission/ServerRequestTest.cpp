/*
 * Tests the request side of a submission. BuildRequestHeader must produce an exact header, byte
 * for byte. SendInPieces must cut a body into 512-byte writes, report cumulative progress after
 * each write, poll a stop callback and raise when a write fails. Memory BIOs with a
 * write-recording callback expose the piece sizes, while a read-only buffer and a null BIO force
 * the write failure. A socket pair shows what actually reaches a peer.
 */
#include "submission/ServerRequest.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "support/SubmissionTestUtil.h"
#include "base/SslOwners.h"

namespace kovrax::test {
namespace {

using submission::BuildRequestHeader;
using submission::SendInPieces;

// Reads the memory BIO's whole contents without draining it. The length comes from
// BIO_get_mem_data rather than a terminator, so zero bytes inside survive.
std::string MemText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Host goes out whatever the agent itself can resolve (a proxy may resolve what it cannot), and
// the connection is one request long.
TEST(RequestHeader, LinesAreExactWithHostAndClose) {
  EXPECT_EQ(BuildRequestHeader("/oddaj/glas?x=1", "volitve.example", 1234, "3016"),
            "POST /oddaj/glas?x=1 HTTP/1.1\r\n"
            "Host: volitve.example\r\n"
            "Connection: close\r\n"
            "Content-Length: 1234\r\n"
            "Kovra-Profil: 3016\r\n"
            "\r\n");
  // Backslashes in the path become slashes, and an empty profile still yields its header line with
  // an empty value.
  EXPECT_EQ(BuildRequestHeader("\\oddaj\\glas", "kovrax-test.invalid", 7, ""),
            "POST /oddaj/glas HTTP/1.1\r\n"
            "Host: kovrax-test.invalid\r\n"
            "Connection: close\r\n"
            "Content-Length: 7\r\n"
            "Kovra-Profil: \r\n"
            "\r\n");
}

// Records the size of every write that reaches the stream.
long RecordWrites(BIO* b, int oper, const char*, size_t len, int, long, int ret, size_t*) {
  // The ex callback runs once before the write with BIO_CB_WRITE and once after with BIO_CB_RETURN
  // added, so each write is recorded once with its requested length. Returning ret leaves the
  // result unchanged.
  if (oper == BIO_CB_WRITE) reinterpret_cast<std::vector<size_t>*>(BIO_get_callback_arg(b))->push_back(len);
  return ret;
}

TEST(SendInPieces, SplitsIntoPiecesOf512WithProgress) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
    std::vector<long long> progress;
  } cases[] = {
      {1, {1}, {1}},
      {511, {511}, {511}},
      {512, {512}, {512}},
      {513, {512, 1}, {512, 513}},
      {1536, {512, 512, 512}, {512, 1024, 1536}},
      {0, {}, {}},
  };
  // For 513 bytes the pieces are 512 then 1, and progress is cumulative: 512 then 513. An empty
  // body writes nothing and reports nothing.
  for (const Case& c : cases) {
    BioPtr out(BIO_new(BIO_s_mem()));
    std::vector<size_t> writes;
    BIO_set_callback_arg(out.get(), reinterpret_cast<char*>(&writes));
    BIO_set_callback_ex(out.get(), RecordWrites);
    Bytes data(c.size);
    // Multiplying by 7 makes neighbouring bytes differ, so the content check catches reordered or
    // dropped pieces.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    std::vector<long long> progress;
    SendInPieces(
        out.get(), data, [&](long long n) { progress.push_back(n); }, [] { return false; });
    EXPECT_EQ(writes, c.pieces) << c.size;
    EXPECT_EQ(progress, c.progress) << c.size;
    EXPECT_EQ(MemText(out.get()), std::string(data.begin(), data.end()));
  }
}

TEST(SendInPieces, StopRequestEndsAfterThePieceWithoutProgress) {
  BioPtr out(BIO_new(BIO_s_mem()));
  Bytes data(1500, 'b');
  // The stop callback answers true on its second call. Traced: piece one is written (512 bytes),
  // poll 1 is false, progress 512 is reported; piece two is written (1024 bytes in the buffer),
  // poll 2 is true, and the raise comes before its progress.
  int polls = 0;
  std::vector<long long> progress;
  ExpectRaise(
      [&] {
        SendInPieces(
            out.get(), data, [&](long long n) { progress.push_back(n); }, [&] { return ++polls == 2; });
      },
      1003, 1494);
  EXPECT_EQ(progress, (std::vector<long long>{512}));
  EXPECT_EQ(MemText(out.get()).size(), 1024u);
}

TEST(SendInPieces, FailedWriteRaisesBioWrite) {
  static const char ro[] = "read only";
  BioPtr readOnly(BIO_new_mem_buf(ro, sizeof ro));
  Bytes data(600, 'c');
  // A read-only memory buffer refuses writes and a null BIO has nothing to write to. Both must
  // raise with BIO_write named.
  ExpectRaise([&] { SendInPieces(readOnly.get(), data, nullptr, nullptr); }, 1014, 1492, {std::string("BIO_write")});
  ExpectRaise([&] { SendInPieces(nullptr, data, nullptr, nullptr); }, 1014, 1492, {std::string("BIO_write")});
  // Clears the failed writes' errors so they don't reach later tests.
  ERR_clear_error();
}

// What goes over a socket: the header and then the ballot bytes, nothing else.
TEST(SendInPieces, SocketPeerReceivesHeaderAndBallotExactly) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // BIO_CLOSE makes out own fds[0]. Resetting out closes that end, so the reader sees end of
  // stream (read returns 0) after the last byte.
  BioPtr out(BIO_new_socket(fds[0], BIO_CLOSE));
  Bytes ballot(513);
  for (size_t i = 0; i < ballot.size(); ++i) ballot[i] = static_cast<unsigned char>(255 - i % 256);
  const std::string header = BuildRequestHeader("/glas", "localhost", ballot.size(), "3016");
  ASSERT_EQ(BIO_write(out.get(), header.data(), static_cast<int>(header.size())), static_cast<int>(header.size()));
  SendInPieces(out.get(), ballot, nullptr, [] { return false; });
  out.reset();

  std::string got;
  char buf[4096];
  // At most 100 reads, each waiting up to 2 seconds, so an end that never closes fails the test
  // instead of hanging it.
  for (int rounds = 0; rounds < 100; ++rounds) {
    pollfd pfd{fds[1], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    ssize_t n = read(fds[1], buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[1]);
  EXPECT_EQ(got,
            "POST /glas HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 513\r\nKovra-Profil: "
            "3016\r\n\r\n" +
                std::string(ballot.begin(), ballot.end()));
}

}  // namespace
}  // namespace kovrax::test
