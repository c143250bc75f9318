// The trust material a worker keeps between ballots: what changed in the stores between two
// ballots is seen by the second, what did not is neither read nor built again, and everything
// the voter sees of a build is seen again on a ballot that reuses it.
#include "pki/TrustCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/KovraException.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "pki/Kind.h"
#include "pki/PkiWorld.h"
#include "pki/TrustStore.h"
#include "pki/VerifyCert.h"
#include "platform/SettledFiles.h"

namespace kovrax::pki {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::PkiWorld;
using test::SiteHarness;
using Names = std::vector<std::string>;
constexpr auto kUser = StoreLocation::CurrentUser;
constexpr auto kMachine = StoreLocation::LocalMachine;

const PkiWorld& W() { return PkiWorld::Get(); }
X509StorePtr Load(SiteHarness& h, char kind) { return LoadCerts(h.Site(), kind); }
Names NamesOf(SiteHarness& h, char kind) { return test::StoreNames(Load(h, kind).get()); }
bool Holds(const Names& names, const std::string& cn) {
  return std::find(names.begin(), names.end(), cn) != names.end();
}
std::string Notice(std::size_t slot) { return InstallNotice(W().table.Slots[slot]); }
std::string FileIn(SiteHarness& h, const std::string& store, StoreLocation where, const std::string& name) {
  const std::string folder = StoreFolder(h.settings, store, where);
  fs::create_directories(folder);
  return folder + "/" + name;
}

// An authority under the server root of exactly `size` DER bytes, so that a file replaced by it
// keeps its size (the signature's length varies by a byte or two).
test::CertPtr CertOfSize(const std::string& cn, std::size_t size) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    test::Authority a = test::MakeSubCa(cn, W().serverRoot);
    if (test::ToDer(a.cert.get()).size() == size) return std::move(a.cert);
  }
  return nullptr;
}

// Where a certificate can come and go between two ballots: a file in a user's or the machine's
// folder, or an entry of the system bundle (which always holds one other certificate).
struct Place {
  const char* name;
  std::function<void(SiteHarness&, X509*)> put;
  std::function<void(SiteHarness&, X509*)> take;
};

const std::vector<Place>& Places() {
  static const std::vector<Place> places = {
      {"user Root folder",
       [](SiteHarness& h, X509* c) { test::WriteFile(FileIn(h, "Root", kUser, "added.der"), test::ToDer(c)); },
       [](SiteHarness& h, X509*) { fs::remove(FileIn(h, "Root", kUser, "added.der")); }},
      {"machine CA folder",
       [](SiteHarness& h, X509* c) { test::WriteFile(FileIn(h, "CA", kMachine, "added.der"), test::ToDer(c)); },
       [](SiteHarness& h, X509*) { fs::remove(FileIn(h, "CA", kMachine, "added.der")); }},
      {"system bundle",
       [](SiteHarness& h, X509* c) {
         test::WriteFile(h.settings.SystemTrustBundle, test::ToPem(W().melsa.cert.get()) + test::ToPem(c));
       },
       [](SiteHarness& h, X509*) { test::WriteFile(h.settings.SystemTrustBundle, test::ToPem(W().melsa.cert.get())); }},
  };
  return places;
}

// ---- changes between ballots ----

TEST(TrustCache, CertificateAddedOrRemovedBetweenBallotsIsSeenByTheNext) {
  for (const Place& place : Places()) {
    SCOPED_TRACE(place.name);
    SiteHarness h;
    h.settings.IssuerHashes.clear();  // every store certificate is trusted, no embedded one
    X509* cert = W().serverSub.cert.get();
    test::WriteFile(h.settings.SystemTrustBundle, test::ToPem(W().melsa.cert.get()));
    for (int round = 0; round < 2; ++round) {
      // Each change settles before the ballot, so that only a real comparison can see it.
      ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
      EXPECT_FALSE(Holds(NamesOf(h, kKindServer), "Test Server CA"));
      place.put(h, cert);
      ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
      EXPECT_TRUE(Holds(NamesOf(h, kKindServer), "Test Server CA"));
      EXPECT_TRUE(Holds(NamesOf(h, kKindUser), "Test Server CA"));
      place.take(h, cert);
    }
    ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
    EXPECT_EQ(NamesOf(h, kKindServer), Names{"Melsa CA G2"});
  }
}

TEST(TrustCache, FileReplacedUnderTheSameNameIsSeenByTheNext) {
  const Bytes first = test::ToDer(W().serverSub.cert.get());
  test::CertPtr second = CertOfSize("Replacement CA", first.size());
  ASSERT_NE(second, nullptr);
  struct Way {
    const char* name;
    std::function<void(const std::string& path, const Bytes& der)> replace;
  };
  const std::vector<Way> ways = {
      {"rewritten in place", [](const std::string& path, const Bytes& der) { test::WriteFile(path, der); }},
      {"renamed over it",
       [](const std::string& path, const Bytes& der) {
         test::WriteFile(path + ".new", der);
         fs::rename(path + ".new", path);
       }},
      {"rewritten in place, modification time kept",
       [](const std::string& path, const Bytes& der) {
         struct stat st {};
         stat(path.c_str(), &st);
         test::WriteFile(path, der);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    SiteHarness h;
    h.settings.IssuerHashes.clear();
    const std::string path = FileIn(h, "CA", kUser, "intermediate.der");
    test::WriteFile(path, first);
    ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
    EXPECT_EQ(NamesOf(h, kKindServer), Names{"Test Server CA"});

    way.replace(path, test::ToDer(second.get()));
    ASSERT_EQ(fs::file_size(path), first.size());
    ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
    EXPECT_EQ(NamesOf(h, kKindServer), Names{"Replacement CA"});
  }

  // The bundle likewise, rewritten in place at the same size.
  SiteHarness h;
  h.settings.IssuerHashes.clear();
  test::WriteFile(h.settings.SystemTrustBundle, test::ToPem(W().serverSub.cert.get()));
  ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
  EXPECT_EQ(NamesOf(h, kKindServer), Names{"Test Server CA"});
  test::WriteFile(h.settings.SystemTrustBundle, test::ToPem(second.get()));
  ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
  EXPECT_EQ(NamesOf(h, kKindServer), Names{"Replacement CA"});
}

// ---- what is kept ----

TEST(TrustCache, UnchangedSourcesAreNeitherReadNorBuiltAgain) {
  SiteHarness h;
  h.AddAllAuthorities(kUser);
  h.Add("Root", kMachine, W().serverRoot.cert.get());
  test::WriteFile(h.settings.SystemTrustBundle, test::ToPem(W().melsa.cert.get()));
  ASSERT_TRUE(test::SettleFiles(h.dir.Path()));

  X509StorePtr user = Load(h, kKindUser);
  const std::size_t read = h.trust.Files().FilesRead();
  EXPECT_GT(read, 0u);
  EXPECT_EQ(h.trust.StoresBuilt(), 1u);
  X509StorePtr server = Load(h, kKindServer);
  EXPECT_EQ(h.trust.StoresBuilt(), 2u);
  for (int ballot = 0; ballot < 3; ++ballot) {
    X509StorePtr u = Load(h, kKindUser);
    X509StorePtr s = Load(h, kKindServer);
    EXPECT_EQ(u.get(), user.get());
    EXPECT_EQ(s.get(), server.get());
  }
  EXPECT_EQ(h.trust.Files().FilesRead(), read);
  EXPECT_EQ(h.trust.StoresBuilt(), 2u);
  EXPECT_TRUE(h.notice.texts.empty());

  // One new file: that file is read, each kind built once more; the references handed out
  // before stay usable.
  h.Add("CA", kUser, W().serverSub.cert.get());
  ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
  X509StorePtr newer = Load(h, kKindUser);
  Load(h, kKindServer);
  EXPECT_EQ(h.trust.Files().FilesRead(), read + 1);
  EXPECT_EQ(h.trust.StoresBuilt(), 4u);
  EXPECT_NE(newer.get(), user.get());
  EXPECT_EQ(test::StoreNames(user.get()), (Names{"Test Signing CA", "Test User Root", "Test eID CA"}));
  server.reset();
  Load(h, kKindServer);
  EXPECT_EQ(h.trust.StoresBuilt(), 4u);
}

TEST(TrustCache, AHitGivesTheFlagsOfTheBuild) {
  SiteHarness h;
  h.Add("Root", kUser, W().SlotCert(kSiTrustRoot));
  ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
  h.settings.MachineStoreDir = "/proc/self/kovrax-no-such-folder";  // nothing gets installed
  Load(h, kKindUser);
  const std::array<bool, 5> built = h.flags;
  EXPECT_EQ(built, (std::array<bool, 5>{false, false, true, false, true}));
  h.flags.fill(true);
  Load(h, kKindUser);
  EXPECT_EQ(h.trust.StoresBuilt(), 1u);
  EXPECT_EQ(h.flags, built);
}

// ---- what the voter sees ----

// Installation into the machine's stores fails while the process may write no file: the notices
// come on every ballot, built or not, and every ballot tries the installation again.
TEST(TrustCache, EmbeddedAuthoritiesAreNoticedAndInstalledOnEveryBallotThatUsesThem) {
  SiteHarness h;
  const std::vector<std::string> both = {Notice(kIsrgRootX1), Notice(kMelsaCaG2)};
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit zero = old;
  zero.rlim_cur = 0;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &zero);
  const Names first = NamesOf(h, kKindServer);
  const Names second = NamesOf(h, kKindServer);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(first, (Names{"Melsa CA G2", "Test Server Root"}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(h.trust.StoresBuilt(), 1u);
  EXPECT_EQ(h.notice.texts, (std::vector<std::string>{both[0], both[1], both[0], both[1]}));
  EXPECT_TRUE(h.Contents("Root", kMachine).empty());

  // Writable again: the next ballot, still on the same store, installs them.
  h.notice.texts.clear();
  EXPECT_EQ(NamesOf(h, kKindServer), first);
  EXPECT_EQ(h.notice.texts, both);
  EXPECT_EQ(h.Contents("Root", kMachine).size(), 2u);
  EXPECT_EQ(h.trust.StoresBuilt(), 1u);

  // Installed: built again from the machine's store, silently.
  h.notice.texts.clear();
  EXPECT_EQ(NamesOf(h, kKindServer), first);
  EXPECT_TRUE(h.notice.texts.empty());
  EXPECT_EQ(h.trust.StoresBuilt(), 2u);
}

TEST(TrustCache, HeadlessNoticesComeOnEveryBallot) {
  SiteHarness h;
  h.services.Notice = nullptr;
  h.settings.MachineStoreDir = "/proc/self/kovrax-no-such-folder";
  Load(h, kKindServer);
  Load(h, kKindServer);
  const std::string isrg = "B: " + Notice(kIsrgRootX1), melsa = "B: " + Notice(kMelsaCaG2);
  EXPECT_EQ(h.log, (std::vector<std::string>{isrg, melsa, isrg, melsa}));
  EXPECT_EQ(h.trust.StoresBuilt(), 1u);
}

// ---- the request's "CA" parameter ----

TEST(TrustCache, ChangedCaParameterGivesAnotherStore) {
  SiteHarness h;
  h.AddAllAuthorities(kUser);
  ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
  const Names all = {"Test Signing CA", "Test User Root", "Test eID CA"};
  struct Case {
    std::string ca;
    Names expected;
    bool samePermitted;  // as the case before: the same store object
  };
  const std::vector<Case> cases = {
      {"", all, false},
      {"s" + W().Prefix(kMelsaCaG2), all, true},  // names no user issuer
      {W().Prefix(kSiTrustEidPodpis), {"Test eID CA"}, false},
      {"u" + W().Prefix(kSiTrustEidPodpis), {"Test eID CA"}, true},
      {"u" + W().Prefix(kSiTrustRoot), {"Test User Root"}, false},
      {"", all, false},
  };
  X509StorePtr last;
  for (const Case& c : cases) {
    SCOPED_TRACE("CA=" + c.ca);
    h.params["CA"] = c.ca;
    X509StorePtr store = Load(h, kKindUser);
    EXPECT_EQ(test::StoreNames(store.get()), c.expected);
    if (last) {
      EXPECT_EQ(store.get() == last.get(), c.samePermitted);
    }
    last = std::move(store);
  }
  EXPECT_TRUE(h.notice.texts.empty());
}

// ---- failures ----

int Raised(const std::function<void()>& f, int* line = nullptr) {
  try {
    f();
  } catch (const KovraException& e) {
    if (line) *line = e.Line;
    for (int n : {MsgRootStoreAccess, MsgNoIssuerAllowed})
      if (e.Message() == LoadStr(n)) return n;
    return -1;
  }
  return 0;
}

TEST(TrustCache, FailuresAfterAHitAreRaisedWhereABuildRaisesThem) {
  struct Case {
    const char* name;
    std::function<void(SiteHarness&)> spoil;
    int message;
  };
  const std::vector<Case> cases = {
      {"user store no longer a folder",
       [](SiteHarness& h) {
         fs::remove_all(h.dir / "user");
         test::WriteFile(h.dir / "user", std::string("x"));
       },
       MsgRootStoreAccess},
      {"CA parameter permits no issuer", [](SiteHarness& h) { h.params["CA"] = "0123456789"; }, MsgNoIssuerAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where a fresh build raises.
    SiteHarness fresh;
    c.spoil(fresh);
    int freshLine = 0;
    ASSERT_EQ(Raised([&] { Load(fresh, kKindUser); }, &freshLine), c.message);

    SiteHarness h;
    h.AddAllAuthorities(kUser);
    Load(h, kKindUser);
    c.spoil(h);
    int line = 0;
    EXPECT_EQ(Raised([&] { Load(h, kKindUser); }, &line), c.message);
    EXPECT_EQ(line, freshLine);
  }
}

// ---- the store is shared: nothing a check does may stay in it ----

TEST(TrustCache, PeerChainOfAVerificationDoesNotStayInTheKeptStore) {
  SiteHarness h;
  CheckRoots(h.Site());
  ASSERT_TRUE(test::SettleFiles(h.dir.Path()));
  const Names before = NamesOf(h, kKindServer);

  // A server that sends a self-signed authority of its own along with its certificate.
  test::Authority rogue = test::MakeRootCa("Rogue Root");
  test::CertSpec spec = test::ServerSpec("localhost");
  test::CertPtr leaf = test::IssueCert(spec, W().leafKey.get(), rogue);
  SslCtxPtr sctx(SSL_CTX_new(TLS_server_method())), cctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_use_certificate(sctx.get(), leaf.get());
  SSL_CTX_use_PrivateKey(sctx.get(), W().leafKey.get());
  X509_up_ref(rogue.cert.get());
  SSL_CTX_add_extra_chain_cert(sctx.get(), rogue.cert.get());
  SslPtr server(SSL_new(sctx.get())), client(SSL_new(cctx.get()));
  BIO* a = nullptr;
  BIO* b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(server.get(), a, a);
  SSL_set_bio(client.get(), b, b);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  for (int i = 0; i < 100 && !(SSL_is_init_finished(client.get()) && SSL_is_init_finished(server.get())); ++i) {
    SSL_do_handshake(client.get());
    SSL_do_handshake(server.get());
  }
  ASSERT_TRUE(SSL_is_init_finished(client.get()));
  X509Ptr peer(SSL_get1_peer_certificate(client.get()));

  h.Site().Ssl = client.get();
  EXPECT_FALSE(VerifyCert(h.Site(), peer.get(), kKindServer));
  EXPECT_FALSE(VerifyCert(h.Site(), peer.get(), kKindServer));
  h.Site().Ssl = nullptr;
  EXPECT_EQ(NamesOf(h, kKindServer), before);
  EXPECT_EQ(h.trust.StoresBuilt(), 1u);
}

}  // namespace
}  // namespace kovrax::pki
