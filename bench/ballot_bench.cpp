// Time to build one signed ballot (signed content, CMS SignedData, DER) in process, beside the
// command-line tool signing the same content with the same key (process start included).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "submission/SignedBallot.h"
#include "support/ChildProcess.h"
#include "support/TestPki.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kovrax;

// A form-encoded body of about size bytes: many short fields with encoded letters.
std::string MakeForm(size_t size) {
  // Fields are appended until the body reaches size, and the resize then cuts the last field, so
  // the body is exactly size bytes even if an escape is split.
  std::string body;
  for (int i = 0; body.size() < size; ++i) {
    if (!body.empty()) body += '&';
    // The numbers vary from field to field: i=1 gives 919 and i=2 gives 838.
    body += "vprasanje" + std::to_string(i) + "=odgovor+%C5%A1t.+" + std::to_string(i * 7919 % 1000);
  }
  body.resize(size);
  return body;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Median of runs of fn, in seconds.
template <typename Fn>
double Median(int runs, Fn fn) {
  // With 51 runs the median is t[25]; with 11 runs it is t[5], the upper middle for an even count.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(SecondsSince(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Returns false on a nonzero exit status or when RunProgram throws runtime_error.
bool RunOpenssl(const std::vector<std::string>& args) {
  test::ProgramStart start;
  start.argv = args;
  start.stdinNull = false;
  try {
    return test::RunProgram(start) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

int main() {
  test::TempDir dir("kovrax-bench");
  struct KeyKind {
    const char* name;
    test::KeyPtr key;
  };
  // Each key kind gets its own root and voter certificate in the loop below.
  KeyKind kinds[] = {{"RSA-2048", test::MakeRsaKey(2048)}, {"EC P-256", test::MakeEcKey()}};
  const size_t sizes[] = {2 * 1024, 64 * 1024};

  bench::PrintLoad("before");
  std::printf("%-9s %8s %14s %16s %8s\n", "key", "form", "in-process", "openssl cms", "ratio");
  for (KeyKind& kind : kinds) {
    test::Authority root = test::MakeRootCa("Bench Root");
    test::CertSpec spec;
    spec.cn = "Bench Voter";
    test::CertPtr cert = test::IssueCert(spec, kind.key.get(), root.cert.get(), root.key.get());
    // The PEM files are rewritten for each kind, so the tool signs with the same key as the
    // in-process path.
    test::WriteFile(dir / "cert.pem", test::ToPem(cert.get()));
    test::WriteFile(dir / "key.pem", test::KeyToPem(kind.key.get()));

    double times[2] = {0, 0};
    for (size_t s = 0; s < 2; ++s) {
      const std::string form = MakeForm(sizes[s]);
      const std::string server = "https://volitve.example/oddaj";
      size_t derSize = 0;
      auto build = [&] {
        std::string content = submission::BuildSignedContent(form, server, submission::kDefaultProfile);
        submission::SignedBallot b =
            submission::SignContent(content, kind.key.get(), cert.get(), submission::kDefaultProfile);
        derSize = b.der.size();
      };
      // The first build is not timed.
      build();  // warm-up
      const double ours = Median(51, build);

      // The tool signs the same content that the in-process path builds.
      test::WriteFile(dir / "content.txt", submission::BuildSignedContent(form, server, submission::kDefaultProfile));
      const std::vector<std::string> args = {
          "openssl",   "cms",     "-sign",          "-binary",      "-nosmimecap",   "-md", "sha256",
          "-nodetach", "-signer", dir / "cert.pem", "-inkey",       dir / "key.pem", "-in", dir / "content.txt",
          "-outform",  "DER",     "-out",           dir / "cms.der"};
      // One checked run before the timing; a failure ends the benchmark, since its timings would
      // be meaningless.
      if (!RunOpenssl(args)) {
        std::fprintf(stderr, "openssl cms -sign failed\n");
        return 1;
      }
      // The timed runs ignore the result, because the first run already succeeded.
      const double tool = Median(11, [&] { RunOpenssl(args); });
      times[s] = ours;
      std::printf("%-9s %6zuKiB %11.3f ms %13.3f ms %7.1fx   (ballot %zu bytes)\n", kind.name, sizes[s] / 1024,
                  ours * 1e3, tool * 1e3, tool / ours, derSize);
    }
    // Fixed part (the signature) plus a part that grows with the form.
    const double perByte = (times[1] - times[0]) / static_cast<double>(sizes[1] - sizes[0]);
    // Fixed time is the 2 KiB time minus its per-byte share. Example: 1.0 ms at 2 KiB and 1.62 ms
    // at 64 KiB give 0.62 ms / 63488 ≈ 9.77 ns per byte, so fixed ≈ 1.0 − 0.02 = 0.98 ms.
    std::printf("%-9s fixed %.3f ms + %.2f ns per form byte\n", kind.name, (times[0] - perByte * sizes[0]) * 1e3,
                perByte * 1e9);
  }
  // Load is printed again, so a change in load during the run shows next to the figures.
  bench::PrintLoad("after");
  return 0;
}
