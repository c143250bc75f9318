// Finding a proxy configuration script on the local network by DNS: wpad.DOMAIN for the
// machine's DNS domain and each parent domain down to the registrable one (the public suffix
// list decides: example.co.uk, never co.uk).
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kovrax {

// The public suffix plus one label ("example.co.uk" for "a.b.example.co.uk"); empty when the
// domain is itself a public suffix.
std::string RegistrableDomain(const std::string& domain);

// "http://wpad.DOMAIN/wpad.dat" from the most specific domain up to the registrable one; none
// for a domain that is empty, a public suffix or not a valid DNS name.
std::vector<std::string> WpadCandidateUrls(const std::string& domain);

// The machine's DNS domain: the part after the first dot of hostname when it has one,
// otherwise the "domain" (or first "search") entry of resolvConfPath; empty when none.
std::string LocalDnsDomain(const std::string& hostname, const std::string& resolvConfPath);
// The same for this machine (gethostname, /etc/resolv.conf).
std::string LocalDnsDomain();

// True when a name resolves; bounded in time.
using NameExists = std::function<bool(const std::string& name)>;

// The first candidate whose "wpad" name resolves, into url; false when none does.
bool DetectWpadUrl(const std::string& domain, const NameExists& exists, std::string& url);

}  // namespace kovrax
