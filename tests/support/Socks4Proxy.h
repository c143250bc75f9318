// A SOCKS 4 and 4a proxy on 127.0.0.1 for tests; the requests stay visible in Requests().
#pragma once
#include <string>

#include "support/ProxyDouble.h"

namespace kovrax::test {

enum class Socks4Reply {
  GrantedVersion0,  // 0, 90: what SOCKS 4 servers send
  GrantedVersion4,  // 4, 90
  GrantedVersion5,  // 5, 90: not a SOCKS 4 reply
  Refused,          // 0, 91
  ShortReply,       // 0, 90 and only 4 of the 8 bytes, then the connection closes
  Silent,           // reads the request and never answers
};

// The 9 or more bytes of a request: version, command, port, address, user id, and for SOCKS 4a
// (address 0.0.0.x, x not 0) the host name.
struct Socks4Request {
  int version = 0;
  int command = 0;
  int port = 0;
  std::string address;  // dotted
  std::string userId;
  std::string host;  // SOCKS 4a only
};

class Socks4Proxy : public ProxyDouble<Socks4Reply, Socks4Request> {
 public:
  explicit Socks4Proxy(Reply reply = Reply::GrantedVersion0, int forwardPort = 0)
      : ProxyDouble(reply, forwardPort, [this](int fd) { Serve(fd); }) {}

 private:
  void Serve(int fd);
};

}  // namespace kovrax::test
