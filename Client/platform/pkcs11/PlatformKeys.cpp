// OpenSSL key methods whose private operations run on the token.
// The token's key methods exist only in OpenSSL's legacy RSA and EC_KEY interfaces.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/pkcs11/PlatformKeys.h"

#include <openssl/err.h>

#include <cstring>
#include <vector>

#include "base/KovraException.h"
#include "base/RaiseSites.h"

namespace kovrax {
namespace {

RSA_METHOD* g_rsaMethod = nullptr;
EC_KEY_METHOD* g_ecdsaMethod = nullptr;

// ---- the record on the key ----

// The record goes with the RSA or EC object that carries it. A copy OpenSSL makes of that object
// gets none: two owners would free it twice.
void FreeRecord(void*, void* record, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PlatformKeyContext*>(record);
}
int NoRecordInCopy(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** record, int, long, void*) {
  *record = nullptr;
  return 1;
}

// -1 when OpenSSL had no index to give: attaching a record then fails.
int RsaRecordIndex() {
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, NoRecordInCopy, FreeRecord);
  return index;
}
int EcRecordIndex() {
  static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, NoRecordInCopy, FreeRecord);
  return index;
}

PlatformKeyContext* RsaRecord(const RSA* rsa) {
  return rsa ? static_cast<PlatformKeyContext*>(RSA_get_ex_data(rsa, RsaRecordIndex())) : nullptr;
}
PlatformKeyContext* EcRecord(const EC_KEY* ec) {
  return ec ? static_cast<PlatformKeyContext*>(EC_KEY_get_ex_data(ec, EcRecordIndex())) : nullptr;
}

// The method goes on before EVP_PKEY_assign_RSA/EC_KEY: OpenSSL decides at assignment that the
// key is not its own. From the attachment on, the RSA or EC object owns the record.
void BindRsa(EVP_PKEY* key, EVP_PKEY* pub, std::unique_ptr<PlatformKeyContext> record) {
  const RSA* pubRsa = EVP_PKEY_get0_RSA(pub);
  if (pubRsa == nullptr) KOVRA_RAISE(MsgUserCertAccess, site::kLoadFromCAPIRsaPublic);
  RsaPtr rsa(RSA_new());
  if (!rsa) KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIRsaNew);
  if (RsaPlatformMethod() == nullptr || RSA_set_method(rsa.get(), RsaPlatformMethod()) != 1)
    KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIRsaSetMethod);
  RSA_set_flags(rsa.get(), RSA_FLAG_EXT_PKEY);
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(pubRsa, &n, &e, nullptr);
  BignumPtr nn(BN_dup(n));
  BignumPtr ee(BN_dup(e));
  if (!nn || !ee || RSA_set0_key(rsa.get(), nn.get(), ee.get(), nullptr) != 1)
    KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIRsaNumbers);
  nn.release();
  ee.release();
  if (RSA_set_ex_data(rsa.get(), RsaRecordIndex(), record.get()) != 1)
    KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIRsaRecord);
  record.release();
  if (EVP_PKEY_assign_RSA(key, rsa.get()) != 1) KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIRsaAssign);
  rsa.release();
}

void BindEc(EVP_PKEY* key, EVP_PKEY* pub, std::unique_ptr<PlatformKeyContext> record) {
  const EC_KEY* pubEc = EVP_PKEY_get0_EC_KEY(pub);
  if (pubEc == nullptr) KOVRA_RAISE(MsgUserCertAccess, site::kLoadFromCAPIEcPublic);
  EcKeyPtr ec(EC_KEY_new());
  if (!ec) KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIEcNew);
  if (EcdsaPlatformMethod() == nullptr || EC_KEY_set_method(ec.get(), EcdsaPlatformMethod()) != 1)
    KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIEcSetMethod);
  if (EC_KEY_set_group(ec.get(), EC_KEY_get0_group(pubEc)) != 1 ||
      EC_KEY_set_public_key(ec.get(), EC_KEY_get0_public_key(pubEc)) != 1)
    KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIEcPoint);
  EC_KEY_set_enc_flags(ec.get(), EC_KEY_get_enc_flags(pubEc));
  EC_KEY_set_conv_form(ec.get(), EC_KEY_get_conv_form(pubEc));
  if (EC_KEY_set_ex_data(ec.get(), EcRecordIndex(), record.get()) != 1)
    KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIEcRecord);
  record.release();
  if (EVP_PKEY_assign_EC_KEY(key, ec.get()) != 1) KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIEcAssign);
  ec.release();
}

// Error records name the unit the signing methods have always belonged to.
void PutError(int lib, int reason, int line, const char* func) {
  ERR_new();
  ERR_set_debug("Client/ServerUnit", line, func);
  ERR_set_error(lib, reason, nullptr);
}

void PutRsaError(int line) {
  PutError(ERR_LIB_RSA, RSA_R_RSA_OPERATIONS_NOT_SUPPORTED, line, "PlatformRsaPrivateEncrypt");
}

}  // namespace

void RegisterPlatformMethods() {
  if (!g_rsaMethod) {
    RSA_METHOD* rsa = RSA_meth_dup(RSA_get_default_method());
    if (!rsa || !RSA_meth_set1_name(rsa, "MS RSA CAPI") || !RSA_meth_set_priv_enc(rsa, PlatformRsaPrivateEncrypt)) {
      RSA_meth_free(rsa);
      KOVRA_RAISE(MsgOutOfMemory, site::kAfterCreateRsaMethod);
    }
    g_rsaMethod = rsa;
  }
  if (!g_ecdsaMethod) {
    // Signing set-up and the outer sign stay OpenSSL's: they end in sign_sig, which is ours.
    EC_KEY_METHOD* ec = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    if (!ec) KOVRA_RAISE(MsgOutOfMemory, site::kAfterCreateEcdsaMethod);
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*, EC_KEY*) =
        nullptr;
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    ECDSA_SIG* (*sig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
    EC_KEY_METHOD_get_sign(ec, &sign, &setup, &sig);
    EC_KEY_METHOD_set_sign(ec, sign, setup, PlatformEcdsaSign);
    g_ecdsaMethod = ec;
  }
}

void ReleasePlatformMethods() {
  RSA_meth_free(g_rsaMethod);
  g_rsaMethod = nullptr;
  // EC_KEY_METHOD_free does not take null: a start that failed before the method was made.
  if (g_ecdsaMethod) EC_KEY_METHOD_free(g_ecdsaMethod);
  g_ecdsaMethod = nullptr;
}

const RSA_METHOD* RsaPlatformMethod() { return g_rsaMethod; }
const EC_KEY_METHOD* EcdsaPlatformMethod() { return g_ecdsaMethod; }

PlatformKeyContext::~PlatformKeyContext() {
  Certificate.reset();
  if (OwnsKey) {
    // Before the handle is copied, only AcquiredKey holds it.
    delete (KeyHandle ? KeyHandle : AcquiredKey);
  }
}

EvpPkeyPtr BindTokenKey(X509* cert, std::unique_ptr<PlatformKeyContext> record) {
  EvpPkeyPtr pub(cert ? X509_get_pubkey(cert) : nullptr);
  if (!pub) KOVRA_RAISE(MsgUserCertAccess, site::kLoadFromCAPIPublicKey);
  EvpPkeyPtr key(EVP_PKEY_new());
  if (!key) KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIKeyObject);
  switch (EVP_PKEY_id(pub.get())) {
    case EVP_PKEY_RSA: BindRsa(key.get(), pub.get(), std::move(record)); break;
    case EVP_PKEY_EC: BindEc(key.get(), pub.get(), std::move(record)); break;
    default:
      // No token method can sign for it: a success now would only fail at signing.
      KOVRA_RAISE(MsgPrivateKeyAccess, site::kLoadFromCAPINoTokenMethod);
  }
  return key;
}

PlatformKeyContext* RecordOf(EVP_PKEY* key) {
  if (!key) return nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return RsaRecord(EVP_PKEY_get0_RSA(key));
    case EVP_PKEY_EC: return EcRecord(EVP_PKEY_get0_EC_KEY(key));
    default: return nullptr;
  }
}

int PlatformRsaPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  try {
    if (padding != RSA_PKCS1_PADDING) {
      PutRsaError(__LINE__);
      return 0;
    }
    PlatformKeyContext* record = RsaRecord(rsa);
    const int size = rsa ? RSA_size(rsa) : 0;
    if (!record || !record->KeyHandle || record->KeyHandle->Type() != TokenKeyType::Rsa || flen < 0 || !from || !to ||
        size <= 0) {
      PutRsaError(__LINE__);
      return 0;
    }
    std::vector<unsigned char> sig;
    if (!record->KeyHandle->Sign(from, static_cast<size_t>(flen), sig) || sig.size() != static_cast<size_t>(size)) {
      PutRsaError(__LINE__);
      return 0;
    }
    std::memcpy(to, sig.data(), sig.size());
    return size;
  } catch (...) {
    // Called by OpenSSL: whatever the token key throws becomes an error record.
    PutRsaError(__LINE__);
    return 0;
  }
}

ECDSA_SIG* PlatformEcdsaSign(const unsigned char* dgst, int dgstLen, const BIGNUM*, const BIGNUM*, EC_KEY* eckey) {
  ECDSA_SIG* result = nullptr;
  try {
    result = ECDSA_SIG_new();
    if (!result) {
      PutError(ERR_LIB_EC, ERR_R_MALLOC_FAILURE, __LINE__, "PlatformEcdsaSign");
      return nullptr;
    }
    PlatformKeyContext* record = EcRecord(eckey);
    std::vector<unsigned char> rs;
    if (!record || !record->KeyHandle || record->KeyHandle->Type() != TokenKeyType::Ec || !dgst || dgstLen < 0 ||
        !record->KeyHandle->Sign(dgst, static_cast<size_t>(dgstLen), rs) || rs.empty() || rs.size() % 2 != 0) {
      PutError(ERR_LIB_EC, ERR_R_EC_LIB, __LINE__, "PlatformEcdsaSign");
      ECDSA_SIG_free(result);
      return nullptr;
    }
    const int half = static_cast<int>(rs.size() / 2);
    BIGNUM* r = BN_bin2bn(rs.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + half, half, nullptr);
    if (!r || !s || !ECDSA_SIG_set0(result, r, s)) {
      BN_free(r);
      BN_free(s);
      PutError(ERR_LIB_EC, ERR_R_MALLOC_FAILURE, __LINE__, "PlatformEcdsaSign");
      ECDSA_SIG_free(result);
      return nullptr;
    }
    return result;
  } catch (...) {
    // Called by OpenSSL: whatever the token key throws becomes an error record.
    ECDSA_SIG_free(result);
    PutError(ERR_LIB_EC, ERR_R_EC_LIB, __LINE__, "PlatformEcdsaSign");
    return nullptr;
  }
}

void ReleaseSignerKey(EVP_PKEY*& key) {
  EVP_PKEY_free(key);
  key = nullptr;
}

}  // namespace kovrax
