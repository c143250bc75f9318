/*
 * Builds one process-wide fixture PKI and a harness that gives the pki code a worker site whose
 * stores live in a temporary folder. Get creates the authorities, end-entity certificates, slot
 * table and issuer list once. The SiteHarness constructor points its settings and services at that
 * world, and Site() copies the current request parameters into the site before each use. Contents
 * and AddBytes go straight to the files for the current user and through OpenSystemStore for any
 * other location.
 */
#include "pki/PkiWorld.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <filesystem>

#include "base/Text.h"
#include "pki/Kind.h"

namespace kovrax::test {

namespace {
// Validity offsets are seconds passed to IssueCert; expiredVoter's -3 days to -24 hours gives a
// certificate that has already expired.
CertPtr Leaf(const std::string& cn, EVP_PKEY* key, const Authority& ca, long notBefore, long notAfter) {
  CertSpec spec;
  spec.cn = cn;
  spec.o = "Test";
  spec.notBeforeOffset = notBefore;
  spec.notAfterOffset = notAfter;
  spec.keyUsage = "digitalSignature,nonRepudiation";
  return IssueCert(spec, key, ca);
}
}  // namespace

// Any slot other than the four named cases, kSigenCaG2 included, yields sigen.
X509* PkiWorld::SlotCert(std::size_t slot) const {
  switch (slot) {
    case pki::kIsrgRootX1: return serverRoot.cert.get();
    case pki::kMelsaCaG2: return melsa.cert.get();
    case pki::kSiTrustEidPodpis: return eid.cert.get();
    case pki::kSiTrustRoot: return userRoot.cert.get();
    default: return sigen.cert.get();
  }
}

const PkiWorld& PkiWorld::Get() {
  // The static local runs its initializer once and the world is never freed. Order matters: eid
  // and sigen need userRoot, and serverSub needs serverRoot, already made.
  static const PkiWorld* world = [] {
    auto* w = new PkiWorld;
    w->serverRoot = MakeCa("Test Server Root");
    w->melsa = MakeCa("Melsa CA G2", "Melsa");
    w->userRoot = MakeCa("Test User Root");
    w->eid = MakeCa("Test eID CA", "Test", &w->userRoot);
    w->sigen = MakeCa("Test Signing CA", "Test", &w->userRoot);
    w->serverSub = MakeCa("Test Server CA", "Test", &w->serverRoot);
    w->leafKey = MakeRsaKey(2048);
    // All leaves except ecVoter share leafKey.
    w->voter = Leaf("Janez Novak", w->leafKey.get(), w->sigen, -3600, 365L * 24 * 3600);
    w->expiredVoter = Leaf("Stari Novak", w->leafKey.get(), w->sigen, -3L * 24 * 3600, -24L * 3600);
    w->eidVoter = Leaf("Eva Novak", w->leafKey.get(), w->eid, -3600, 365L * 24 * 3600);
    w->ecKey = MakeEcKey();
    w->ecVoter = Leaf("Marko Horvat", w->ecKey.get(), w->sigen, -3600, 365L * 24 * 3600);
    w->melsaVoter = Leaf("Ana Kranjc", w->leafKey.get(), w->melsa, -3600, 365L * 24 * 3600);
    w->server = IssueCert(ServerSpec("localhost"), w->leafKey.get(), w->serverSub);

    w->table = pki::EmptyAuthorities();
    // Prefix reads table.Slots, so the entries below are only right after this loop has filled
    // every slot.
    for (std::size_t i = 0; i < pki::kAuthorityCount; ++i) PutInSlot(w->table, i, w->SlotCert(i));
    auto entry = [&](char kind, std::size_t slot) { return std::string(1, kind) + w->Prefix(slot); };
    // A comma-separated list where each entry is a kind character followed by a slot prefix: three
    // user issuers, then two server ones.
    w->issuerHashes = entry(kKindUser, pki::kSiTrustRoot) + "," + entry(kKindUser, pki::kSiTrustEidPodpis) + "," +
                      entry(kKindUser, pki::kSigenCaG2) + "," + entry(kKindServer, pki::kMelsaCaG2) + "," +
                      entry(kKindServer, pki::kIsrgRootX1);
    return w;
  }();
  return *world;
}

// Read again on every call, so a test can change params between calls; a missing "CA" gives empty
// Issuers and a missing "CertHash" gives nullopt.
pki::PkiSite& SiteHarness::Site() {
  const auto ca = params.find("CA");
  site_.Issuers = ca == params.end() ? std::string() : ca->second;
  const auto hash = params.find("CertHash");
  site_.Thumbprint = hash == params.end() ? std::nullopt : std::optional<std::string>(hash->second);
  return site_;
}

// The log callback appends each text to log. settings, services, flags and trust are declared
// before site_, so they already exist when it is built.
SiteHarness::SiteHarness()
    : dir("kovrax-pki"),
      settings(TSettings::Defaults()),
      site_{settings, services, flags, {},      [this](const std::string& text) { log.push_back(text); },
            nullptr,  &trust,   {},    nullptr, {}} {
  settings.UserStoreDir = dir / "user";
  settings.MachineStoreDir = dir / "machine";
  settings.SystemTrustBundle = dir / "bundle.pem";  // absent: an empty bundle
  settings.IssuerHashes = PkiWorld::Get().issuerHashes;
  settings.CertHash.clear();
  services.Authorities = &PkiWorld::Get().table;
  services.Notice = &notice;
}

std::vector<Bytes> SiteHarness::Contents(const std::string& store, StoreLocation where) {
  std::vector<Bytes> out;
  if (where == StoreLocation::CurrentUser) {
    // What was written for the user, without the machine's certificates the user's view shows.
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code form yields no entries for a missing folder instead of throwing, so Contents
    // returns an empty vector.
    for (const auto& e : std::filesystem::directory_iterator(StoreFolder(settings, store, where), ec))
      files.push_back(e.path());
    // Sorted so that results compare in a stable order.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string bytes = ReadFile(f);
      out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
  }
  auto s = OpenSystemStore(settings, nullptr, store, where);
  EXPECT_NE(s, nullptr) << store;
  // A store that fails to open is reported by the EXPECT and gives an empty result.
  if (!s) return out;
  for (const auto& c : s->Enumerate()) out.push_back(c->Der);
  return out;
}

void SiteHarness::AddBytes(const std::string& store, StoreLocation where, const Bytes& der) {
  if (where == StoreLocation::CurrentUser) {
    // Into the user's own folder, also when the machine holds it too (a copy installed earlier).
    const std::string folder = StoreFolder(settings, store, where);
    std::filesystem::create_directories(folder);
    // The file name is the lowercase hex SHA-1 of the DER, so adding the same certificate twice
    // rewrites one file.
    WriteFile(folder + "/" + text::HexLower(Sha1Thumbprint(der)) + ".der", der);
    return;
  }
  auto s = OpenSystemStore(settings, nullptr, store, where);
  ASSERT_NE(s, nullptr) << store;
  // A certificate that is already present does not give Added, so adding it again fails the test.
  ASSERT_EQ(s->AddNew(der), AddResult::Added) << store;
}

void SiteHarness::Add(const std::string& store, StoreLocation where, X509* cert) {
  AddBytes(store, where, ToDer(cert));
}

void SiteHarness::AddAllAuthorities(StoreLocation where) {
  const PkiWorld& w = PkiWorld::Get();
  for (std::size_t i = 0; i < pki::kAuthorityCount; ++i) Add(w.table.Slots[i].StoreName, where, w.SlotCert(i));
}

std::vector<std::string> StoreNames(X509_STORE* store) {
  std::vector<std::string> names;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    // Objects that are not certificates give null and are skipped.
    if (c == nullptr) continue;
    char buf[256] = {0};
    // The zeroed buffer leaves an empty name when there is no CN; longer names are cut to 255
    // characters.
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    names.emplace_back(buf);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kovrax::test
