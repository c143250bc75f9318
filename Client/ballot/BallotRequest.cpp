#include "ballot/BallotRequest.h"

#include "ballot/BallotUrl.h"
#include "base/Text.h"
#include "submission/SignedBallot.h"

namespace kovrax {
namespace {

// The first value of name (names compare in any case), or def.
std::string Param(const RequestParts& parts, const std::string& name, const std::string& def) {
  for (size_t i = 0; i + 1 < parts.Params.size(); i += 2)
    if (text::EqualsNoCase(parts.Params[i], name)) return parts.Params[i + 1];
  return def;
}

std::optional<std::string> GivenParam(const RequestParts& parts, const std::string& name) {
  for (size_t i = 0; i + 1 < parts.Params.size(); i += 2)
    if (text::EqualsNoCase(parts.Params[i], name)) return parts.Params[i + 1];
  return std::nullopt;
}

ServerUrl CutServer(const std::string& text, const TSettings& settings) {
  ServerUrl server;
  server.Text = text;
  server.Allowed = http::IsAllowedUrlFor(text, settings.BallotHost);
  server.AskerHost = http::UrlHostPart(text);
  if (!text::StartsWithNoCase(text, "https://")) {
    server.Cut = ServerUrl::Fault::NotHttps;
    return server;
  }
  // The host part exactly as the address check saw it; a "?" or "#" right after it leaves no
  // path, rather than a longer host part than the one that was checked.
  const size_t end = http::UrlHostEnd(text);
  if (end == text.size() || text[end] != '/') {
    server.Cut = ServerUrl::Fault::NoPath;
    return server;
  }
  // The host name is sent as server name and "Host"; one that does not fit is refused, not cut.
  if (end - 8 >= 256) {
    server.Cut = ServerUrl::Fault::HostTooLong;
    return server;
  }
  server.Scheme = "https";
  server.HostPort = text.substr(8, end - 8);
  server.Path = text.substr(end);
  try {
    server.Endpoint = ParseServerEndpoint(server.HostPort);
  } catch (const KovraException& e) {
    server.EndpointFault = e;
  }
  return server;
}

}  // namespace

BallotRequest ReadBallotRequest(const RequestParts& parts, const TSettings& settings) {
  BallotRequest request;
  request.Method = parts.Method;
  request.Version = parts.Version;
  request.Origin = parts.Origin;
  request.ReadableBy = http::AllowedOrigin(parts.Origin, settings.BallotHost, settings.PageOrigins);
  request.FromBallotPage = !request.ReadableBy.empty();
  request.Server = CutServer(Param(parts, "Server", settings.ServerUrl), settings);

  const bool mayPrepare = parts.Method == "POST" && request.FromBallotPage;
  auto target = [&](const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> given = GivenParam(parts, name);
    if (given && http::IsPreparedReply(*given) && !mayPrepare) return std::nullopt;
    return given;
  };
  const std::optional<std::string> ok = target("OkURL");
  request.OkUrl = ok.value_or(settings.OkUrl);
  request.GivenErrUrl = target("ErrUrl");
  request.TargetsValid = http::IsValidTargetFor(request.OkUrl, settings.BallotHost) &&
                         http::IsValidTargetFor(request.ErrUrl(settings.ErrorPage), settings.BallotHost);

  request.ReceiptPath = Param(parts, "Povratnica", settings.ReceiptPath);
  request.BallotPath = Param(parts, "Glasovnica", settings.BallotPath);
  request.Profile = Param(parts, "Profil", submission::kDefaultProfile);
  request.ProfileUsable = submission::IsUsableProfile(request.Profile);
  request.Issuers = Param(parts, "CA", "");
  request.Thumbprint = Param(parts, "CertHash", settings.CertHash);
  request.Protocol = Param(parts, "Protocol", settings.Protocol);
  if (!settings.Cipher.empty()) request.Cipher = Param(parts, "Cipher", settings.Cipher);
  return request;
}

}  // namespace kovrax
