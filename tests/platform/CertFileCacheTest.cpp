// Store folders and the system bundle read through the file cache: each file read once per
// change, every change seen by the next call, and what is derived from a certificate kept with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/Text.h"
#include "platform/certstore/CertStore.h"
#include "platform/SettledFiles.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

Bytes MakeCert(const std::string& cn) {
  auto key = test::MakeEcKey();
  test::CertSpec spec;
  spec.cn = cn;
  return test::ToDer(test::IssueCert(spec, key.get()).get());
}

std::vector<Bytes> Ders(const std::vector<CertContextPtr>& certs) {
  std::vector<Bytes> out;
  for (const auto& c : certs) out.push_back(c->Der);
  return out;
}

std::string Pem(const Bytes& der) { return test::ToPem(test::FromDer(der).get()); }

TEST(CertFileCache, ListingReadsOnlyWhatChangedAndSeesEveryChange) {
  test::TempDir dir;
  const std::string folder = dir / "CA", bundle = dir / "bundle.pem";
  const Bytes a = MakeCert("A"), b = MakeCert("B"), c = MakeCert("C"), d = MakeCert("D");
  const Bytes x = MakeCert("X"), y = MakeCert("Y");
  test::WriteFile(folder + "/1.der", a);
  test::WriteFile(folder + "/2.der", b);
  test::WriteFile(folder + "/3.der", c);
  test::WriteFile(bundle, Pem(x) + Pem(y));
  ASSERT_TRUE(test::SettleFiles(dir.Path()));

  CertFileCache cache;
  const auto first = cache.Listing(folder, bundle);
  EXPECT_EQ(Ders(first), (std::vector<Bytes>{x, y, a, b, c}));
  EXPECT_EQ(cache.FilesRead(), 4u);                 // three files and the bundle
  EXPECT_EQ(cache.Listing(folder, bundle), first);  // the very same contexts
  EXPECT_EQ(cache.FilesRead(), 4u);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<Bytes> listed;
    std::size_t reads;  // files read for it
  };
  const std::vector<Step> steps = {
      {"file added", [&] { test::WriteFile(folder + "/0.der", d); }, {x, y, d, a, b, c}, 1},
      {"file removed", [&] { fs::remove(folder + "/2.der"); }, {x, y, d, a, c}, 0},
      {"file replaced", [&] { test::WriteFile(folder + "/3.der", b); }, {x, y, d, a, b}, 1},
      {"bundle rewritten", [&] { test::WriteFile(bundle, Pem(y)); }, {y, d, a, b}, 1},
      {"bundle removed", [&] { fs::remove(bundle); }, {d, a, b}, 0},
      {"bundle back, holding a file's certificate", [&] { test::WriteFile(bundle, Pem(a)); }, {a, d, b}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = cache.Listing(folder, bundle);
    const std::size_t reads = cache.FilesRead();
    step.change();
    ASSERT_TRUE(test::SettleFiles(dir.Path()));
    const auto after = cache.Listing(folder, bundle);
    EXPECT_EQ(Ders(after), step.listed);
    EXPECT_EQ(cache.FilesRead(), reads + step.reads);
    // Only what was read is new; the rest are the very objects listed before.
    std::size_t fresh = 0;
    for (const auto& ctx : after) fresh += std::find(before.begin(), before.end(), ctx) == before.end();
    EXPECT_EQ(fresh, step.reads);
  }
}

// No waiting here: a rewrite right after a read may fall into the same tick of the file clock,
// and must be seen all the same.
TEST(CertFileCache, RewriteRightAfterAReadIsSeen) {
  test::TempDir dir;
  const Bytes first = MakeCert("First");
  Bytes second;
  for (int attempt = 0; attempt < 200 && second.size() != first.size(); ++attempt) second = MakeCert("Other");
  ASSERT_EQ(second.size(), first.size());
  const std::string path = dir / "CA/cert.der";
  CertFileCache cache;
  for (int round = 0; round < 20; ++round) {
    const Bytes& now = round % 2 == 0 ? first : second;
    const Bytes& next = round % 2 == 0 ? second : first;
    struct stat st {};
    test::WriteFile(path, now);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(Ders(cache.Listing(dir / "CA", "")), std::vector<Bytes>{now});
    test::WriteFile(path, next);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    ASSERT_EQ(Ders(cache.Listing(dir / "CA", "")), std::vector<Bytes>{next}) << "round " << round;
  }
}

TEST(CertFileCache, UserAndMachineRootReadTheBundleOnce) {
  test::TempDir dir;
  TSettings settings = TSettings::Defaults();
  settings.UserStoreDir = dir / "user";
  settings.MachineStoreDir = dir / "machine";
  settings.SystemTrustBundle = dir / "bundle.pem";
  const Bytes inBundle = MakeCert("Bundle"), machine = MakeCert("Machine"), user = MakeCert("User");
  test::WriteFile(settings.SystemTrustBundle, Pem(inBundle));
  test::WriteFile(dir / "machine/ROOT/m.der", machine);
  test::WriteFile(dir / "user/ROOT/u.der", user);
  ASSERT_TRUE(test::SettleFiles(dir.Path()));

  CertFileCache cache;
  for (int ballot = 0; ballot < 3; ++ballot) {
    auto machineRoot = OpenSystemStore(settings, nullptr, "ROOT", StoreLocation::LocalMachine, &cache);
    auto userRoot = OpenSystemStore(settings, nullptr, "Root", StoreLocation::CurrentUser, &cache);
    ASSERT_NE(machineRoot, nullptr);
    ASSERT_NE(userRoot, nullptr);
    EXPECT_EQ(Ders(machineRoot->Enumerate()), (std::vector<Bytes>{inBundle, machine}));
    EXPECT_EQ(Ders(userRoot->Enumerate()), (std::vector<Bytes>{user, inBundle, machine}));
  }
  EXPECT_EQ(cache.FilesRead(), 3u);
}

TEST(CertFileCache, FoldersOverOneBundleEachSeeItsChange) {
  test::TempDir dir;
  const std::string bundle = dir / "bundle.pem";
  const Bytes x = MakeCert("X"), y = MakeCert("Y");
  test::WriteFile(bundle, Pem(x));
  ASSERT_TRUE(test::SettleFiles(dir.Path()));
  CertFileCache cache;
  for (const char* folder : {"one", "two"}) EXPECT_EQ(Ders(cache.Listing(dir / folder, bundle)), std::vector<Bytes>{x});
  test::WriteFile(bundle, Pem(y));
  ASSERT_TRUE(test::SettleFiles(dir.Path()));
  for (const char* folder : {"one", "two"}) EXPECT_EQ(Ders(cache.Listing(dir / folder, bundle)), std::vector<Bytes>{y});
  EXPECT_EQ(cache.FilesRead(), 2u);
}

TEST(CertFileCache, ForeignFilesArePassedOverOnceAndNeverBlock) {
  test::TempDir dir;
  const std::string folder = dir / "ROOT";
  const Bytes good = MakeCert("Good");
  Bytes trailing = good;
  trailing.push_back(0);
  test::WriteFile(folder + "/good.der", good);
  test::WriteFile(folder + "/readme.txt", std::string("not a certificate"));
  test::WriteFile(folder + "/trailing.der", trailing);
  test::WriteFile(folder + "/empty.der", std::string());
  fs::create_directories(folder + "/sub.der");
  ASSERT_EQ(mkfifo((folder + "/pipe.der").c_str(), 0644), 0);  // opening it to read would wait for a writer
  ASSERT_TRUE(test::SettleFiles(dir.Path()));

  CertFileCache cache;
  EXPECT_EQ(Ders(cache.Listing(folder, "")), std::vector<Bytes>{good});
  const std::size_t reads = cache.FilesRead();
  EXPECT_EQ(reads, 4u);  // the regular files only
  EXPECT_EQ(Ders(cache.Listing(folder, "")), std::vector<Bytes>{good});
  EXPECT_EQ(cache.FilesRead(), reads);
}

TEST(CertFileCache, MissingFolderAndBundleListNothing) {
  test::TempDir dir;
  CertFileCache cache;
  EXPECT_TRUE(cache.Listing(dir / "none", dir / "none.pem").empty());
  EXPECT_TRUE(cache.Listing(dir / "none", "").empty());
  EXPECT_EQ(cache.FilesRead(), 0u);
  // Then it comes.
  const Bytes der = MakeCert("Late");
  test::WriteFile(dir / "none/late.der", der);
  EXPECT_EQ(Ders(cache.Listing(dir / "none", "")), std::vector<Bytes>{der});
}

TEST(CertContext, KeepsWhatIsDerivedFromItsBytes) {
  test::Authority ca = test::MakeRootCa("Derived CA", "Derived Org");
  auto key = test::MakeEcKey();
  test::CertSpec spec;
  spec.cn = "Derived Leaf";
  const Bytes der = test::ToDer(test::IssueCert(spec, key.get(), ca.cert.get(), ca.key.get()).get());
  Bytes trailing = der;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    bool parses;
  };
  for (const Case& c : {Case{"certificate", der, true}, Case{"trailing byte", trailing, false},
                        Case{"no certificate", Bytes{0x30, 0x00}, false}}) {
    SCOPED_TRACE(c.name);
    CertContext ctx{c.bytes, {}, {}, {}};
    X509* parsed = ParsedX509(ctx);
    EXPECT_EQ(parsed != nullptr, c.parses);
    EXPECT_EQ(ParsedX509(ctx), parsed);  // once
    EXPECT_EQ(CertSha1(ctx), Sha1Thumbprint(c.bytes));
    EXPECT_EQ(&CertSha1(ctx), &CertSha1(ctx));
    EXPECT_EQ(SimpleDisplayName(ctx, false), SimpleDisplayName(c.bytes, false));
    EXPECT_EQ(SimpleDisplayName(ctx, true), c.parses ? "Derived CA" : "");

    // A copy may be given other bytes before it is used: it derives its own.
    CertContext copy = ctx;
    copy.Der = der;
    ASSERT_NE(ParsedX509(copy), nullptr);
    EXPECT_NE(ParsedX509(copy), parsed);
    EXPECT_EQ(SimpleDisplayName(copy, false), "Derived Leaf");
  }
}

// The chooser's side and the worker may meet at a context's first use: one parse for both.
TEST(CertContext, FirstUseFromSeveralThreadsParsesOnce) {
  auto key = test::MakeEcKey();
  test::CertSpec spec;
  spec.cn = "Shared";
  const auto ctx =
      std::make_shared<const CertContext>(CertContext{test::ToDer(test::IssueCert(spec, key.get()).get()), {}, {}, {}});
  std::vector<X509*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      seen[t] = ParsedX509(*ctx);
      CertSha1(*ctx);
    });
  for (auto& th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), static_cast<long>(seen.size()));
}

}  // namespace
}  // namespace kovrax
