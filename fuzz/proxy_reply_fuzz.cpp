// What a proxy answers and the address texts the connection is built from, on arbitrary bytes:
// the CONNECT reply fed in pieces as receives deliver it, the SOCKS 4 reply, the proxy text and
// the server's "host:port". No crash, and nothing but a host name ever reaches a CONNECT line.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "base/KovraException.h"
#include "net/ServerConnection.h"

using kovrax::fuzz::Check;

namespace {

bool HasStatusLine(const std::string& reply) {
  return reply.find("HTTP/1.1 200 ") != std::string::npos || reply.find("HTTP/1.0 200 ") != std::string::npos;
}

// The first byte says how many bytes each receive delivers (1 to 256); the rest is the reply.
void ConnectReply(const std::string& input) {
  if (input.empty()) return;
  const size_t piece = static_cast<unsigned char>(input[0]) + 1u;
  const std::string reply = input.substr(1);
  kovrax::ConnectReplyReader reader;
  kovrax::ConnectReplyReader::State state = kovrax::ConnectReplyReader::State::More;
  size_t fed = 0;
  while (state == kovrax::ConnectReplyReader::State::More && fed < reply.size() && reader.Room() > 0) {
    const size_t n = std::min({piece, reader.Room(), reply.size() - fed});
    std::memcpy(reader.Space(), reply.data() + fed, n);
    fed += n;
    state = reader.Took(n);
  }
  if (state == kovrax::ConnectReplyReader::State::Granted) Check(HasStatusLine(reply.substr(0, fed)));
  if (state != kovrax::ConnectReplyReader::State::More) Check(reply.substr(0, fed).find('\n') != std::string::npos);
  Check(fed <= kovrax::ConnectReplyReader::kMaxReply + kovrax::ConnectReplyReader::kBufferSize);
}

void Socks4Reply(const std::string& input) {
  if (input.size() < 8) return;
  unsigned char reply[8];
  std::memcpy(reply, input.data(), sizeof reply);
  Check(kovrax::Socks4Granted(reply) == ((reply[0] == 0 || reply[0] == 4) && reply[1] == 90));
}

void ProxyText(const std::string& input) {
  try {
    std::string host;
    unsigned short port = 0;
    kovrax::ParseProxyText(input, host, port);
    Check(host == input.substr(0, input.find(':')));
  } catch (const kovrax::KovraException& e) {
    Check(e.Message() == kovrax::LoadStr(kovrax::MsgBadProxyAddress));
  }
}

void ServerAddress(const std::string& input) {
  try {
    const kovrax::ServerEndpoint server = kovrax::ParseServerEndpoint(input);
    Check(!server.Host.empty());
    Check(server.Host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
          std::string::npos);
    Check(server.Port != 0xFFFF);
  } catch (const kovrax::KovraException& e) {
    Check(e.Message() == kovrax::LoadStr(kovrax::MsgBadServerAddress));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  ConnectReply(input);
  Socks4Reply(input);
  ProxyText(input);
  ServerAddress(input);
  return 0;
}
