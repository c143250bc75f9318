// Libraries opened on first need: the error when one is missing, one table for all threads, and a
// process that has not needed libcurl or GIO mapping neither.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/CurlLibrary.h"
#include "platform/Download.h"
#include "platform/proxy/GioLibrary.h"
#include "platform/LazyLibrary.h"
#include "platform/proxy/ProxySettings.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

// A table holding one libc function. Bind reports whether the binder found every entry it names.
struct PresentApi {
  decltype(&::strlen) length;
  bool Bind(LibraryBinder& bind) { return bind(length, "strlen"); }
};

// The first entry binds, but the second names a symbol libc does not export, so Bind fails and the
// whole table is refused.
struct AbsentEntryApi {
  decltype(&::strlen) length;
  void (*missing)();
  bool Bind(LibraryBinder& bind) { return bind(length, "strlen") && bind(missing, "kovrax_no_such_entry_point"); }
};

TEST(LazyLibrary, MissingLibraryOrEntryPoint_GivesNoTableAndSaysWhy) {
  LazyLibrary<PresentApi> present("libc.so.6", "for the test");
  LazyLibrary<PresentApi> absentLibrary("libkovrax-no-such-library.so.0", "for the test");
  LazyLibrary<AbsentEntryApi> absentEntry("libc.so.6", "for the test");

  // After a successful bind Error is empty. The failure messages give the library name, the
  // purpose text passed in, and the loader's reason or the missing entry point.
  ASSERT_TRUE(present.Get());
  EXPECT_EQ(present.Get()->length("four"), 4u);
  EXPECT_EQ(present.Error(), "");

  EXPECT_EQ(absentLibrary.Get(), nullptr);
  EXPECT_EQ(absentLibrary.Error(),
            "libkovrax-no-such-library.so.0 is needed for the test and cannot be used: "
            "libkovrax-no-such-library.so.0: cannot open shared object file: No such file or directory");

  EXPECT_EQ(absentEntry.Get(), nullptr);
  EXPECT_EQ(
      absentEntry.Error(),
      "libc.so.6 is needed for the test and cannot be used: libc.so.6 has no entry point kovrax_no_such_entry_point");
  EXPECT_EQ(absentEntry.Get(), nullptr);  // the answer stays
}

// Eight threads call Get at the same time, and each must receive the same table pointer. This
// shows the library is opened and bound once, not once per caller.
TEST(LazyLibrary, ThreadsAskingAtOnce_ShareOneTable) {
  LazyLibrary<PresentApi> library("libc.so.6", "for the test");
  std::vector<const PresentApi*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&library, &slot] { slot = library.Get(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(seen[0]);
  for (const PresentApi* api : seen) EXPECT_EQ(api, seen[0]);
}

// Whether a library whose file name begins with prefix is mapped into this process.
bool Mapped(const char* prefix) {
  struct Search {
    const char* prefix;
    bool found;
  } search{prefix, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // dl_iterate_phdr calls this for each loaded object. The main program's name is empty, so
        // the empty-string fallback only guards a null. Only the part after the last slash is
        // compared, which lets "libcurl.so" match versioned file names, and returning 0 keeps the
        // iteration going.
        auto* s = static_cast<Search*>(data);
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        const char* slash = std::strrchr(name, '/');
        const char* base = slash ? slash + 1 : name;
        if (std::strncmp(base, s->prefix, std::strlen(s->prefix)) == 0) s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

// Runs in a process of its own (the death test's), so that no other test has opened anything:
// 0 when GIO and libcurl are mapped only once something needed them, else 1 with the reasons.
int OpenedOnlyWhenNeeded() {
  std::string failures;
  auto expect = [&failures](bool ok, const char* what) {
    if (!ok) failures += std::string(what) + "\n";
  };
  // Holds only in a process where nothing has yet used GIO or libcurl.
  expect(!Mapped("libgio-2.0.so") && !Mapped("libgobject-2.0.so"), "GIO mapped at start");
  expect(!Mapped("libcurl.so") && !Mapped("libgnutls.so") && !Mapped("libldap"),
         "libcurl or its chain mapped at start");

  test::TempDir dir("kovrax-lazy");
  const std::string empty = dir / "empty";
  // Points both XDG data variables at an empty folder and answers nothing else, so no folder holds
  // the proxy schema and ProxyOptionsFromGnome must give up before it opens GIO.
  const EnvLookup noSchema = [&empty](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME" || name == "XDG_DATA_DIRS") return empty;
    return std::nullopt;
  };
  expect(!ProxyOptionsFromGnome(DefaultGio(), noSchema), "GNOME settings without a schema");
  expect(!Mapped("libgio-2.0.so"), "GIO opened although no schema folder holds the proxy schema");

  const std::string schemas = dir / "schemas";
  // Copies the two system schema sources and compiles them, so GSettings finds the proxy schema.
  // The memory backend keeps every setting at its default, which gives mode none and no options.
  for (const char* file : {"org.gnome.system.proxy.gschema.xml", "org.gnome.desktop.enums.xml"}) {
    test::WriteFile(schemas + "/" + file, test::ReadFile(std::string("/usr/share/glib-2.0/schemas/") + file));
  }
  expect(test::RunCommand("glib-compile-schemas '" + schemas + "'") == 0, "glib-compile-schemas failed");
  setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  expect(!ProxyOptionsFromGnome(), "GNOME settings in mode none");
  expect(Mapped("libgio-2.0.so"), "GIO not opened for an installed proxy schema");
  expect(!Mapped("libcurl.so"), "libcurl opened before a download");

  // Fetching a file URL through DownloadText is the first use of libcurl in this process, so only
  // after it may libcurl be mapped.
  test::WriteFile(dir / "p.pac", "function FindProxyForURL(u, h) { return 'DIRECT'; }");
  std::string script;
  expect(DownloadText("file://" + (dir / "p.pac"), script) && script.find("DIRECT") != std::string::npos,
         "file download failed");
  expect(Mapped("libcurl.so"), "libcurl not opened by a download");

  std::fputs(failures.c_str(), stderr);
  return failures.empty() ? 0 : 1;
}

TEST(LazyLibrary, CurlAndGio_AreMappedOnlyOnceNeeded) {
  // The threadsafe style re-executes the test binary for the child, so the child starts without
  // the libraries that earlier tests in the parent mapped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(OpenedOnlyWhenNeeded()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kovrax
