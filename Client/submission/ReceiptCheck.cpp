// The receipt check: RFC 2634 receipt against the ballot, the signer's unit and organization,
// and the receipt time against the local clock.
#include "submission/ReceiptCheck.h"

#include <locale.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <time.h>

#include <new>
#include <string_view>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Text.h"

namespace kovrax::submission {
namespace {

// Two decimal digits, or -1.
int TwoDigits(const unsigned char* p) {
  // The bound 99 lets any two digits through; when ParseDecimal gives no value the result is -1,
  // which callers test with "< 0".
  const auto value = text::ParseDecimal(std::string_view(reinterpret_cast<const char*>(p), 2), 99);
  return value ? static_cast<int>(*value) : -1;
}

// The month must already be 1..12, because kDays is indexed by month - 1; ParseUtcTimeDigits
// checks that first. With year 2000 + YY, 2000 is a leap year by the 400 rule, so February of "00"
// has 29 days.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// First organizationalUnitName / organizationName of a subject, at most 255 bytes; empty when
// absent. The length comes from the library, so a NUL inside the value cannot shorten it.
std::string NameText(X509_NAME* name, int nid) {
  char buf[256];
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The first signer's signingTime when it is a UTCTime, else null.
const ASN1_UTCTIME* SigningTimeValue(CMS_ContentInfo* cms) {
  // Searching from -1 starts at the first attribute. Only UTCTime is accepted, so a signingTime
  // encoded as GeneralizedTime also gives null, and therefore the epoch.
  STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms) : nullptr;
  if (!signers || sk_CMS_SignerInfo_num(signers) < 1) return nullptr;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
  int index = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
  if (index < 0) return nullptr;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, index), 0);
  if (!value || value->type != V_ASN1_UTCTIME) return nullptr;
  return value->value.utctime;
}

// "YYMMDDhhmmss..." as a calendar time of year 2000 + YY, or false when the digits make no
// valid date and time.
bool ParseUtcTimeDigits(const unsigned char* d, struct tm& tm) {
  // Reads d[0..11] as six pairs; the caller has already made sure at least 12 bytes exist. For
  // example, "240229123000Z" gives 24, 02, 29, 12, 30, 00, which is valid because 2024 is a leap
  // year.
  int fields[6];
  for (int i = 0; i < 6; ++i)
    if ((fields[i] = TwoDigits(d + 2 * i)) < 0) return false;
  const int year = 2000 + fields[0], month = fields[1], day = fields[2];
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  // Second 60 is refused, so a leap-second time counts as no time.
  if (fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return false;
  // Zeroing first leaves every field this function does not set at zero, including tm_isdst, which
  // timegm ignores.
  tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  return true;
}

}  // namespace

X509Ptr FirstCertificate(CMS_ContentInfo* cms) {
  // A content type other than SignedData is refused before any certificate is fetched.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) return nullptr;
  X509StackPtr certs(CMS_get1_certs(cms));
  if (!certs) return nullptr;
  X509Ptr first;
  if (sk_X509_num(certs.get()) > 0) {
    // The stack holds its own references and releases them when certs goes out of scope, so the
    // extra reference keeps first alive after that.
    first.reset(sk_X509_value(certs.get(), 0));
    X509_up_ref(first.get());
  }
  return first;
}

TimePoint GetSigningTime(CMS_ContentInfo* cms) {
  const ASN1_UTCTIME* utc = SigningTimeValue(cms);
  const unsigned char* d = utc ? ASN1_STRING_get0_data(utc) : nullptr;
  const int n = utc ? ASN1_STRING_length(utc) : 0;
  if (!d || n < 12) return {};
  // Digits that make no date or time count as no time at all: the check then fails as any
  // receipt outside the window does.
  struct tm tm {};
  if (!ParseUtcTimeDigits(d, tm)) return {};
  time_t t;
  // Only the last byte is checked; for example, "...+0100" is read as local time, and mktime with
  // tm_isdst -1 decides daylight saving itself.
  if (d[n - 1] == 'Z') {
    t = timegm(&tm);
  } else {
    tm.tm_isdst = -1;
    t = mktime(&tm);
  }
  // A failed conversion also becomes the epoch.
  if (t == static_cast<time_t>(-1)) return {};
  return Clock::from_time_t(t);
}
std::string TimeOfDay(TimePoint t) {
  struct tm tm {};
  // The epoch leaves tm zeroed, so "%X" prints hour, minute and second 0.
  if (t != TimePoint{}) {
    time_t tt = Clock::to_time_t(t);
    localtime_r(&tt, &tm);
  }
  // "" takes LC_TIME from the environment, with "C" as a fallback; if both fail, strftime uses the
  // process locale. A result longer than 128 bytes gives n = 0 and an empty string.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  char buf[128];
  size_t n = loc ? strftime_l(buf, sizeof buf, "%X", &tm, loc) : strftime(buf, sizeof buf, "%X", &tm);
  if (loc) freelocale(loc);
  return std::string(buf, n);
}

void VerifyReceipt(CMS_ContentInfo* receipt, CMS_ContentInfo* ballot, X509_STORE* store, int verifyFlags,
                   const std::string& unit, const std::string& organization) {
  if (!FirstCertificate(receipt)) KOVRA_RAISE(MsgSignerCertNotFound, site::kCmdTxSIGReceiptNoCertificate);
  // For example, verifyFlags 3 verifies the signer chain against store, while 1 skips the chain
  // but still checks the signature itself.
  const unsigned flags = (verifyFlags & 2) ? 0u : static_cast<unsigned>(CMS_NO_SIGNER_CERT_VERIFY);
  if (CMS_verify_receipt(receipt, ballot, nullptr, store, flags) != 1)
    KOVRA_RAISE(MsgSignatureCheckFailed, site::kCmdTxSIGReceiptNotReceipt);

  // With nothing to compare, the signer's names are not read.
  if (unit.empty() && organization.empty()) return;
  std::string signerUnit, signerOrganization;
  STACK_OF(X509)* signers = CMS_get0_signers(receipt);
  // Any signer count other than one leaves both names empty, so a non-empty expected value then
  // fails.
  if (signers && sk_X509_num(signers) == 1) {
    X509_NAME* subject = X509_get_subject_name(sk_X509_value(signers, 0));
    signerUnit = NameText(subject, NID_organizationalUnitName);
    signerOrganization = NameText(subject, NID_organizationName);
  }
  // The stack from CMS_get0_signers is freed without its certificates, which it does not own.
  sk_X509_free(signers);
  if (!unit.empty() && unit != signerUnit) KOVRA_RAISE(MsgSignerCertNotFound, site::kCmdTxSIGReceiptUnit);
  if (!organization.empty() && organization != signerOrganization)
    KOVRA_RAISE(MsgSignerCertNotFound, site::kCmdTxSIGReceiptOrganization);
}

void CheckReceiptTime(CMS_ContentInfo* receipt, CMS_ContentInfo* ballot, TimePoint notBefore, int toleranceSeconds) {
  const TimePoint signedAt = GetSigningTime(receipt);
  const TimePoint notAfter = Clock::now() + std::chrono::seconds(toleranceSeconds);
  // Both bounds are exclusive. For example, with now 12:00:00 and tolerance 60, a receipt signed
  // at 12:01:00 is refused. An unreadable time (the epoch) fails whenever notBefore is at or after
  // the epoch.
  if (!(signedAt > notBefore) || !(signedAt < notAfter))
    KOVRA_RAISE_ARGS(MsgBadTime, site::kCmdTxSIGReceiptTimeWindow,
                     {TimeOfDay(notBefore), TimeOfDay(signedAt), TimeOfDay(notAfter)});
  // A ballot without a readable time gives the epoch, so this check then passes.
  if (signedAt < GetSigningTime(ballot)) KOVRA_RAISE(MsgReceiptBeforeBallot, site::kCmdTxSIGReceiptBeforeBallot);
}

std::vector<unsigned char> EncodeReceipt(CMS_ContentInfo* receipt) {
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem) KOVRA_RAISE_CALL("BIO_new", site::kCmdTxSIGReceiptEncodeBio);
  if (i2d_CMS_bio(mem.get(), receipt) != 1) KOVRA_RAISE_CALL("i2d_CMS_bio", site::kCmdTxSIGReceiptEncode);
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into the vector before mem is freed on
  // return.
  long len = BIO_get_mem_data(mem.get(), &data);
  if (len < 1 || !data) KOVRA_RAISE_CALL("BIO_get_mem_data", site::kCmdTxSIGReceiptEncodeData);
  try {
    return std::vector<unsigned char>(data, data + len);
  } catch (const std::bad_alloc&) {
    KOVRA_RAISE(MsgOutOfMemory, site::kCmdTxSIGReceiptEncodeMemory);
  }
}

}  // namespace kovrax::submission
