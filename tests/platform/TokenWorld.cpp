/*
 * Builds, once per process, the tokens and certificates that the key tests share, and wraps the
 * tests' PKCS#11 module over them. World() issues an authority and four holder certificates, puts
 * them on the SoftHSM2 tokens "Voter", "Spare" and "Gone", and loads a KeyStorage over SoftHSM2.
 * ShimStorage must call World() before it loads the module so that those tokens exist. It writes
 * its control file, names that file in KOVRAX_SHIM_CONTROL and then loads the module. Calls reads
 * the module's call counters without loading the module itself.
 */
#include "TokenWorld.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace kovrax::test {

TokenWorld& World() {
  // Destroyed at exit: the module is finalised and the token folder removed.
  static std::unique_ptr<TokenWorld> world = [] {
    // The lambda runs at the first call only; if it throws, the static stays unset and the next
    // call builds the world again.
    auto w = std::make_unique<TokenWorld>();
    // An EC authority: one RSA key generation less for every test process.
    w->ca.key = MakeEcKey();
    CertSpec caSpec;
    caSpec.cn = "Token Test CA";
    caSpec.ca = true;
    w->ca.cert = IssueCert(caSpec, w->ca.key.get());
    w->rsaKey = MakeRsaKey(2048);
    w->ecKey = MakeEcKey();
    w->spareKey = MakeEcKey();
    w->goneKey = MakeEcKey();
    CertSpec spec;
    spec.cn = "Janez Novak";
    spec.keyUsage = "digitalSignature,nonRepudiation";
    // The same spec is reused with only the name changed, so all four holder certificates carry
    // digitalSignature and nonRepudiation and are signed by this authority.
    w->rsaCert = IssueCert(spec, w->rsaKey.get(), w->ca.cert.get(), w->ca.key.get());
    spec.cn = "Janez Novak EC";
    w->ecCert = IssueCert(spec, w->ecKey.get(), w->ca.cert.get(), w->ca.key.get());
    spec.cn = "Spare Holder";
    w->spareCert = IssueCert(spec, w->spareKey.get(), w->ca.cert.get(), w->ca.key.get());
    spec.cn = "Gone Holder";
    w->goneCert = IssueCert(spec, w->goneKey.get(), w->ca.cert.get(), w->ca.key.get());
    w->token = std::make_unique<SoftHsmToken>(
        "Voter", TokenWorld::kPin,
        std::vector<TokenObject>{MakeTokenObject("01", w->rsaKey.get(), w->rsaCert.get(), "signing RSA"),
                                 MakeTokenObject("02", w->ecKey.get(), w->ecCert.get(), "signing EC"),
                                 MakeTokenObject("03", nullptr, w->ca.cert.get(), "authority")});
    // "Spare" holds the same RSA key and certificate as "Voter" (id 02 here, 01 there), so that
    // certificate is found on two tokens.
    w->token->AddToken("Spare", TokenWorld::kSparePin,
                       {MakeTokenObject("01", w->spareKey.get(), w->spareCert.get()),
                        MakeTokenObject("02", w->rsaKey.get(), w->rsaCert.get())});
    w->token->AddToken("Gone", TokenWorld::kPin, {MakeTokenObject("01", w->goneKey.get(), w->goneCert.get())});
    std::string error;
    w->keys = KeyStorage::Load(SoftHsmToken::ModulePath(), &error);
    if (!w->keys) throw std::runtime_error("KeyStorage::Load: " + error);
    return w;
  }();
  return *world;
}

// Compares DER bytes over a fresh read of "MY"; on a miss it returns null after failing the test,
// so callers must still check the result.
CertContextPtr TokenWorld::Find(X509* cert) const {
  Bytes der = ToDer(cert);
  for (const auto& c : keys->PersonalCertificates())
    if (c->Der == der) return c;
  ADD_FAILURE() << "certificate not in MY";
  return nullptr;
}

ShimStorage::ShimStorage(const std::string& control) {
  World();  // its tokens first: SoftHSM2 reads its configuration when first initialised
  Control(control);
  // Set after the control file is written and before the module is loaded, replacing any earlier
  // value.
  setenv("KOVRAX_SHIM_CONTROL", path_.c_str(), 1);
  std::string error;
  keys = KeyStorage::Load(KOVRAX_PKCS11_SHIM, &error);
  EXPECT_NE(keys, nullptr) << error;
}

ShimStorage::~ShimStorage() {
  // The storage is released while the variable still names this storage's control file.
  keys.reset();
  unsetenv("KOVRAX_SHIM_CONTROL");
}

CertContextPtr ShimStorage::Find(X509* cert) {
  const Bytes der = ToDer(cert);
  for (const auto& c : keys->PersonalCertificates())
    if (c->Der == der) return c;
  ADD_FAILURE() << "certificate not seen through the module";
  return nullptr;
}

long ShimStorage::Calls(const char* function) {
  // The module stays loaded (RTLD_NODELETE) once a storage has used it.
  void* module = dlopen(KOVRAX_PKCS11_SHIM, RTLD_NOW | RTLD_NOLOAD);
  if (!module) return -1;
  auto count = reinterpret_cast<long (*)(const char*)>(dlsym(module, "kovrax_shim_count"));
  const long n = count ? count(function) : -1;
  dlclose(module);
  return n;
}

}  // namespace kovrax::test
