/*
 * Serves one SOCKS 4 or 4a connection: it parses the request, records it, then answers according
 * to reply_ and, when the request is granted, tunnels to 127.0.0.1.
 */
#include "support/Socks4Proxy.h"

namespace kovrax::test {

void Socks4Proxy::Serve(int fd) {
  unsigned char head[8];
  if (!RecvExact(fd, head, sizeof head)) return;
  Request req;
  req.version = head[0];
  req.command = head[1];
  // The port is big-endian: bytes 0x1F and 0x90 give 8080.
  req.port = (head[2] << 8) | head[3];
  req.address = std::to_string(head[4]) + "." + std::to_string(head[5]) + "." + std::to_string(head[6]) + "." +
                std::to_string(head[7]);
  for (int i = 0; i < 256; ++i) {  // the user id up to its NUL
    char c;
    if (!RecvExact(fd, &c, 1)) return;
    if (c == '\0') break;
    req.userId += c;
  }
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    for (int i = 0; i < 256; ++i) {  // the name up to its NUL
      char c;
      if (!RecvExact(fd, &c, 1)) return;
      if (c == '\0') break;
      req.host += c;
    }
  }
  // Recorded before any reply, so refused and silent requests still show up in Requests().
  Record(req);

  // The reply echoes the request's port and address; code 90 grants and 91 refuses.
  unsigned char reply[8] = {0, 90, head[2], head[3], head[4], head[5], head[6], head[7]};
  switch (reply_) {
    case Reply::Refused:
      reply[1] = 91;
      SendAll(fd, reply, sizeof reply);
      return;
    case Reply::ShortReply: SendAll(fd, reply, 4); return;
    case Reply::Silent: HoldUntilStopped(); return;
    case Reply::GrantedVersion4: reply[0] = 4; break;
    case Reply::GrantedVersion5: reply[0] = 5; break;
    case Reply::GrantedVersion0: break;
  }
  const int upstream = ConnectUpstream(req.port);
  if (upstream < 0) {
    reply[1] = 91;
    SendAll(fd, reply, sizeof reply);
    return;
  }
  // The tunnel runs only if all 8 reply bytes were sent; upstream is closed either way.
  Tunnel(fd, upstream, SendAll(fd, reply, sizeof reply));
}

}  // namespace kovrax::test
