// One browser request as the ballot and the replies read it: every parameter, header field and
// check taken once from the request line, header and query, then handed on by value. Nothing
// after the request reader looks at the request's text again.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/KovraException.h"
#include "base/Settings.h"
#include "net/ServerConnection.h"

namespace kovrax {

// What the request reader hands over: the request line's method and the version a reply
// repeats, the query as name, value, name, value, ... and the "Origin" field.
struct RequestParts {
  std::string Method;
  std::string Version = "HTTP/1.1";
  std::vector<std::string> Params;
  std::string Origin;
};

// The "Server" parameter (else the setting ServerUrl), cut once. A fault is kept, not raised:
// the ballot raises it at the step that needs the part, so a bad address fails where it always did.
struct ServerUrl {
  enum class Fault { None, NotHttps, NoPath, HostTooLong };

  std::string Text;         // as given: it is also signed into the ballot
  bool Allowed = false;     // "https://" to a ballot host (the setting BallotHost)
  Fault Cut = Fault::None;  // why Scheme, HostPort and Path are empty
  std::string Scheme;       // "https"
  std::string HostPort;     // the host part as the address check saw it, port included
  std::string Path;         // from the "/" after the host part on, query included
  // Host and port of HostPort (port 443 unless named); EndpointFault says why there are none.
  ServerEndpoint Endpoint;
  std::optional<KovraException> EndpointFault;
  // The host part of an "https://" address whatever follows it: who the voter is told asks.
  std::string AskerHost;
};

struct BallotRequest {
  std::string Method;
  std::string Version = "HTTP/1.1";  // repeated by replies and by a proxy's CONNECT
  std::string Origin;                // as the page's browser sent it
  bool FromBallotPage = false;       // Origin may post ballots (BallotHost, PageOrigins)
  std::string ReadableBy;            // Origin when it may read downloads from script, else empty

  ServerUrl Server;
  // The browser targets, the settings' when not given. A prepared reply ("HTTP/1.1 ...") is the
  // agent speaking with the request's bytes: only the ballot page's POST may give one.
  std::string OkUrl;
  std::optional<std::string> GivenErrUrl;
  bool TargetsValid = false;  // OkUrl and ErrUrl() both empty, prepared or allowed
  // Where the browser fetches this ballot's receipt and signed ballot.
  std::string ReceiptPath;
  std::string BallotPath;
  std::string Profile;
  bool ProfileUsable = false;         // no CR or LF to forge the header it goes into
  std::string Issuers;                // "CA": permitted issuers' thumbprint prefixes, over the setting's
  std::string Thumbprint;             // "CertHash", else the setting
  std::string Protocol;               // "Protocol", else the setting
  std::optional<std::string> Cipher;  // "Cipher", only when the setting Cipher names any

  // The error target of this request, def when it gave none.
  std::string ErrUrl(const std::string& def) const { return GivenErrUrl.value_or(def); }
};

// Reads and checks every part once; raises nothing (see ServerUrl).
BallotRequest ReadBallotRequest(const RequestParts& parts, const TSettings& settings);

}  // namespace kovrax
