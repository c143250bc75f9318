// The signed content, the reserved field names, the receipt request and the CMS SignedData of a
// ballot.
#include "submission/SignedBallot.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <new>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "platform/pkcs11/PlatformKeys.h"
#include "submission/my_CMS.h"

namespace kovrax::submission {
namespace {

// Partial so that the signer and its attributes can be added before the content is digested;
// binary so that the form text is signed byte for byte.
constexpr unsigned kSignFlags = CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY;
constexpr unsigned kSignerFlags = CMS_NOSMIMECAP | CMS_BINARY;

// The content in a memory stream, to be digested and signed.
BioPtr ContentStream(const std::string& content) {
  BioPtr data(BIO_new(BIO_s_mem()));
  if (!data) KOVRA_RAISE_CALL("BIO_new", site::kCmdTxSIGBallotContentBio);
  // BIO_write takes an int; a form that large never reaches here (the gateway caps the body).
  if (content.size() > 0x7FFFFFFF) KOVRA_RAISE_CALL("BIO_write", site::kCmdTxSIGBallotContentWrite);
  if (!content.empty()) {
    int n = BIO_write(data.get(), content.data(), static_cast<int>(content.size()));
    if (n < 0 || static_cast<size_t>(n) < content.size())
      KOVRA_RAISE_CALL("BIO_write", site::kCmdTxSIGBallotContentWrite);
  }
  return data;
}

// The signer with its signed attributes: signing-certificate-v2 and the receipt request.
void AddSigner(CMS_ContentInfo* cms, EVP_PKEY* key, X509* cert, const std::string& profile) {
  CMS_SignerInfo* si = CMS_add1_signer(cms, cert, key, EVP_sha256(), kSignerFlags);
  if (si == nullptr) KOVRA_RAISE_CALL("CMS_add1_signer", site::kCmdTxSIGBallotAddSigner);

  EssSigningCertV2Ptr scv2(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), cert, nullptr, 1));
  if (!scv2) KOVRA_RAISE_CALL("OSSL_ESS_signing_cert_v2_new_init", site::kCmdTxSIGBallotSigningCertNew);
  const int added = ossl_cms_add1_signing_cert_v2(si, scv2.get());
  scv2.reset();
  if (added == 0) KOVRA_RAISE_CALL("ossl_cms_add1_signing_cert_v2", site::kCmdTxSIGBallotSigningCertAdd);

  CmsReceiptRequestPtr rr = GetReceiptRequest(profile);
  if (!rr) KOVRA_RAISE_CALL("GetReceiptRequest", site::kCmdTxSIGBallotReceiptRequest);
  if (CMS_add1_ReceiptRequest(si, rr.get()) <= 0)
    KOVRA_RAISE_CALL("CMS_add1_ReceiptRequest", site::kCmdTxSIGBallotReceiptRequestAdd);
}

// Encoded straight into the ballot's buffer: going through a memory stream costs several times
// more for a large form.
std::vector<unsigned char> Encode(CMS_ContentInfo* cms) {
  const int len = i2d_CMS_ContentInfo(cms, nullptr);
  if (len < 1) KOVRA_RAISE_CALL("i2d_CMS_ContentInfo", site::kCmdTxSIGBallotEncode);
  std::vector<unsigned char> der;
  try {
    der.resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    KOVRA_RAISE(MsgOutOfMemory, site::kCmdTxSIGBallotEncodeMemory);
  }
  unsigned char* p = der.data();
  if (i2d_CMS_ContentInfo(cms, &p) != len) KOVRA_RAISE_CALL("i2d_CMS_ContentInfo", site::kCmdTxSIGBallotEncode);
  return der;
}

}  // namespace

bool IsReservedName(const std::string& encodedName) {
  // The decoded name ends at a decoded zero byte: a name cut short that way reads as the reserved
  // name to anyone who parses the content as text, so it is refused too.
  const std::string name = text::FormDecode(encodedName);
  return text::EqualsNoCase(name, "Kovra-Streznik") || text::EqualsNoCase(name, "Kovra-Profil");
}

bool HasReservedField(const std::string& body) {
  size_t start = 0;
  while (true) {
    size_t end = body.find('&', start);
    std::string item = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (IsReservedName(item.substr(0, item.find('=')))) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool IsUsableProfile(const std::string& profile) {
  for (unsigned char c : profile)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string BuildSignedContent(const std::string& body, const std::string& server, const std::string& profile) {
  std::string content;
  content.reserve(body.size() + server.size() * 3 + profile.size() * 3 + 32);
  content += body;
  content += "&Kovra-Streznik=";
  content += text::FormEncode(server);
  content += "&Kovra-Profil=";
  content += text::FormEncode(profile);
  return content;
}

SignedBallot SignContent(const std::string& content, EVP_PKEY* key, X509* cert, const std::string& profile) {
  BioPtr data = ContentStream(content);
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, data.get(), kSignFlags));
  if (!cms) KOVRA_RAISE(MsgSigningFailed, site::kCmdTxSIGBallotSign);
  AddSigner(cms.get(), key, cert, profile);
  // Digests the content, adds contentType, signingTime and messageDigest, and signs.
  if (CMS_final(cms.get(), data.get(), nullptr, kSignFlags) != 1) {
    // A card pulled out since the voter chose it: the voter must hear that, not a failed signature.
    const PlatformKeyContext* record = RecordOf(key);
    if (record && record->KeyHandle && record->KeyHandle->TokenGone())
      KOVRA_RAISE_ARGS(MsgTokenGone, site::kCmdTxSIGBallotTokenGone,
                       {record->Certificate ? record->Certificate->TokenLabel : std::string()});
    KOVRA_RAISE(MsgSigningFailed, site::kCmdTxSIGBallotFinal);
  }
  data.reset();

  SignedBallot result;
  result.der = Encode(cms.get());
  result.cms = std::move(cms);
  return result;
}

// receiptsTo: one GeneralNames holding one otherName (commonName, IA5String profile), so the
// server knows which profile the receipt is for; receipts from all recipients; a fresh random
// 32-byte identifier.
CmsReceiptRequestPtr GetReceiptRequest(const std::string& profile) {
  if (profile.size() > 0x7FFFFFFF) return nullptr;
  Asn1StringPtr ia5(ASN1_STRING_type_new(V_ASN1_IA5STRING));
  if (!ia5 || !ASN1_STRING_set(ia5.get(), profile.data(), static_cast<int>(profile.size()))) return nullptr;
  Asn1TypePtr value(ASN1_TYPE_new());
  if (!value) return nullptr;
  ASN1_TYPE_set(value.get(), V_ASN1_IA5STRING, ia5.release());

  GeneralNamePtr name(GENERAL_NAME_new());
  ASN1_OBJECT* cn = OBJ_nid2obj(NID_commonName);
  if (!name || cn == nullptr || !GENERAL_NAME_set0_othername(name.get(), cn, value.get())) return nullptr;
  value.release();

  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names || !sk_GENERAL_NAME_push(names.get(), name.get())) return nullptr;
  name.release();
  GeneralNamesStackPtr receiptsTo(sk_GENERAL_NAMES_new_null());
  if (!receiptsTo || !sk_GENERAL_NAMES_push(receiptsTo.get(), names.get())) return nullptr;
  names.release();

  CmsReceiptRequestPtr rr(CMS_ReceiptRequest_create0(nullptr, 32, 0, nullptr, receiptsTo.get()));
  if (rr) receiptsTo.release();  // the request owns it now
  return rr;
}

}  // namespace kovrax::submission
