// The ballot's connection to its server, with the settings, the browser request's version and
// the status texts.
#include "ballot/Ballot.h"
#include "net/ServerConnection.h"

namespace kovrax {

void Ballot::Connect_socket(const BallotRequest& request) {
  // The address was cut when the request was read; a host and port it did not yield fail here.
  if (request.Server.EndpointFault) throw *request.Server.EndpointFault;
  ServerLink link;
  link.Settings = &ctx_.Settings;
  link.RequestVersion = request.Version;
  link.PostText = [this](const std::string& text) { progress_.PostText(text); };
  link.WakeFd = ctx_.WakeFd;
  ConnectServerSocket(socket_, request.Server.Endpoint, link);
}

}  // namespace kovrax
