// Signing through the platform key methods against a direct C_Sign on the same SoftHSM2 key.
// The methods are reached through OpenSSL's legacy RSA and ECDSA calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "base/SslOwners.h"
#include "base/Text.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/PlatformKeys.h"
#include "support/SoftHsmToken.h"

using namespace kovrax;
using Clock = std::chrono::steady_clock;

namespace {

// The same PIN is used to create the token, to answer FixedPin, and for C_Login, whose length of 4
// is this string's length.
constexpr const char* kPin = "1234";

// Answers every PIN request with kPin, so the platform keys log in without any prompt.
class FixedPin : public IPinPrompt {
 public:
  std::optional<std::string> AskPinFor(const PinRequest&) override { return std::string(kPin); }
};

// A session of the bench's own on the token, logged in, with the private key of a CKA_ID.
struct Direct {
  // The function list, session and key handle are filled by Open and used by every Sign call.
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_MECHANISM_TYPE mechanism = 0;
  // 512 bytes holds both an RSA-2048 signature of 256 bytes and a P-256 signature.
  std::vector<unsigned char> sig = std::vector<unsigned char>(512);

  // RTLD_NOLOAD returns a handle only when the module is already loaded in the process. That is
  // why main calls Open after KeyStorage::Load has loaded the same path.
  bool Open(const std::string& label, unsigned char id, CK_MECHANISM_TYPE mech) {
    void* h = dlopen(test::SoftHsmToken::ModulePath(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    if (!get || get(&f) != CKR_OK) return false;
    mechanism = mech;
    CK_SLOT_ID slots[8];
    // n goes in as the array's capacity and comes back as the number of slots that hold a token.
    CK_ULONG n = 8;
    f->C_GetSlotList(CK_TRUE, slots, &n);
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO ti;
      f->C_GetTokenInfo(slots[i], &ti);
      // PKCS#11 pads token labels with spaces to a fixed width, so only the label's own length is
      // compared.
      std::string l(reinterpret_cast<char*>(ti.label), sizeof ti.label);
      if (l.compare(0, label.size(), label) != 0) continue;
      f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
      CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 4);
      // Login state belongs to the token, not to the session, so a login made earlier by the
      // platform keys shows up here as CKR_USER_ALREADY_LOGGED_IN.
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return false;
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      // The template selects a private key whose CKA_ID is the single byte id.
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
      f->C_FindObjectsInit(session, tmpl, 2);
      CK_ULONG found = 0;
      f->C_FindObjects(session, &key, 1, &found);
      f->C_FindObjectsFinal(session);
      // Only the first slot with a matching label is tried. Open succeeds only when exactly one
      // key matched.
      return found == 1;
    }
    return false;
  }
  // A single-part C_Sign ends the operation, so each call needs its own C_SignInit. len is reset
  // to the buffer size each time because C_Sign overwrites it.
  bool Sign(const std::vector<unsigned char>& in) {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_ULONG len = sig.size();
    return f->C_SignInit(session, &mech, key) == CKR_OK &&
           f->C_Sign(session, const_cast<unsigned char*>(in.data()), in.size(), sig.data(), &len) == CKR_OK;
  }
  ~Direct() {
    if (session != CK_INVALID_HANDLE) f->C_CloseSession(session);
  }
};

// The method objects as OpenSSL's RSA and ECDSA layers call them.
bool SignThroughMethods(EVP_PKEY* key, const std::vector<unsigned char>& digest) {
  // The signature is thrown away; only success counts.
  unsigned char sig[512];
  // RSA_sign gets the bare digest and NID_sha256, and the RSA layer builds the encoding before it
  // calls the key's method.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    unsigned int len = 0;
    return RSA_sign(NID_sha256, digest.data(), static_cast<unsigned>(digest.size()), sig, &len,
                    const_cast<RSA*>(EVP_PKEY_get0_RSA(key))) == 1;
  }
  // ECDSA_do_sign returns null on failure, so the pointer value alone decides the result after the
  // signature is freed.
  ECDSA_SIG* s =
      ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key)));
  ECDSA_SIG_free(s);
  return s != nullptr;
}

// The whole EVP path a CMS signature takes (context, legacy dispatch, DER of the signature).
bool SignThroughEvp(EVP_PKEY* key, const std::vector<unsigned char>& digest) {
  // A new context per call, so its creation is part of each timing.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  unsigned char sig[512];
  size_t len = sizeof sig;
  return ctx && EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_sign(ctx.get(), sig, &len, digest.data(), digest.size()) == 1;
}

// Sorts in place and takes the upper middle element: 300 values give index 150. The vector must
// not be empty, and the minimum of 10 rounds ensures it is not.
double MedianMicros(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates the two ways so that both see the same machine load.
void Compare(const char* name, int rounds, const std::function<bool()>& wrapped, const std::function<bool()>& direct) {
  std::vector<double> w, d;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      // The order flips each round: in round 0 the methods run first, in round 1 the direct call
      // does.
      bool viaMethods = (i + k) % 2 == 0;
      auto t0 = Clock::now();
      bool ok = viaMethods ? wrapped() : direct();
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      // One failed signature ends the whole bench.
      if (!ok) {
        std::fprintf(stderr, "%s: %s signature failed\n", name, viaMethods ? "method" : "direct");
        std::exit(1);
      }
      (viaMethods ? w : d).push_back(us);
    }
  }
  // Overhead is relative to the direct figure: for example, 1050 µs against 1000 µs prints +5.00
  // %.
  double mw = MedianMicros(w), md = MedianMicros(d);
  std::printf("%-10s  through the methods %9.1f us   direct C_Sign %9.1f us   overhead %+6.2f %%\n", name, mw, md,
              100.0 * (mw - md) / md);
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds below 10, or an argument ParseDecimal rejects, become 10; without an argument the bench
  // uses 300.
  const int rounds =
      argc > 1 ? static_cast<int>(std::max(10ull, text::ParseDecimal(argv[1], 1000000).value_or(0))) : 300;
  auto rsaKey = test::MakeRsaKey(2048);
  auto ecKey = test::MakeEcKey();
  test::CertSpec spec;
  spec.cn = "Bench RSA";
  auto rsaCert = test::IssueCert(spec, rsaKey.get());
  spec.cn = "Bench EC";
  auto ecCert = test::IssueCert(spec, ecKey.get());
  test::SoftHsmToken token("Bench", kPin,
                           {test::MakeTokenObject("01", rsaKey.get(), rsaCert.get()),
                            test::MakeTokenObject("02", ecKey.get(), ecCert.get())});

  // The methods are registered before any signer key is built, and released only after the keys
  // are freed.
  RegisterPlatformMethods();
  std::string error;
  auto keys = KeyStorage::Load(test::SoftHsmToken::ModulePath(), &error);
  if (!keys) {
    std::fprintf(stderr, "KeyStorage::Load: %s\n", error.c_str());
    return 1;
  }
  FixedPin pin;
  EvpPkeyPtr rsaKeyOnToken, ecKeyOnToken;
  // A certificate whose DER equals the RSA certificate supplies the RSA signer; any other one goes
  // to the EC slot.
  for (const auto& c : keys->PersonalCertificates()) {
    EvpPkeyPtr k(test::MakePlatformSignerKey(*keys, c, &pin));
    (c->Der == test::ToDer(rsaCert.get()) ? rsaKeyOnToken : ecKeyOnToken) = std::move(k);
  }
  EVP_PKEY* rsaSigner = rsaKeyOnToken.get();
  EVP_PKEY* ecSigner = ecKeyOnToken.get();
  Direct rsaDirect, ecDirect;
  if (!rsaSigner || !ecSigner || !rsaDirect.Open("Bench", 0x01, CKM_RSA_PKCS) ||
      !ecDirect.Open("Bench", 0x02, CKM_ECDSA)) {
    std::fprintf(stderr, "bench set-up failed\n");
    return 1;
  }

  // The direct P-256 path signs these 32 bytes as they are.
  std::vector<unsigned char> digest(32, 0x5c);
  static const unsigned char kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // 19 prefix bytes followed by the 32-byte digest make 51 bytes. CKM_RSA_PKCS signs this whole
  // buffer, while the method path receives only the digest and NID_sha256.
  std::vector<unsigned char> digestInfo(51);
  std::copy(kSha256Prefix, kSha256Prefix + 19, digestInfo.begin());
  std::copy(digest.begin(), digest.end(), digestInfo.begin() + 19);
  // Warm-up: the first signature logs in.
  SignThroughEvp(rsaSigner, digest);
  SignThroughEvp(ecSigner, digest);

  bench::PrintLoad("before");
  std::printf("median of %d signatures each, SoftHSM2 (target: under 5 %% overhead)\n", rounds);
  Compare(
      "RSA-2048", rounds, [&] { return SignThroughMethods(rsaSigner, digest); },
      [&] { return rsaDirect.Sign(digestInfo); });
  Compare(
      "P-256", rounds, [&] { return SignThroughMethods(ecSigner, digest); }, [&] { return ecDirect.Sign(digest); });
  // These rows add the EVP context and the signature's DER encoding to each method-path signature.
  std::printf("with OpenSSL's EVP layer on top (for reference):\n");
  Compare(
      "RSA-2048", rounds, [&] { return SignThroughEvp(rsaSigner, digest); },
      [&] { return rsaDirect.Sign(digestInfo); });
  Compare(
      "P-256", rounds, [&] { return SignThroughEvp(ecSigner, digest); }, [&] { return ecDirect.Sign(digest); });

  // The keys are freed first, while the methods they were built on are still registered.
  rsaKeyOnToken.reset();
  ecKeyOnToken.reset();
  ReleasePlatformMethods();
  bench::PrintLoad("after");
  return 0;
}
