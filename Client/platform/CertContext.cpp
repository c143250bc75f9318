/*
 * Derives an OpenSSL certificate, a SHA-1 thumbprint and a display name from certificate bytes.
 * ParsedX509 and CertSha1 go through the context's DerivedCert, which parses or hashes once under
 * its mutex and then hands out the kept result. ParseDer, Sha1Thumbprint and SimpleDisplayName
 * serve both that cache and callers that hold only bytes.
 */
#include "platform/CertContext.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <climits>
#include <utility>

namespace kovrax {

X509Ptr ParseDer(const std::vector<unsigned char>& der) {
  // d2i_X509 takes a long length, so larger input is refused before the cast.
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  // The mark and pop drop whatever a failed parse queued, so later OpenSSL error checks on this
  // thread do not see it.
  ERR_set_mark();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_pop_to_mark();
  // d2i_X509 moves p past what it consumed: with 1000 bytes and a certificate ending at byte 990,
  // p stops short of the end and the result is null.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

std::vector<unsigned char> Sha1Thumbprint(const std::vector<unsigned char>& der) {
  std::vector<unsigned char> out(20);
  unsigned int len = 0;
  // 20 bytes is the SHA-1 size; any other length or a failed digest gives an empty vector.
  if (EVP_Digest(der.data(), der.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 || len != out.size()) return {};
  return out;
}

namespace {

std::string DisplayNameOf(X509* cert, bool issuer) {
  if (!cert) return {};
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
  // Fields are tried in this order and the first non-empty value wins; an entry that cannot be
  // converted to UTF-8 is passed over.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) continue;
    // Frees OpenSSL's UTF-8 buffer at the end of each iteration, also after the early return.
    const OpenSslBytesPtr owned(utf8);
    std::string shown(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    if (!shown.empty()) return shown;
  }
  // The last resort is an e-mail address in the alternative name.
  GeneralNamesPtr alt(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(alt.get(), i);
    if (gn->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* mail = gn->d.rfc822Name;
    std::string shown(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                      static_cast<size_t>(ASN1_STRING_length(mail)));
    if (!shown.empty()) return shown;
  }
  return {};
}

}  // namespace

std::string SimpleDisplayName(const std::vector<unsigned char>& der, bool issuer) {
  X509Ptr cert = ParseDer(der);
  return DisplayNameOf(cert.get(), issuer);
}

std::string SimpleDisplayName(const CertContext& cert, bool issuer) { return DisplayNameOf(ParsedX509(cert), issuer); }

// The target's cached values belong to its own bytes, which may differ from the source's, so they
// are dropped and rebuilt at next use; the mutex itself is never copied.
DerivedCert& DerivedCert::operator=(const DerivedCert&) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  parsed_ = false;
  x509_.reset();
  sha1_.clear();
  return *this;
}

X509* DerivedCert::X509Of(const std::vector<unsigned char>& der) {
  std::lock_guard<std::mutex> lock(mutex_);
  // parsed_ is kept apart from x509_ so that a failed parse, which leaves null, is remembered and
  // never retried.
  if (!parsed_) {
    x509_ = ParseDer(der);
    parsed_ = true;
  }
  return x509_.get();
}

const std::vector<unsigned char>& DerivedCert::Sha1Of(const std::vector<unsigned char>& der) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty means not yet computed, so a digest that failed is tried again at the next call.
  if (sha1_.empty()) sha1_ = Sha1Thumbprint(der);
  return sha1_;
}

// Marks the certificate as parsed even for null, so X509Of never parses these bytes again.
void DerivedCert::Keep(X509Ptr parsed) {
  std::lock_guard<std::mutex> lock(mutex_);
  x509_ = std::move(parsed);
  parsed_ = true;
}

X509* ParsedX509(const CertContext& cert) { return cert.Derived.X509Of(cert.Der); }

const std::vector<unsigned char>& CertSha1(const CertContext& cert) { return cert.Derived.Sha1Of(cert.Der); }

}  // namespace kovrax
