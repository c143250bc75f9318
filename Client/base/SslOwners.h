// The one set of owners for OpenSSL objects: a std::unique_ptr whose deleter is the type's own
// free function. Add a type here with one line; define no deleter anywhere else.
#pragma once
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kovrax {

// Calls Free on a non-null pointer (unique_ptr never passes null).
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using OpenSslOwner = std::unique_ptr<T, FreeWith<Free>>;

namespace owners_detail {
inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void FreeX509StackOnly(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void FreeGeneralNamesStack(STACK_OF(GENERAL_NAMES) * s) { sk_GENERAL_NAMES_pop_free(s, GENERAL_NAMES_free); }
inline void FreeBytes(unsigned char* p) { OPENSSL_free(p); }
inline void FreeBio(BIO* b) { BIO_free(b); }
}  // namespace owners_detail

using X509Ptr = OpenSslOwner<X509, X509_free>;
using X509StorePtr = OpenSslOwner<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslOwner<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509StackPtr = OpenSslOwner<STACK_OF(X509), owners_detail::FreeX509Stack>;
// A stack of certificates that belong to someone else: only the stack is freed.
using X509StackShallowPtr = OpenSslOwner<STACK_OF(X509), owners_detail::FreeX509StackOnly>;
using EvpPkeyPtr = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslOwner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OpenSslOwner<EVP_MD_CTX, EVP_MD_CTX_free>;
// One BIO; BioChainPtr frees the whole chain below it.
using BioPtr = OpenSslOwner<BIO, owners_detail::FreeBio>;
using BioChainPtr = OpenSslOwner<BIO, BIO_free_all>;
using SslPtr = OpenSslOwner<SSL, SSL_free>;
using SslCtxPtr = OpenSslOwner<SSL_CTX, SSL_CTX_free>;
using CmsPtr = OpenSslOwner<CMS_ContentInfo, CMS_ContentInfo_free>;
using CmsReceiptRequestPtr = OpenSslOwner<CMS_ReceiptRequest, CMS_ReceiptRequest_free>;
using EssSigningCertV2Ptr = OpenSslOwner<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;
using GeneralNamePtr = OpenSslOwner<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = OpenSslOwner<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamesStackPtr = OpenSslOwner<STACK_OF(GENERAL_NAMES), owners_detail::FreeGeneralNamesStack>;
using Asn1StringPtr = OpenSslOwner<ASN1_STRING, ASN1_STRING_free>;
using Asn1TypePtr = OpenSslOwner<ASN1_TYPE, ASN1_TYPE_free>;
using Asn1ObjectPtr = OpenSslOwner<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1IntegerPtr = OpenSslOwner<ASN1_INTEGER, ASN1_INTEGER_free>;
using X509NamePtr = OpenSslOwner<X509_NAME, X509_NAME_free>;
using BignumPtr = OpenSslOwner<BIGNUM, BN_free>;
// Bytes that OpenSSL allocated (i2d output and the like).
using OpenSslBytesPtr = OpenSslOwner<unsigned char, owners_detail::FreeBytes>;

}  // namespace kovrax

// The legacy key types, only for the files that build the token's key methods on them (they
// define OPENSSL_SUPPRESS_DEPRECATED before any include).
#if defined(OPENSSL_SUPPRESS_DEPRECATED)
#include <openssl/ec.h>
#include <openssl/rsa.h>
namespace kovrax {
using RsaPtr = OpenSslOwner<RSA, RSA_free>;
using EcKeyPtr = OpenSslOwner<EC_KEY, EC_KEY_free>;
}  // namespace kovrax
#endif
