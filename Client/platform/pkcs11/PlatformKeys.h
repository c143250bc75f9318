// OpenSSL key objects whose private operations are delegated to a token key: the RSA method
// "MS RSA CAPI" and the ECDSA method "MS ECDSA CAPI".
#pragma once
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "base/SslOwners.h"
#include "platform/CertContext.h"
#include "platform/pkcs11/KeyStorage.h"

namespace kovrax {

constexpr int AT_SIGNATURE = 2;
constexpr int CERT_NCRYPT_KEY_SPEC = -1;  // 0xFFFFFFFF

// The record a signer key carries: the chosen certificate's context and, when OwnsKey, the token
// key. Its end releases the certificate context first, then the token key when OwnsKey.
struct PlatformKeyContext {
  PlatformKeyContext() = default;
  PlatformKeyContext(const PlatformKeyContext&) = delete;
  PlatformKeyContext& operator=(const PlatformKeyContext&) = delete;
  ~PlatformKeyContext();

  CertContextPtr Certificate;
  int KeySpec = 0;
  bool OwnsKey = false;
  TokenKey* AcquiredKey = nullptr;
  TokenKey* KeyHandle = nullptr;
};

// Creates the two method objects (copies of OpenSSL's defaults: RSA with private-encrypt, EC with
// sign_sig replaced; an EC_KEY_METHOD carries no name); raises
// KovraException 1008 when they cannot be made. Calling it again is harmless. Loading the key
// storage module (KeyStorage::Load) is the caller's step before it.
void RegisterPlatformMethods();
// Frees those that were made (at shutdown, after every signer key is gone); harmless when none was.
void ReleasePlatformMethods();
const RSA_METHOD* RsaPlatformMethod();
const EC_KEY_METHOD* EcdsaPlatformMethod();

// The signer key of a certificate: its public key, private operations through the platform
// methods (RegisterPlatformMethods first), and the record attached at an ex-data index of its
// own, so that EVP_PKEY_free of the last reference releases the record with everything it owns.
// OpenSSL takes such keys down its legacy path, where CMS and EVP signing reach the callbacks.
// Raises KovraException (the key-binding sites of LoadFromCAPI): 1011 when the certificate's
// key cannot be read, 1012 when it is neither RSA nor EC, 1008 when the objects cannot be made.
// The record goes with the key, or is released on failure.
EvpPkeyPtr BindTokenKey(X509* cert, std::unique_ptr<PlatformKeyContext> record);

// The record of a key made by BindTokenKey, or null.
PlatformKeyContext* RecordOf(EVP_PKEY* key);

// The callbacks (never throw; failures go to OpenSSL's error queue).
int PlatformRsaPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
ECDSA_SIG* PlatformEcdsaSign(const unsigned char* dgst, int dgstLen, const BIGNUM* inv, const BIGNUM* r, EC_KEY* eckey);

// Releases a signer key and sets it to null; null is fine. EVP_PKEY_free alone does the same.
void ReleaseSignerKey(EVP_PKEY*& key);

}  // namespace kovrax
