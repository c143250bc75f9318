// Certificate folder files as the stores read them, on arbitrary bytes: the input is one file of
// the local machine's "ROOT" folder (one DER certificate per file) and the system bundle (PEM)
// that the store lists first. Each certificate is listed once, parses exactly when it is one DER
// certificate (the bundle's blocks are parsed only when used), has its thumbprint, and the
// folder's file is listed when it is one DER certificate.
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "base/Settings.h"
#include "platform/certstore/CertStore.h"

using kovrax::fuzz::Check;

namespace {

struct Place {
  kovrax::TSettings settings;
  std::string folder;
};

const Place& ThePlace() {
  static const Place* place = [] {
    char tmpl[] = "/tmp/kovrax-fuzz-stores-XXXXXX";
    static std::string root = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(root); });
    auto* p = new Place;
    p->settings = kovrax::TSettings::Defaults();
    p->settings.UserStoreDir = root + "/user";
    p->settings.MachineStoreDir = root + "/machine";
    p->settings.SystemTrustBundle = root + "/bundle.pem";
    p->folder = kovrax::StoreFolder(p->settings, "ROOT", kovrax::StoreLocation::LocalMachine);
    std::filesystem::create_directories(p->folder);
    return p;
  }();
  return *place;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
}

// One DER certificate and nothing after it.
bool WholeDerCertificate(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  kovrax::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  return cert && p == data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const Place& place = ThePlace();
  Write(place.folder + "/input.der", data, size);
  Write(place.settings.SystemTrustBundle, data, size);
  const std::vector<unsigned char> input(data, data + size);

  kovrax::CertFileCache cache;
  std::unique_ptr<kovrax::ICertStore> store =
      kovrax::OpenSystemStore(place.settings, nullptr, "ROOT", kovrax::StoreLocation::LocalMachine, &cache);
  Check(store != nullptr);
  const std::vector<kovrax::CertContextPtr> listed = store->Enumerate();
  std::set<std::vector<unsigned char>> seen;
  bool inputListed = false;
  for (const kovrax::CertContextPtr& c : listed) {
    Check(c != nullptr);
    Check(seen.insert(c->Der).second);
    Check((kovrax::ParsedX509(*c) != nullptr) == WholeDerCertificate(c->Der.data(), c->Der.size()));
    Check(kovrax::CertSha1(*c).size() == 20);
    Check(kovrax::CertSha1(*c) == kovrax::Sha1Thumbprint(c->Der));
    (void)kovrax::SimpleDisplayName(*c, false);
    (void)kovrax::SimpleDisplayName(*c, true);
    (void)store->FindIssuer(*c);
    if (c->Der == input) inputListed = true;
  }
  if (WholeDerCertificate(data, size)) Check(inputListed);
  // The same files through the cache alone: the same certificates.
  kovrax::CertFileCache again;
  Check(again.Listing(place.folder, place.settings.SystemTrustBundle).size() == listed.size());
  return 0;
}
