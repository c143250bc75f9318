// What the certificate code needs of the worker that runs it: its settings and services, the
// parts of the ballot's request it reads, the log, the RootFlags scratch state, the TLS session and the
// trust material it keeps. The worker builds one per call; tests build their own.
#pragma once
#include <openssl/ssl.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Dialogs.h"
#include "base/KovraException.h"
#include "base/Services.h"
#include "base/Settings.h"
#include "pki/TrustAnchors.h"
#include "platform/certstore/CertStore.h"

namespace kovrax::pki {

class TrustCache;  // pki/TrustCache.h

struct PkiSite {
  const TSettings& Settings;
  const TServices& Services;
  std::array<bool, 5>& RootFlags;
  // The request's permitted issuers ("CA": thumbprint prefixes over the setting's); empty
  // without a request.
  std::string Issuers;
  // A log line, UTF-8 with its colour prefix.
  std::function<void(const std::string& utf8)> PostText;
  SSL* Ssl = nullptr;  // the session whose peer chain VerifyCert may use; not owned
  // What the worker keeps between ballots; null: everything is read afresh for each call.
  TrustCache* Trust = nullptr;
  // Who asks for the signature, shown by the chooser.
  TBallotAsker Asker;
  // The PIN prompt of this call, when not Services.Pin; it must outlive the key it is given to.
  IPinPrompt* Pin = nullptr;

  // The request's signer thumbprint ("CertHash"); the setting CertHash when there is none.
  std::optional<std::string> Thumbprint;

  // The authority table in force: the injected one, else the compiled-in one.
  const AuthorityTable& Authorities() const;

  // OpenSystemStore over the site's settings and key storage, reading through Trust's files.
  std::unique_ptr<ICertStore> OpenStore(const std::string& name, StoreLocation location) const;
};

}  // namespace kovrax::pki
