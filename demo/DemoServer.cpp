// The demo ballot service: HTTPS on localhost with the voting page, the ballot endpoint of the
// server protocol, the success and error pages and the receipt decoder. scripts/demo.sh runs it.
//
//   kovrax-demo-server --pki DIR --agent-port N [--port N] [--port-file FILE] [--agent-window]
//                      [--ca TEXT] [--cert LABEL=HASH]... [--pin PIN] [--trace FILE]
//   kovrax-demo-server --free-port
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BallotService.h"
#include "DemoPages.h"
#include "ReceiptView.h"

namespace kovrax::demo {
namespace {

using ballotservice::Bytes;
using ballotservice::HttpRequest;

// A self-pipe: the signal handler writes to the end at index 1, and the accept loop polls the end
// at index 0, so a signal wakes poll.
int gStopPipe[2] = {-1, -1};

// The handler only calls write, which is async-signal-safe; a failed write is ignored.
void OnStopSignal(int) {
  const char c = 's';
  [[maybe_unused]] ssize_t n = write(gStopPipe[1], &c, 1);
}

// A port of 0 lets the kernel choose a free port.
struct Options {
  std::string pki;
  int port = 0;
  std::string portFile;
  std::string trace;
  DemoSite site;
};

// Throws when the file is missing or holds no PEM certificate; only the first certificate is read.
X509Ptr ReadCert(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw std::runtime_error("cannot read certificate " + path);
  return cert;
}

// As ReadCert, for a PEM private key, read with no passphrase callback given.
EvpPkeyPtr ReadKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) throw std::runtime_error("cannot read key " + path);
  return key;
}

// The files scripts/demo.sh makes in its PKI folder.
struct Pki {
  // Reads every file when constructed and throws on the first certificate or key it cannot read.
  // server-root.pem is read twice: as raw text to serve at /demo-root.crt, and as a certificate
  // for serverTrust.
  explicit Pki(const std::string& dir)
      : tlsCert(ReadCert(dir + "/tls.pem")),
        tlsKey(ReadKey(dir + "/tls.key")),
        receiptCert(ReadCert(dir + "/receipt.pem")),
        receiptKey(ReadKey(dir + "/receipt.key")),
        rootPem(ReadFile(dir + "/server-root.pem")),
        serverTrust(X509_STORE_new()),
        voterTrust(X509_STORE_new()) {
    if (!serverTrust || !voterTrust) throw std::runtime_error("out of memory");
    // X509_STORE_add_cert takes its own reference, so the temporary certificate may be freed at
    // the end of the statement.
    X509_STORE_add_cert(serverTrust.get(), ReadCert(dir + "/server-root.pem").get());
    // The voter store holds both the root and the intermediate of the voter chain.
    X509_STORE_add_cert(voterTrust.get(), ReadCert(dir + "/voter-root.pem").get());
    X509_STORE_add_cert(voterTrust.get(), ReadCert(dir + "/voter-ca.pem").get());
  }
  // The whole file as bytes; a missing file gives an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  X509Ptr tlsCert;
  EvpPkeyPtr tlsKey;
  X509Ptr receiptCert;
  EvpPkeyPtr receiptKey;
  std::string rootPem;
  X509StorePtr serverTrust;
  X509StorePtr voterTrust;
};

// Every reply closes the connection and forbids caching. Content-Length counts bytes, so UTF-8
// bodies are sized correctly.
std::string HttpReply(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

const char* const kHtml = "text/html; charset=UTF-8";

// A single Service shared by every connection thread. mutex_ serialises stdout and the trace file,
// and the atomic serial_ keeps receipt numbers unique across threads. It holds references, so
// options and pki must outlive it; in Run they do.
class Service {
 public:
  Service(const Options& options, Pki& pki) : options_(options), site_(options.site), pki_(pki) {}

  // One connection: plain HTTP gets the trust help page, TLS the service.
  void Serve(int fd, SSL_CTX* ctx) {
    // A connection that sends nothing within 10 s is dropped without a reply.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    unsigned char first = 0;
    // MSG_PEEK leaves the byte queued, so the TLS handshake or the plain reader still sees it.
    if (recv(fd, &first, 1, MSG_PEEK) != 1) return;
    // Only a first byte of 0x16 goes to TLS; any other byte is served as plain HTTP.
    if (first != 0x16) {
      ServePlain(fd);
      return;
    }
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) return;
    SSL_set_fd(ssl.get(), fd);
    // One request per connection; nothing is sent when ReadRequest fails. Clearing the error queue
    // drops whatever the handshake or I/O left on this thread.
    if (SSL_accept(ssl.get()) == 1) {
      HttpRequest request;
      if (ballotservice::ReadRequest(ssl.get(), request)) ballotservice::SendAll(ssl.get(), Answer(request));
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
  }

 private:
  void ServePlain(int fd) {
    std::string header;
    char buf[1024];
    // Reads until the blank line ending the header, or until at least 16384 bytes have arrived.
    // Any body is never read.
    while (header.find("\r\n\r\n") == std::string::npos && header.size() < 16384) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      header.append(buf, static_cast<size_t>(n));
    }
    // Only a request line that starts exactly with "GET /demo-root.crt " gets the certificate;
    // every other request gets the help page, whatever its method or path.
    const bool root = header.rfind("GET /demo-root.crt ", 0) == 0;
    const std::string reply = root ? HttpReply("200 OK", "application/x-x509-ca-cert", pki_.rootPem)
                                   : HttpReply("200 OK", kHtml, TrustHelpPage(site_));
    [[maybe_unused]] ssize_t n = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  // Routes on method and path. HEAD gets the same reply as GET, body included. Query values pass
  // to the pages, which escape them.
  std::string Answer(const HttpRequest& request) {
    const std::string path = request.Path();
    if (request.method == "POST" && path == "/glasuj") return Ballot(request);
    if (request.method == "POST" && path == "/razlozi") return Decode(request);
    if (request.method == "GET" || request.method == "HEAD") {
      if (path == "/") return HttpReply("200 OK", kHtml, VotingPage(site_));
      if (path == "/ok") return HttpReply("200 OK", kHtml, OkPage(site_, request.Query("doc")));
      if (path == "/err")
        return HttpReply("200 OK", kHtml, ErrPage(site_, request.Query("code"), request.Query("msg")));
      if (path == "/demo-root.crt") return HttpReply("200 OK", "application/x-x509-ca-cert", pki_.rootPem);
    }
    return HttpReply("404 Not Found", "text/plain; charset=UTF-8", "not found\n");
  }

  // Problems come first, then the voter's own refusal, and only then is a receipt signed. Every
  // outcome is logged and traced.
  std::string Ballot(const HttpRequest& request) {
    ballotservice::Submission s = ballotservice::CheckSubmission(request, "/glasuj", pki_.voterTrust.get());
    std::string reply;
    std::string outcome;
    bool refuse = false;
    // Any field named zavrni sets refuse, whatever its value. It matters only when the submission
    // has no problems.
    for (const auto& [name, value] : ballotservice::FormFields(s.signedContent)) refuse = refuse || name == "zavrni";
    if (!s.problems.empty()) {
      outcome = "refused: " + s.Problems();
      reply = ballotservice::BuildReply(ballotservice::StatusErr("Glasovnica ni sprejeta (" + s.Problems() + ")"), {},
                                        ballotservice::BodyCoding::None);
    } else if (refuse) {
      outcome = "refused on the voter's request";
      reply = ballotservice::BuildReply(ballotservice::StatusErr("Glasovnica je zavrnjena na željo volivca"), {},
                                        ballotservice::BodyCoding::None);
    } else {
      CmsPtr receipt = ballotservice::SignReceipt(s.ballot.get(), pki_.receiptCert.get(), pki_.receiptKey.get());
      // Clears whatever SignReceipt left in this thread's error queue, whether or not it
      // succeeded.
      ERR_clear_error();
      if (!receipt) {
        outcome = "no receipt could be signed";
        reply = ballotservice::BuildReply(ballotservice::StatusErr("Povratnice ni bilo mogoče podpisati"), {},
                                          ballotservice::BodyCoding::None);
      } else {
        // serial_ counts signed receipts only, starting at 1: the first one is "DEMO-1".
        const std::string document = "DEMO-" + std::to_string(++serial_);
        outcome = "accepted, receipt " + document;
        reply = ballotservice::BuildReply(ballotservice::StatusOk(document), ballotservice::CmsToDer(receipt.get()),
                                          ballotservice::BodyCoding::Length);
      }
    }
    Log("ballot from " + (s.voterSubject.empty() ? std::string("?") : s.voterSubject) + ": " + outcome);
    Trace(request, reply);
    return reply;
  }

  std::string Decode(const HttpRequest& request) {
    // The body holds the receipt followed by the ballot, split at the "receipt" length. Example:
    // receipt=5 with a 12-byte body gives bytes 0–4 and 5–11. A missing or non-numeric length
    // reads as 0 and gets 400, and so does a length that leaves no ballot byte.
    const long receiptLength = std::strtol(request.Query("receipt").c_str(), nullptr, 10);
    if (!request.bodyComplete || receiptLength < 1 || static_cast<size_t>(receiptLength) >= request.body.size())
      return HttpReply("400 Bad Request", "text/plain; charset=UTF-8", "receipt and ballot expected\n");
    const auto split = request.body.begin() + receiptLength;
    ballotservice::ReceiptView view =
        ballotservice::DescribeReceipt(Bytes(request.body.begin(), split), Bytes(split, request.body.end()),
                                       pki_.serverTrust.get(), pki_.voterTrust.get());
    // format=text selects ReceiptText; any other value selects the HTML view.
    if (request.Query("format") == "text") return HttpReply("200 OK", "text/plain; charset=UTF-8", ReceiptText(view));
    return HttpReply("200 OK", kHtml, ReceiptHtml(view));
  }

  void Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("server: %s\n", line.c_str());
    std::fflush(stdout);
  }

  // The exchange as plain text; the request rebuilt from its parts, which for the agent's
  // "Name: value" lines gives its bytes back.
  void Trace(const HttpRequest& request, const std::string& reply) {
    // Writes only when --trace is given. Each exchange is appended as a request and a reply
    // section, each headed by its byte count, under the mutex so that parallel connections do not
    // interleave.
    if (options_.trace.empty()) return;
    std::string sent = request.requestLine + "\r\n";
    for (const auto& [name, value] : request.fields) sent += name + ": " + value + "\r\n";
    sent += "\r\n" + std::string(request.body.begin(), request.body.end());
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream out(options_.trace, std::ios::binary | std::ios::app);
    out << "--- request " << sent.size() << "\n" << sent << "\n--- reply " << reply.size() << "\n" << reply << "\n";
  }

  const Options& options_;
  const DemoSite& site_;
  Pki& pki_;
  std::mutex mutex_;
  std::atomic<int> serial_{0};
};

// Binds to loopback only. SO_REUSEADDR lets a restart take the same port again. Returns -1 on any
// failure, after closing the socket.
int Listen(int family, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // Restricts the socket to IPv6; IPv4 clients use the separate AF_INET listener.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the kernel's choice back after binding to port 0. It reads a sockaddr_in, and the callers
// here pass only IPv4 sockets.
int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Connections each on a thread of their own (a browser keeps idle ones open); on stop their
// sockets are shut down so that every thread ends at once.
class Connections {
 public:
  // Finished threads are reaped first, so list_ holds only live or just-ending connections.
  void Start(int fd, std::function<void(int)> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    Reap();
    // The agent connects before it signs: its connection stays silent while the voter types the PIN.
    timeval tv{300, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // std::list keeps c's address stable while other elements are added or erased, so the thread
    // can hold &c. An element is removed only after its thread is joined.
    auto& c = list_.emplace_back();
    c.fd = fd;
    // done is set under mutex_ just before the thread ends, so Reap joins only threads that have
    // no work left.
    c.thread = std::thread([this, &c, fd, work = std::move(work)] {
      work(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      c.done = true;
    });
  }
  // Shutting down the sockets wakes threads blocked in reads or writes. Splicing the list out lets
  // the joins run without mutex_, which each ending thread still needs to set done.
  void StopAll() {
    std::list<Conn> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Conn& c : list_)
        if (!c.done) shutdown(c.fd, SHUT_RDWR);
      all.splice(all.end(), list_);
    }
    for (Conn& c : all) {
      c.thread.join();
      // The descriptor is closed only after the join, so its number cannot be reused while the
      // thread still uses it.
      close(c.fd);
    }
  }

 private:
  struct Conn {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };
  void Reap() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      close(it->fd);
      it = list_.erase(it);
    }
  }
  std::mutex mutex_;
  std::list<Conn> list_;
};

int FreePort() {
  const int fd = Listen(AF_INET, 0);
  if (fd < 0) return 1;
  std::printf("%d\n", BoundPort(fd));
  close(fd);
  return 0;
}

// Throws for an unknown argument or a missing value, and std::stoi throws for a non-number.
// Returns false when --pki or a positive --agent-port is missing.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--pki") {
      o.pki = value();
    } else if (a == "--port") {
      o.port = std::stoi(value());
    } else if (a == "--agent-port") {
      o.site.agentPort = std::stoi(value());
    } else if (a == "--port-file") {
      o.portFile = value();
    } else if (a == "--agent-window") {
      o.site.agentWindow = true;
    } else if (a == "--ca") {
      o.site.caParam = value();
    } else if (a == "--cert") {
      const std::string v = value();
      // Splits at the last '=', so a label may itself contain '='. Example: "A=B=C" gives label
      // "A=B" and hash "C".
      const size_t eq = v.rfind('=');
      if (eq == std::string::npos) throw std::runtime_error("--cert wants LABEL=HASH");
      o.site.certs.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else if (a == "--pin") {
      o.site.pin = value();
    } else if (a == "--trace") {
      o.trace = value();
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  return !o.pki.empty() && o.site.agentPort > 0;
}

int Run(int argc, char** argv) {
  // --free-port counts only as the sole argument.
  if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) return FreePort();
  Options options;
  if (!ParseArgs(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --pki DIR --agent-port N [--port N] [--port-file FILE] [--agent-window] "
                 "[--ca TEXT] [--cert LABEL=HASH]... [--pin PIN] [--trace FILE] | --free-port\n",
                 argv[0]);
    return 2;
  }
  // A missing PKI file throws here, and main reports it with exit code 1.
  Pki pki(options.pki);
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), pki.tlsCert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), pki.tlsKey.get()) != 1)
    throw std::runtime_error("TLS configuration");

  // The IPv4 listener is required. With port 0, BoundPort gives the real port, which then sets
  // Origin and the IPv6 port.
  const int v4 = Listen(AF_INET, options.port);
  if (v4 < 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
  options.site.port = BoundPort(v4);
  // Browsers may try ::1 first for localhost; the agent takes 127.0.0.1.
  const int v6 = Listen(AF_INET6, options.site.port);

  // The pipe exists before the handlers are installed, so a signal always has a valid descriptor
  // to write to.
  if (pipe2(gStopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // SSL writes do not pass MSG_NOSIGNAL, so without this a peer that went away would end the
  // process.
  signal(SIGPIPE, SIG_IGN);

  if (!options.portFile.empty()) {
    // Writing to a .tmp file and renaming it means a reader of the port file sees the whole number
    // or no file at all.
    std::ofstream(options.portFile + ".tmp") << options.site.port << "\n";
    std::rename((options.portFile + ".tmp").c_str(), options.portFile.c_str());
  }
  std::printf("server: listening on %s/\n", options.site.Origin().c_str());
  std::fflush(stdout);

  Service service(options, pki);
  Connections connections;
  for (;;) {
    pollfd p[3] = {{gStopPipe[0], POLLIN, 0}, {v4, POLLIN, 0}, {v6, POLLIN, 0}};
    // An interrupted poll is retried. The loop stops on a poll error or once the stop pipe is
    // readable.
    const int n = poll(p, v6 >= 0 ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[0].revents & POLLIN)) break;
    // Each revents starts at 0, so the third entry is skipped when only two descriptors were
    // polled.
    for (int i = 1; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      // The lambda captures service and ctx by reference; both live until Run returns, after
      // StopAll has joined every thread.
      if (fd >= 0) connections.Start(fd, [&service, &ctx](int c) { service.Serve(c, ctx.get()); });
    }
  }
  // Every connection thread is joined before the listeners close and before service, pki and ctx
  // go out of scope.
  connections.StopAll();
  close(v4);
  if (v6 >= 0) close(v6);
  std::printf("server: stopped\n");
  return 0;
}

}  // namespace
}  // namespace kovrax::demo

// Any std::exception from arguments or setup is printed with exit code 1; a usage error exits with
// 2.
int main(int argc, char** argv) {
  try {
    return kovrax::demo::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovrax-demo-server: %s\n", e.what());
    return 1;
  }
}
