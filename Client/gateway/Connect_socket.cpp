// The worker's connection to the ballot server, with its settings, the browser request's version
// and its status texts.
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/HTTPHeaderUnit.h"
#include "net/ServerConnection.h"

namespace kovrax {

void TActiveXThread::Connect_socket(const std::string& hostport) {
  ServerLink link;
  link.Settings = &Settings;
  if (Header) link.RequestVersion = Header->Version;
  link.PostText = [this](const std::string& text) { PostText(text); };
  link.WakeFd = WakeFd();
  // Parsed once: the same host goes to the connection, the proxy, the server name and "Host".
  const ServerEndpoint server = ParseServerEndpoint(hostport);
  ServerHost = server.Host;
  ConnectServerSocket(ServerSocket, server, link);
}

}  // namespace kovrax
