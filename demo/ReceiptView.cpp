/*
 * Builds what a success page shows of a signed receipt and the ballot it answers. Both inputs are
 * parsed from DER into CMS objects, and View reads the first signer's certificate names, signing
 * time and content type from each. The ballot's signature is checked and its content decoded into
 * form fields, and then the receipt is verified against the ballot. The OpenSSL error queue is
 * cleared after each check.
 */
#include "ReceiptView.h"

#include <openssl/err.h>

#include <ctime>

namespace kovrax::ballotservice {
namespace {

// Leaves parsed false unless the input is SignedData with at least one SignerInfo. Signer and
// issuer stay empty when no embedded certificate matches the first SignerInfo.
SignedView View(CMS_ContentInfo* cms) {
  SignedView v;
  if (cms == nullptr || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) return v;
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
  if (sis == nullptr || sk_CMS_SignerInfo_num(sis) < 1) return v;
  v.parsed = true;
  v.contentType = OBJ_nid2sn(OBJ_obj2nid(CMS_get0_eContentType(cms)));
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, 0);
  if (STACK_OF(X509)* certs = CMS_get1_certs(cms)) {
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      X509* c = sk_X509_value(certs, i);
      if (CMS_SignerInfo_cert_cmp(si, c) == 0) {
        v.signer = NameLine(X509_get_subject_name(c));
        v.issuer = NameLine(X509_get_issuer_name(c));
        break;
      }
    }
    // CMS_get1_certs hands back a new stack holding its own references, so both the stack and its
    // certificates are freed here.
    sk_X509_pop_free(certs, X509_free);
  }
  // A start index of -1 searches from the first attribute, so only the first signingTime is read.
  const int at = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
  if (at >= 0) {
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, at), 0);
    if (value != nullptr && (value->type == V_ASN1_UTCTIME || value->type == V_ASN1_GENERALIZEDTIME))
      v.signingTime = TimeText(value->value.utctime);
  }
  return v;
}

// Reports the most recent queued error, or an empty text when the queue is empty, and then empties
// the queue.
std::string ErrorText() {
  const unsigned long e = ERR_peek_last_error();
  char buf[256] = "";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::string TimeText(const ASN1_TIME* time) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

ReceiptView DescribeReceipt(const Bytes& receipt, const Bytes& ballot, X509_STORE* serverTrust,
                            X509_STORE* voterTrust) {
  ReceiptView v;
  CmsPtr r = CmsFromDer(receipt);
  CmsPtr b = CmsFromDer(ballot);
  v.receipt = View(r.get());
  v.ballot = View(b.get());
  if (b && v.ballot.parsed) {
    BioPtr out(BIO_new(BIO_s_mem()));
    // With no voter store, only the signature is checked and the signer's chain is not.
    const unsigned flags = CMS_BINARY | (voterTrust == nullptr ? CMS_NO_SIGNER_CERT_VERIFY : 0u);
    v.ballotVerified = out && CMS_verify(b.get(), nullptr, voterTrust, nullptr, out.get(), flags) == 1;
    // Drops any error from the ballot check so that ErrorText below reports only the receipt's.
    ERR_clear_error();
    if (ASN1_OCTET_STRING** content = CMS_get0_content(b.get()); content != nullptr && *content != nullptr)
      v.choices = FormFields(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                                         static_cast<size_t>(ASN1_STRING_length(*content))));
  }
  // A receipt that does not parse is reported before a ballot that does not parse.
  if (!r || !v.receipt.parsed) {
    v.verifyError = "the receipt is no signed CMS object";
  } else if (!b || !v.ballot.parsed) {
    v.verifyError = "the ballot is no signed CMS object";
  } else {
    const unsigned flags = serverTrust == nullptr ? CMS_NO_SIGNER_CERT_VERIFY : 0u;
    v.receiptVerified = CMS_verify_receipt(r.get(), b.get(), nullptr, serverTrust, flags) == 1;
    if (!v.receiptVerified) v.verifyError = ErrorText();
  }
  ERR_clear_error();
  return v;
}

}  // namespace kovrax::ballotservice
