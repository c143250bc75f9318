// Connecting to the ballot server directly, through an HTTP CONNECT tunnel and through SOCKS 4,
// against real servers and proxies on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "ballot/Ballot.h"
#include "base/KovraException.h"
#include "net/ServerConnection.h"
#include "support/ConnectProxy.h"
#include "support/LoopbackAcceptor.h"
#include "support/Socks4Proxy.h"
#include "support/TestWorker.h"

namespace kovrax {
namespace {

using namespace std::chrono_literals;
using test::ConnectProxy;
using test::Socks4Proxy;

// A server that echoes what it gets, standing in for the ballot server's TCP side.
class EchoServer {
 public:
  // The handler echoes each chunk until the peer closes, a receive fails or a send fails. ipv6 and
  // port let a second server take the same port on [::1].
  explicit EchoServer(bool ipv6 = false, int port = 0)
      : acceptor_(
            [](int fd) {
              char buf[256];
              for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0 || !test::SendAll(fd, buf, static_cast<size_t>(n))) return;
              }
            },
            16, 10s, ipv6, port) {}
  int Port() const { return acceptor_.Port(); }
  int Accepted() const { return acceptor_.Accepted(); }

 private:
  test::LoopbackAcceptor acceptor_;
};

// Filled in by Connect(): either error and function are set, or the connection was made and echoed
// tells whether "ping\n" came back.
struct Outcome {
  std::optional<std::string> error;  // message of the KovraException, none on success
  std::string function;
  bool echoed = false;  // a round trip through the connection worked
  std::vector<std::string> texts;
};

std::string Msg(int number) { return LoadStr(number); }
// The text expected when a named call fails, made from message 1014 with the call's name.
std::string CallFailed(const std::string& call) { return FmtLoadStr(1014, {call}); }

// Both time-outs are 1.5 s, so failing cases end quickly. Settings stays null unless a test gives
// its own, as ConfiguredProxyTextChoosesTheWay does.
ServerLink Link(TSettings* settings = nullptr) {
  ServerLink link;
  link.Settings = settings;
  link.ConnectTimeout = 1500ms;
  link.IoTimeout = 1500ms;
  return link;
}

ServerLink DirectLink() {
  ServerLink link = Link();
  // Discover returns kind 0 with empty text, which the tests use as the direct way to the server.
  link.Discover = [](const TSettings&, const std::string&, const std::string&, std::string& text) {
    text.clear();
    return 0;
  };
  return link;
}

ServerLink ProxyLink(int kind, const std::string& proxy) {
  ServerLink link = Link();
  // Discover returns the given kind and proxy text. The tests pair kind 1 with ConnectProxy (HTTP
  // CONNECT) and kind 2 with Socks4Proxy.
  link.Discover = [kind, proxy](const TSettings&, const std::string&, const std::string&, std::string& text) {
    text = proxy;
    return kind;
  };
  return link;
}

Outcome Connect(const std::string& hostport, ServerLink link) {
  Outcome out;
  link.PostText = [&out](const std::string& t) { out.texts.push_back(t); };
  // An IPv4 socket is created here, yet ConnectServerSocket may leave it connected to an IPv6
  // address, as TheWinnerKeepsTheCallersDescriptorAndOptions shows.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  try {
    ConnectServerSocket(fd, hostport, link);
    char back[5] = {};
    // echoed is true only if all five bytes of "ping\n" come back unchanged through whatever path
    // was built.
    out.echoed = test::SendAll(fd, "ping\n") && test::RecvExact(fd, back, sizeof back) &&
                 std::string(back, sizeof back) == "ping\n";
  } catch (const KovraException& e) {
    out.error = e.Message();
    out.function = e.FunctionName;
  }
  // The descriptor is closed whether the connection was made or an exception was caught.
  close(fd);
  return out;
}

void ExpectFailure(const Outcome& out, const std::string& message) {
  ASSERT_TRUE(out.error.has_value()) << "connected, expected: " << message;
  EXPECT_EQ(*out.error, message);
  // Every connection failure, whatever its message, reports the same function name.
  EXPECT_EQ(out.function, "TActiveXThread::Connect_socket");
}

// ---- address of the server ----

struct AddressCase {
  const char* name;
  std::string suffix;  // after "127.0.0.1"
  bool ok;
};

// Each address is tried with the direct way against one echo server. Note that port + 65536 still
// reaches that server, while 65535, a sign, letters or a bare colon end in message 1006.
TEST(ConnectSocket, ServerAddressIsParsedForHostAndPort) {
  EchoServer echo;
  const int port = echo.Port();
  const std::vector<AddressCase> cases = {
      {"explicit port", ":" + std::to_string(port), true},
      {"port beyond 16 bits keeps its low bits", ":" + std::to_string(port + 65536), true},
      {"colon and nothing", ":", false},
      {"letters", ":abc", false},
      {"digits then letters", ":" + std::to_string(port) + "x", false},
      {"65535", ":65535", false},
      {"minus one", ":-1", false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Connect("127.0.0.1" + c.suffix, DirectLink());
    if (c.ok) {
      EXPECT_FALSE(out.error.has_value()) << *out.error;
      EXPECT_TRUE(out.echoed);
    } else {
      ExpectFailure(out, Msg(1006));
    }
  }
  // An empty address fails the same way as a malformed one.
  ExpectFailure(Connect("", DirectLink()), Msg(1006));
}

TEST(ConnectSocket, AddressWithoutPortGoesToPort443) {
  EchoServer echo;
  // The SOCKS proxy is used because it records the port the agent asked for; the echo server
  // behind it lets the connection succeed.
  Socks4Proxy socks(Socks4Proxy::Reply::GrantedVersion0, echo.Port());
  Outcome out = Connect("127.0.0.1", ProxyLink(2, socks.Address()));
  EXPECT_TRUE(out.echoed);
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_EQ(socks.Requests()[0].port, 443);
}

// ---- direct ----

// A closed port, a name that does not resolve, a server that never answers: all unreachable.
TEST(ConnectSocket, DirectToNoServerFailsAsUnreachable) {
  // With its queue filled, a connection to this listener gets no answer, so only the connect
  // time-out ends it.
  test::SilentListener dead;
  ASSERT_TRUE(dead.FillQueue());
  for (const std::string& address :
       {"127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()), std::string("no-such-host.invalid:8443"),
        "127.0.0.1:" + std::to_string(dead.Port())}) {
    SCOPED_TRACE(address);
    ServerLink link = DirectLink();
    // 300 ms keeps the unanswered case short; the closed port and the unresolvable name fail
    // before it runs out.
    link.ConnectTimeout = 300ms;
    ExpectFailure(Connect(address, link), Msg(1001));
  }
}

TEST(ConnectSocket, DirectPostsTheAddressUsedAndNoProxyText) {
  EchoServer echo;
  const std::string port = std::to_string(echo.Port());
  Outcome out = Connect("localhost:" + port, DirectLink());
  EXPECT_TRUE(out.echoed);
  EXPECT_EQ(out.texts,
            (std::vector<std::string>{"B: Strežnik localhost:" + port + ": povezan na naslov 127.0.0.1:" + port}));
}

// ---- both address families ----

// A resolver that knows the test's names only; what they map to goes through the real one.
ResolveFn Names(std::map<std::string, std::vector<std::string>> names) {
  // A name not in the map resolves to nothing, which is what the "no address at all" case relies
  // on. Each known name's literals are resolved in their listed order.
  return [names](const std::string& host, unsigned short port) {
    std::vector<HostAddress> out;
    auto it = names.find(host);
    if (it == names.end()) return out;
    for (const std::string& literal : it->second)
      for (const HostAddress& a : ResolveHost(literal, port)) out.push_back(a);
    return out;
  };
}

TEST(ConnectSocket, BothFamiliesIPv6FirstTheFirstToConnectWins) {
  EchoServer v4;
  // Passing v4's port puts an IPv6 listener on the same port, so both families answer for one host
  // and port.
  EchoServer v6(true, v4.Port());  // the same port on [::1]
  EchoServer v6Only(true);
  // No one listens on free4 in either family, so that case must end in message 1001.
  const int free4 = test::UnusedLoopbackPort();
  struct Case {
    const char* name;
    std::vector<std::string> addresses;  // what the name resolves to, in the resolver's order
    int port;
    std::string used;  // empty: refused
  };
  const std::string p = std::to_string(v4.Port());
  const std::string p6 = std::to_string(v6Only.Port());
  const std::vector<Case> cases = {
      {"IPv6 only", {"::1"}, v6Only.Port(), "[::1]:" + p6},
      {"IPv6 only, its IPv4 address refuses", {"127.0.0.1", "::1"}, v6Only.Port(), "[::1]:" + p6},
      {"both listen, IPv4 listed first", {"127.0.0.1", "::1"}, v4.Port(), "[::1]:" + p},
      {"both listen", {"::1", "127.0.0.1"}, v4.Port(), "[::1]:" + p},
      {"IPv4 only", {"127.0.0.1"}, v4.Port(), "127.0.0.1:" + p},
      {"nobody at either", {"::1", "127.0.0.1"}, free4, ""},
      {"no address at all", {}, v4.Port(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLink link = DirectLink();
    // Replacing the resolver makes volitve.example resolve to just the case's addresses.
    link.Resolve = Names({{"volitve.example", c.addresses}});
    const std::string hostport = "volitve.example:" + std::to_string(c.port);
    Outcome out = Connect(hostport, link);
    if (c.used.empty()) {
      ExpectFailure(out, Msg(1001));
      continue;
    }
    EXPECT_FALSE(out.error.has_value()) << *out.error;
    EXPECT_TRUE(out.echoed);
    EXPECT_EQ(out.texts, (std::vector<std::string>{"B: Strežnik " + hostport + ": povezan na naslov " + c.used}));
  }
}

// An IPv6 address that never answers holds nothing up: the IPv4 attempt starts after the delay
// and wins, within the connect time-out; an address that never answers alone ends at that time-out.
TEST(ConnectSocket, AnIPv6AddressThatNeverAnswersLeavesTheWayToIPv4) {
  EchoServer v4;
  // This listener takes v4's port on [::1] and never answers, so the IPv6 attempt hangs while IPv4
  // at the same port is open.
  test::SilentListener dead6(true, v4.Port());
  ASSERT_TRUE(dead6.FillQueue());
  ServerLink link = DirectLink();
  // 5 s is well above the time IPv4 needs to win; the test shows the hanging IPv6 attempt does not
  // make the connect wait for the full time-out.
  link.ConnectTimeout = 5s;
  link.Resolve = Names({{"volitve.example", {"::1", "127.0.0.1"}}, {"v6.example", {"::1"}}});
  const std::string hostport = "volitve.example:" + std::to_string(v4.Port());
  Outcome out = Connect(hostport, link);
  EXPECT_FALSE(out.error.has_value()) << *out.error;
  EXPECT_TRUE(out.echoed);
  EXPECT_EQ(out.texts, (std::vector<std::string>{"B: Strežnik " + hostport +
                                                 ": povezan na naslov 127.0.0.1:" + std::to_string(v4.Port())}));
  link.ConnectTimeout = 300ms;
  // With [::1] as the only address, nothing else can win, and the 300 ms time-out ends the attempt
  // with message 1001.
  ExpectFailure(Connect("v6.example:" + std::to_string(v4.Port()), link), Msg(1001));
}

// The winner takes the caller's descriptor, its options and its flags, whatever its family.
TEST(ConnectSocket, TheWinnerKeepsTheCallersDescriptorAndOptions) {
  EchoServer v6(true);
  // The caller's socket is IPv4, close-on-exec and lingering 3 s, but the only address is [::1].
  // The checks below show the same descriptor number ends up connected over IPv6, still with those
  // options and back in blocking mode.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const linger lingerOn{1, 3};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn), 0);
  ServerLink link = DirectLink();
  link.Resolve = Names({{"volitve.example", {"::1"}}});
  ConnectServerSocket(fd, "volitve.example:" + std::to_string(v6.Port()), link);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.ss_family, AF_INET6);
  linger got{};
  len = sizeof got;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &got, &len), 0);
  EXPECT_EQ(got.l_onoff, 1);
  EXPECT_EQ(got.l_linger, 3);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  char back[5] = {};
  EXPECT_TRUE(test::SendAll(fd, "ping\n") && test::RecvExact(fd, back, sizeof back));
  close(fd);
}

// ---- HTTP CONNECT ----

TEST(ConnectSocket, ConnectTunnelCarriesTheBrowserVersionAndTheStream) {
  EchoServer echo;
  ConnectProxy proxy(ConnectProxy::Reply::Granted, echo.Port());
  ServerLink link = ProxyLink(1, proxy.Address());
  // The browser's version is carried into the CONNECT line. The address has no port, so the line
  // names 443.
  link.RequestVersion = "HTTP/1.0";
  Outcome out = Connect("volitve.example", link);
  EXPECT_FALSE(out.error.has_value()) << *out.error;
  EXPECT_TRUE(out.echoed);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0], "CONNECT volitve.example:443 HTTP/1.0\r\n\r\n");
  // Two texts: the announcement built from message 2004 with the proxy's address, then the
  // connection line naming the proxy as both target and address.
  EXPECT_EQ(out.texts,
            (std::vector<std::string>{"B: " + FmtLoadStr(2004, {proxy.Address()}),
                                      "B: Proxy " + proxy.Address() + ": povezan na naslov " + proxy.Address()}));
}

// The proxy's reply as the receives deliver it, one byte each or all at once: the same answer.
TEST(ConnectReplyReader, SameAnswerHoweverTheReplyArrives) {
  using State = ConnectReplyReader::State;
  // The reader is fed through Space() and Room() and reports with Took(n): More until the reply
  // decides. The zero-byte strings are given explicit lengths (41, 20), since a plain literal
  // would end at the first zero byte.
  const struct {
    const char* name;
    std::string reply;
    State state;
  } cases[] = {
      {"granted", "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n", State::Granted},
      {"granted, bare line feeds", "HTTP/1.0 200 OK\n\n", State::Granted},
      {"refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", State::Refused},
      // Found by fuzz_proxy_reply: zero bytes within the status line dropped one by one made it
      // a 200 line when it came a byte at a time.
      {"zero bytes in the status line", std::string("HTTP/1\0\0\0\0\0\0\0\0.0 200 OHTTP/1.0 202\xDC OKK\n\n", 41),
       State::Refused},
      {"zero byte after the version", std::string("HTTP/1.1\0 200 OK\r\n\r\n", 20), State::Refused},
  };
  for (const auto& c : cases) {
    // Each reply is fed twice, one byte per Took and in a single piece, and both must give the
    // same state.
    for (size_t piece : {size_t{1}, c.reply.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      ConnectReplyReader reader;
      State state = State::More;
      // Feeding stops as soon as the state leaves More, so bytes after the deciding one are never
      // given to the reader.
      for (size_t fed = 0; state == State::More && fed < c.reply.size(); fed += piece) {
        const size_t n = std::min(piece, c.reply.size() - fed);
        ASSERT_GE(reader.Room(), n);
        std::memcpy(reader.Space(), c.reply.data() + fed, n);
        state = reader.Took(n);
      }
      EXPECT_EQ(state, c.state);
    }
  }
}

TEST(ConnectSocket, ConnectLineNamesOnlyAVersionAProxyKnows) {
  EchoServer echo;
  ConnectProxy proxy(ConnectProxy::Reply::Granted, echo.Port());
  // Only exactly "HTTP/1.0" or "HTTP/1.1" reach the CONNECT line. An unknown, empty, lower-case or
  // header-carrying version is replaced by HTTP/1.1, which also keeps a browser value from adding
  // header lines.
  const struct {
    std::string browser;
    const char* sent;
  } cases[] = {
      {"HTTP/1.0", "HTTP/1.0"}, {"HTTP/1.1", "HTTP/1.1"}, {"HTTP/9.9", "HTTP/1.1"},
      {"", "HTTP/1.1"},         {"http/1.0", "HTTP/1.1"}, {"HTTP/1.0\r\nProxy-Authorization: x", "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    ServerLink link = ProxyLink(1, proxy.Address());
    link.RequestVersion = c.browser;
    EXPECT_TRUE(Connect("volitve.example:8443", link).echoed);
    ASSERT_FALSE(proxy.Requests().empty());
    // The proxy keeps every request it got, so back() is this case's.
    EXPECT_EQ(proxy.Requests().back(), std::string("CONNECT volitve.example:8443 ") + c.sent + "\r\n\r\n");
  }
}

TEST(ConnectSocket, HostWithMoreThanAHostNameNeverReachesTheProxy) {
  ConnectProxy proxy;
  Socks4Proxy socks;
  // Spaces, "#", "/", CR LF, a bracketed IPv6 literal or an empty host all end in message 1006 for
  // both proxy kinds, before either proxy is contacted.
  for (const char* hostport : {"volitve.example#a b:443", "volitve.example#a b", "a b:443", "volitve.example/x:443",
                               "volitve.example\r\nX: y", "[::1]:443", ":443"}) {
    SCOPED_TRACE(hostport);
    ExpectFailure(Connect(hostport, ProxyLink(1, proxy.Address())), Msg(1006));
    ExpectFailure(Connect(hostport, ProxyLink(2, socks.Address())), Msg(1006));
  }
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_TRUE(socks.Requests().empty());
  // Letters of both cases, digits, hyphens, dots and underscores pass as a host, and its case is
  // kept.
  EXPECT_EQ(ParseServerEndpoint("Volitve-1.example_x:8443").Host, "Volitve-1.example_x");
  EXPECT_EQ(ParseServerEndpoint("Volitve-1.example_x:8443").Port, 8443);
}

struct ProxyReplyCase {
  const char* name;
  ConnectProxy::Reply reply;
  std::optional<std::string> error;  // none: the tunnel opens
};

TEST(ConnectSocket, ConnectTunnelOpensOnlyOnA200StatusLine) {
  EchoServer echo;
  // Only a proper 200 status line opens the tunnel. A 407 or "200" without its space gives message
  // 1040, while a reply cut short, too long or never finished ends as a recv failure.
  const std::vector<ProxyReplyCase> cases = {
      {"200 in one piece", ConnectProxy::Reply::Granted, std::nullopt},
      {"200 in several pieces", ConnectProxy::Reply::GrantedInPieces, std::nullopt},
      {"407", ConnectProxy::Reply::AuthRequired, Msg(1040)},
      {"200 without the space", ConnectProxy::Reply::GrantedWithoutSpace, Msg(1040)},
      {"closed before the empty line", ConnectProxy::Reply::CloseBeforeEnd, CallFailed("recv")},
      {"line longer than the buffer", ConnectProxy::Reply::OverlongLine, CallFailed("recv")},
      {"header without end", ConnectProxy::Reply::EndlessHeader, CallFailed("recv")},
      {"never answers", ConnectProxy::Reply::Silent, CallFailed("recv")},
  };
  for (const ProxyReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.reply, echo.Port());
    ServerLink link = ProxyLink(1, proxy.Address());
    // Failing cases get 300 ms so the silent and endless replies end quickly; successful ones get
    // 10 s so a slow machine does not fail them.
    link.IoTimeout = c.error ? 300ms : 10000ms;
    Outcome out = Connect("volitve.example:8443", link);
    if (c.error) {
      ExpectFailure(out, *c.error);
    } else {
      EXPECT_FALSE(out.error.has_value()) << *out.error;
      EXPECT_TRUE(out.echoed);
    }
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // Whatever the reply, the CONNECT request was sent exactly once and has the same form.
    EXPECT_EQ(proxy.Requests()[0], "CONNECT volitve.example:8443 HTTP/1.1\r\n\r\n");
  }
}

TEST(ConnectSocket, HostTooLongForTheConnectRequestIsRefused) {
  EchoServer echo;
  ConnectProxy proxy(ConnectProxy::Reply::Granted, echo.Port());
  // A host of 248 characters is refused with message 1006 before the proxy sees any request.
  ExpectFailure(Connect(std::string(240, 'a') + ".example", ProxyLink(1, proxy.Address())), Msg(1006));
  EXPECT_TRUE(proxy.Requests().empty());
}

// ---- proxy address and reachability (both kinds) ----

struct ProxyAddressCase {
  const char* name;
  int kind;
  std::string proxyText;
  std::string error;
};

TEST(ConnectSocket, UnusableProxyIsReported) {
  const std::string closed = "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort());
  test::SilentListener dead;
  ASSERT_TRUE(dead.FillQueue());
  const std::string deadAddress = "127.0.0.1:" + std::to_string(dead.Port());
  // A proxy text without a usable port gives message 1022, including port 70000, unlike the server
  // address, where an oversized port keeps its low bits. A proxy that refuses or never answers
  // gives message 1002.
  const std::vector<ProxyAddressCase> cases = {
      {"https proxy without port", 1, "proxy.example", Msg(1022)},
      {"socks proxy with letters for port", 2, "127.0.0.1:socks", Msg(1022)},
      {"port beyond 16 bits", 1, "127.0.0.1:70000", Msg(1022)},
      {"https proxy refuses", 1, closed, Msg(1002)},
      {"socks proxy refuses", 2, closed, Msg(1002)},
      {"https proxy never answers the connection", 1, deadAddress, Msg(1002)},
      {"socks proxy never answers the connection", 2, deadAddress, Msg(1002)},
  };
  for (const ProxyAddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLink link = ProxyLink(c.kind, c.proxyText);
    link.ConnectTimeout = 300ms;
    Outcome out = Connect("volitve.example", link);
    ExpectFailure(out, c.error);
    ASSERT_EQ(out.texts.size(), 1u);
    // Even on failure, exactly one text was posted: the proxy announcement, from message 2004 for
    // kind 1 and 2005 for kind 2.
    EXPECT_EQ(out.texts[0], "B: " + FmtLoadStr(c.kind == 1 ? 2004 : 2005, {c.proxyText}));
  }
}

TEST(ConnectSocket, ProxyTextFromAScriptUsesItsFirstHostAndPort) {
  EchoServer echo;
  ConnectProxy proxy(ConnectProxy::Reply::Granted, echo.Port());
  // Only the first host and port of the text is used: the connection goes through the local proxy
  // and succeeds.
  Outcome out = Connect("volitve.example", ProxyLink(1, proxy.Address() + "; PROXY other.example:8080"));
  EXPECT_TRUE(out.echoed);
}

// ---- SOCKS 4 ----

struct SocksCase {
  const char* name;
  Socks4Proxy::Reply reply;
  std::optional<std::string> error;
};

TEST(ConnectSocket, Socks4GrantsOnResult90WithVersionByte0Or4) {
  EchoServer echo;
  // A grant counts only with version byte 0 or 4. Byte 5 is treated like a refusal, message 1002,
  // and a short or missing reply fails as a recv failure.
  const std::vector<SocksCase> cases = {
      {"version byte 0", Socks4Proxy::Reply::GrantedVersion0, std::nullopt},
      {"version byte 4", Socks4Proxy::Reply::GrantedVersion4, std::nullopt},
      {"version byte 5", Socks4Proxy::Reply::GrantedVersion5, Msg(1002)},
      {"refused", Socks4Proxy::Reply::Refused, Msg(1002)},
      {"short reply", Socks4Proxy::Reply::ShortReply, CallFailed("recv")},
      {"never answers", Socks4Proxy::Reply::Silent, CallFailed("recv")},
  };
  for (const SocksCase& c : cases) {
    SCOPED_TRACE(c.name);
    Socks4Proxy socks(c.reply);
    ServerLink link = ProxyLink(2, socks.Address());
    // As with CONNECT, failing cases get a short I/O time-out and successful ones a long one.
    link.IoTimeout = c.error ? 300ms : 10000ms;
    Outcome out = Connect("localhost:" + std::to_string(echo.Port()), link);
    if (c.error) {
      ExpectFailure(out, *c.error);
    } else {
      EXPECT_FALSE(out.error.has_value()) << *out.error;
      EXPECT_TRUE(out.echoed);
      ASSERT_EQ(out.texts.size(), 2u);
      EXPECT_EQ(out.texts[0], "B: " + FmtLoadStr(2005, {socks.Address()}));
    }
    ASSERT_EQ(socks.Requests().size(), 1u);
    const Socks4Proxy::Request r = socks.Requests()[0];
    EXPECT_EQ(r.version, 4);
    EXPECT_EQ(r.command, 1);
    EXPECT_EQ(r.port, echo.Port());
    EXPECT_EQ(r.address, "127.0.0.1");  // resolved here, not by the proxy
    // The request carries an empty user id, with no host name, since the server's name resolved
    // here.
    EXPECT_EQ(r.userId, "");
  }
}

// A name only the proxy resolves: CONNECT carries it as always, SOCKS as 4a; either way the
// agent never needs an address of its own for the server.
TEST(ConnectSocket, ProxiesCarryANameThatDoesNotResolveHere) {
  EchoServer echo;
  ConnectProxy https(ConnectProxy::Reply::Granted, echo.Port());
  Socks4Proxy socks(Socks4Proxy::Reply::GrantedVersion0, echo.Port());
  Outcome out = Connect("glasovi.invalid:8443", ProxyLink(1, https.Address()));
  EXPECT_TRUE(out.echoed);
  ASSERT_EQ(https.Requests().size(), 1u);
  EXPECT_EQ(https.Requests()[0], "CONNECT glasovi.invalid:8443 HTTP/1.1\r\n\r\n");

  out = Connect("glasovi.invalid:8443", ProxyLink(2, socks.Address()));
  EXPECT_TRUE(out.echoed);
  ASSERT_EQ(socks.Requests().size(), 1u);
  const Socks4Proxy::Request r = socks.Requests()[0];
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(r.port, 8443);
  EXPECT_EQ(r.address, "0.0.0.1");
  EXPECT_EQ(r.userId, "");
  EXPECT_EQ(r.host, "glasovi.invalid");
}

TEST(ConnectSocket, Socks4RequestBytes) {
  const std::vector<HostAddress> v4 = ResolveHost("192.0.2.7", 0);
  const std::vector<HostAddress> v6 = ResolveHost("2001:db8::7", 0);
  ASSERT_EQ(v4.size(), 1u);
  ASSERT_EQ(v6.size(), 1u);
  // The SOCKS 4 layout: version 4, command 1, the port in network order, the IPv4 address, and an
  // empty user id ended by a zero byte.
  EXPECT_EQ(Socks4Request("volitve.example", 443, v4), std::string("\x04\x01\x01\xbb\xc0\x00\x02\x07\x00", 9));
  // An IPv6 address is no use to SOCKS 4: the name goes.
  EXPECT_EQ(Socks4Request("volitve.example", 443, {v6[0], v4[0]}),
            std::string("\x04\x01\x01\xbb\xc0\x00\x02\x07\x00", 9));
  // With no IPv4 address at all, whether only IPv6 or nothing was resolved, the request falls back
  // to the 4a form with the name and a closing zero byte appended.
  EXPECT_EQ(Socks4Request("volitve.example", 443, v6),
            std::string("\x04\x01\x01\xbb\x00\x00\x00\x01\x00", 9) + "volitve.example" + std::string(1, '\0'));
  EXPECT_EQ(Socks4Request("v.invalid", 8443, {}),
            std::string("\x04\x01\x20\xfb\x00\x00\x00\x01\x00", 9) + "v.invalid" + std::string(1, '\0'));
  EXPECT_EQ(AddressText(v4[0]), "192.0.2.7:0");
  // AddressText writes IPv6 addresses in brackets before the port, the form the connection texts
  // use.
  EXPECT_EQ(AddressText(ResolveHost("2001:db8::7", 443)[0]), "[2001:db8::7]:443");
}

// ---- the worker's stop ----

TEST(ConnectSocket, StopOfTheWorkerEndsEveryWait) {
  test::SilentListener dead;
  ASSERT_TRUE(dead.FillQueue());
  ConnectProxy silentHttps(ConnectProxy::Reply::Silent);
  Socks4Proxy silentSocks(Socks4Proxy::Reply::Silent);
  // Writing 1 to the eventfd makes it readable from the start, so every wait that also watches
  // WakeFd sees a stop at once.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  const uint64_t one = 1;
  ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  struct Case {
    const char* name;
    ServerLink link;
  };
  const std::vector<Case> cases = {
      {"direct connection", DirectLink()},
      {"proxy connection", ProxyLink(1, "127.0.0.1:" + std::to_string(dead.Port()))},
      {"CONNECT reply", ProxyLink(1, silentHttps.Address())},
      {"SOCKS reply", ProxyLink(2, silentSocks.Address())},
  };
  // Each case is taken by copy so its link can be changed below without touching the table.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.link.ConnectTimeout = 20s;  // the stop, not a time-out, must end these
    c.link.IoTimeout = 20s;
    c.link.WakeFd = wake;
    // Each case is stopped at a different wait: the direct connect to the dead listener, the
    // connect to the dead proxy, or a proxy that never replies. All of them end with message 1003.
    ExpectFailure(Connect("127.0.0.1:" + std::to_string(dead.Port()), c.link), Msg(1003));
  }
  close(wake);
}

// ---- the way chosen by the configured proxy text ----

TEST(ConnectSocket, ConfiguredProxyTextChoosesTheWay) {
  EchoServer echo;
  ConnectProxy https(ConnectProxy::Reply::Granted, echo.Port());
  Socks4Proxy socks(Socks4Proxy::Reply::GrantedVersion0, echo.Port());
  struct Case {
    std::string proxyServer;
    int viaHttps, viaSocks;
  };
  // "https=" wins over "socks=" when both are given, "socks=" alone uses SOCKS, and a bare address
  // is used as an HTTPS proxy. The counters add up because both proxies serve the whole loop.
  const std::vector<Case> cases = {
      {"https=" + https.Address() + ";socks=" + socks.Address(), 1, 0},
      {"socks=" + socks.Address(), 0, 1},
      {https.Address(), 1, 0},
  };
  int seenHttps = 0, seenSocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxyServer);
    TSettings settings = TSettings::Defaults();
    settings.ProxyServer = c.proxyServer;
    // No Discover is set here, and the request counts show the way follows settings.ProxyServer.
    Outcome out = Connect("volitve.example", Link(&settings));
    EXPECT_TRUE(out.echoed);
    seenHttps += c.viaHttps;
    seenSocks += c.viaSocks;
    EXPECT_EQ(static_cast<int>(https.Requests().size()), seenHttps);
    EXPECT_EQ(static_cast<int>(socks.Requests().size()), seenSocks);
  }
}

// ---- a ballot's own connection ----

TEST(ConnectSocket, BallotConnectsItsServerSocketTheConfiguredWay) {
  EchoServer echo;
  ConnectProxy proxy(ConnectProxy::Reply::Granted, echo.Port());
  TSettings settings = test::TestSettings();
  settings.ProxyServer = "https=" + proxy.Address();
  test::BallotBench bench(settings);
  // Builds the ballot's request as a POST whose Server parameter is the given URL.
  auto request = [&](const std::string& server) {
    return ReadBallotRequest({"POST", "HTTP/1.1", {"Server", server}, ""}, bench.settings);
  };

  {
    Ballot ballot(bench.Context());
    // The server socket is opened before Connect_socket, which connects that socket through the
    // configured proxy.
    ballot.OpenServerSocket();
    ballot.Connect_socket(request("https://volitve.example:8443/glas"));
    char back[5] = {};
    EXPECT_TRUE(test::SendAll(ballot.ServerSocket(), "ping\n") && test::RecvExact(ballot.ServerSocket(), back, 5));
  }
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0], "CONNECT volitve.example:8443 HTTP/1.1\r\n\r\n");
  // Discovery's own line (which way and why), then the connection's.
  EXPECT_EQ(bench.sink.Texts(),
            (std::vector<std::string>{"B: Proxy: HTTPS proxy " + proxy.Address() + " (nastavitve programa)",
                                      "B: Uporabljam HTTPS proxy " + proxy.Address() + " ...",
                                      "B: Proxy " + proxy.Address() + ": povezan na naslov " + proxy.Address()}));

  // Once the worker is told to stop, a connection that hangs ends at once.
  test::SilentListener dead;
  ASSERT_TRUE(dead.FillQueue());
  // The settings now point at a proxy that never answers, and the bench is stopped before the
  // ballot is made, so the connect ends with message 1003 instead of a time-out.
  bench.settings.ProxyServer = "https=127.0.0.1:" + std::to_string(dead.Port());
  bench.Stop();
  Ballot ballot(bench.Context());
  ballot.OpenServerSocket();
  try {
    ballot.Connect_socket(request("https://volitve.example/glas"));
    ADD_FAILURE() << "connected";
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), Msg(1003));
  }
}

}  // namespace
}  // namespace kovrax
