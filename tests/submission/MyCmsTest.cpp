/*
 * Checks that ossl_cms_add1_signing_cert_v2 puts a signingCertificateV2 signed attribute on a
 * signer info, with the DER of the given ESS_SIGNING_CERT_V2 as its one SEQUENCE value.
 * MakePartial gives a partial SignedData with one signer ready to take attributes. Each test
 * builds a value with OSSL_ESS_signing_cert_v2_new_init, adds it, and reads it back through
 * AttributeValue. The bytes are then parsed with the test DER reader, so the check does not depend
 * on the code under test. The cases cover SHA-256 and SHA-384 hashes, large and negative serials,
 * byte equality with the builder's own encoding, and null arguments.
 */
#include "submission/my_CMS.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include "Der.h"
#include "support/SubmissionTestUtil.h"
#include "base/SslOwners.h"
#include "submission/SignedBallot.h"

namespace kovrax::test {
namespace {

// A signer info of a partial SignedData, ready to take attributes.
struct PartialCms {
  // Owns the SignedData; si points into it and is only good while cms lives.
  kovrax::CmsPtr cms;
  CMS_SignerInfo* si = nullptr;
};

PartialCms MakePartial(const Signer& signer) {
  PartialCms p;
  // With no certificate, key or data and CMS_PARTIAL, this gives an empty SignedData to which a
  // signer can still be added; CMS_NOSMIMECAP keeps the S/MIME capabilities attribute off.
  p.cms.reset(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY));
  // Null on failure, which every caller asserts against before use.
  p.si = CMS_add1_signer(p.cms.get(), signer.cert.get(), signer.key.get(), EVP_sha256(), CMS_NOSMIMECAP | CMS_BINARY);
  return p;
}

// The encoded value of the signingCertificateV2 attribute of si.
Bytes AttributeValue(CMS_SignerInfo* si) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // negative index means the attribute is absent.
  int idx = CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1);
  EXPECT_GE(idx, 0);
  X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, idx);
  EXPECT_EQ(X509_ATTRIBUTE_count(attr), 1);
  ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, 0);
  EXPECT_EQ(ASN1_TYPE_get(t), V_ASN1_SEQUENCE);
  // For a SEQUENCE, the ASN1_TYPE's string holds the whole encoding, tag and length included,
  // which is why der::Read can parse the returned bytes directly.
  const unsigned char* p = ASN1_STRING_get0_data(t->value.sequence);
  return Bytes(p, p + ASN1_STRING_length(t->value.sequence));
}

// The builder's own i2d encoding, compared byte for byte with the attribute value.
Bytes Encode(const ESS_SIGNING_CERT_V2* v) { return DerOf(v, i2d_ESS_SIGNING_CERT_V2); }

// Re-issues the signer's certificate with the given serial (hex, "-" for negative).
CertPtr WithSerial(const Signer& signer, const char* hexSerial) {
  // A copy, so the shared fixture certificate keeps its serial.
  CertPtr cert(X509_dup(signer.cert.get()));
  BIGNUM* bn = nullptr;
  // A leading "-" makes the BIGNUM negative, and BN_to_ASN1_INTEGER then yields a negative
  // INTEGER.
  BN_hex2bn(&bn, hexSerial);
  BignumPtr ownedBn(bn);
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn, nullptr));
  X509_set_serialNumber(cert.get(), serial.get());
  // The serial is covered by the signature, so the copy is signed again by the fixture root to
  // stay a proper issue of it.
  X509_sign(cert.get(), FixtureRoot().key.get(), EVP_sha256());
  return cert;
}

TEST(SigningCertV2, AttributeCarriesTheValueDerAsOneSequence) {
  struct Case {
    const char* name;
    const EVP_MD* md;
    const char* serial;  // null: the signer's own
    // With SHA-384 the hash AlgorithmIdentifier is written first, so the first tag is SEQUENCE
    // (0x30).
    unsigned firstTag;   // of ESS_CERT_ID_V2: OCTET STRING when the hash is the SHA-256 default
  } cases[] = {
      {"sha256", EVP_sha256(), nullptr, 0x04},
      {"sha384", EVP_sha384(), nullptr, 0x30},
      {"large serial", EVP_sha256(), "7F0102030405060708090A0B0C0D0E0F10111213", 0x04},
      {"negative serial", EVP_sha256(), "-0123456789ABCDEF", 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertPtr cert = c.serial ? WithSerial(RsaSigner(), c.serial) : CertPtr(X509_dup(RsaSigner().cert.get()));
    // The final 1 asks for issuerSerial, which the check below reads as the last element of the
    // cert ID.
    EssSigningCertV2Ptr value(OSSL_ESS_signing_cert_v2_new_init(c.md, cert.get(), nullptr, 1));
    ASSERT_NE(value, nullptr);
    PartialCms p = MakePartial(RsaSigner());
    ASSERT_NE(p.si, nullptr);
    ASSERT_EQ(ossl_cms_add1_signing_cert_v2(p.si, value.get()), 1);
    value.reset();  // the attribute keeps its own copy

    Bytes enc = AttributeValue(p.si);
    // The path runs from SigningCertificateV2 to its certs SEQUENCE, then to the first
    // ESSCertIDv2, then to that ID's elements: an optional hashAlgorithm, then certHash, then
    // issuerSerial.
    auto certId = der::Read(enc).Children().at(0).Children().at(0).Children();
    EXPECT_EQ(certId.at(0).tag, c.firstTag);
    // issuerSerial is last in both layouts, and its children are the issuer names and the serial,
    // so at(1) is the serial.
    auto issuerSerial = certId.back().Children();
    unsigned char* sp = nullptr;
    // With sp null, i2d allocates the buffer. Comparing whole encodings makes the sign and any
    // leading octets count, as in the negative case.
    const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &sp);
    OpenSslBytesPtr ownedSerial(sp);
    EXPECT_EQ(issuerSerial.at(1).Encoding(), Bytes(sp, sp + n));
    // Only with SHA-256 is at(0) the OCTET STRING holding the certificate hash.
    if (c.md == EVP_sha256()) {
      Bytes certDer = ToDer(cert.get());
      Bytes hash(SHA256_DIGEST_LENGTH);
      SHA256(certDer.data(), certDer.size(), hash.data());
      EXPECT_EQ(certId.at(0).Value(), hash);
    }
  }
}

TEST(SigningCertV2, EncodesExactlyWhatTheBuilderMade) {
  EssSigningCertV2Ptr value(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), EcSigner().cert.get(), nullptr, 1));
  PartialCms p = MakePartial(EcSigner());
  ASSERT_EQ(ossl_cms_add1_signing_cert_v2(p.si, value.get()), 1);
  EXPECT_EQ(AttributeValue(p.si), Encode(value.get()));
}

TEST(SigningCertV2, NullArgumentsGiveZero) {
  EssSigningCertV2Ptr value(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), EcSigner().cert.get(), nullptr, 1));
  PartialCms p = MakePartial(EcSigner());
  EXPECT_EQ(ossl_cms_add1_signing_cert_v2(nullptr, value.get()), 0);
  EXPECT_EQ(ossl_cms_add1_signing_cert_v2(p.si, nullptr), 0);
  // A failed call leaves no attribute behind on si.
  EXPECT_LT(CMS_signed_get_attr_by_NID(p.si, NID_id_smime_aa_signingCertificateV2, -1), 0);
}

}  // namespace
}  // namespace kovrax::test
