// An HTTP CONNECT proxy on 127.0.0.1 for tests; the request headers stay visible in Requests().
#pragma once
#include <string>

#include "support/ProxyDouble.h"

namespace kovrax::test {

enum class ConnectProxyReply {
  Granted,              // "HTTP/1.1 200 Connection established", a header line, the empty line
  GrantedInPieces,      // the same, split across several writes (status line cut in two)
  AuthRequired,         // "HTTP/1.1 407 Proxy Authentication Required"
  GrantedWithoutSpace,  // "HTTP/1.1 200" right before the line end
  CloseBeforeEnd,       // the status line, then the connection closes before the empty line
  OverlongLine,         // a status line longer than 256 bytes
  EndlessHeader,        // the 200 status line, then header lines without end
  Silent,               // reads the request and never answers
};

// Requests(): the request headers up to and including the empty line.
class ConnectProxy : public ProxyDouble<ConnectProxyReply, std::string> {
 public:
  explicit ConnectProxy(Reply reply = Reply::Granted, int forwardPort = 0)
      : ProxyDouble(reply, forwardPort, [this](int fd) { Serve(fd); }) {}

 private:
  void Serve(int fd);
};

}  // namespace kovrax::test
