// The checks of the server's receipt on arbitrary DER: the input is a ballot's DER followed by the
// receipt's DER (DER says where the first ends). No crash, only the failures the checks name, and
// a receipt that passes the stricter check passes the weaker one.
#include <openssl/cms.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "FuzzCheck.h"
#include "base/KovraException.h"
#include "base/SslOwners.h"
#include "submission/ReceiptCheck.h"

using kovrax::fuzz::Check;
namespace sub = kovrax::submission;

namespace {

bool LineIn(const kovrax::KovraException& e, std::initializer_list<int> lines) {
  return std::find(lines.begin(), lines.end(), e.Line) != lines.end();
}

// VerifyReceipt's verdict: true when it passed; only its own failures are allowed.
bool Verifies(CMS_ContentInfo* receipt, CMS_ContentInfo* ballot, X509_STORE* store, int flags) {
  try {
    sub::VerifyReceipt(receipt, ballot, store, flags, "Kovra", "Melsa, d.o.o.");
    return true;
  } catch (const kovrax::KovraException& e) {
    Check(LineIn(e, {1540, 1543, 1559, 1561}));
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const unsigned char* p = data;
  kovrax::CmsPtr ballot(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
  if (!ballot) return 0;
  const long rest = static_cast<long>(size - static_cast<size_t>(p - data));
  kovrax::CmsPtr receipt(d2i_CMS_ContentInfo(nullptr, &p, rest));
  if (!receipt) {
    (void)sub::GetSigningTime(ballot.get());
    (void)sub::FirstCertificate(ballot.get());
    return 0;
  }

  const kovrax::X509Ptr signer = sub::FirstCertificate(receipt.get());
  (void)sub::TimeOfDay(sub::GetSigningTime(receipt.get()));

  // Trusting the receipt's own first certificate: the chain check then has something to find.
  kovrax::X509StorePtr store(X509_STORE_new());
  Check(store != nullptr);
  if (signer) X509_STORE_add_cert(store.get(), signer.get());
  const bool plain = Verifies(receipt.get(), ballot.get(), store.get(), 0);
  const bool chained = Verifies(receipt.get(), ballot.get(), store.get(), 2);
  if (chained) Check(plain);
  if (plain) Check(signer != nullptr);

  try {
    sub::CheckReceiptTime(receipt.get(), ballot.get(), sub::TimePoint{}, 30);
  } catch (const kovrax::KovraException& e) {
    Check(LineIn(e, {1573, 1576}));
  }
  try {
    const std::vector<unsigned char> der = sub::EncodeReceipt(receipt.get());
    const unsigned char* q = der.data();
    kovrax::CmsPtr again(d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(der.size())));
    Check(again != nullptr);
  } catch (const kovrax::KovraException& e) {
    Check(LineIn(e, {1580, 1583, 1587, 1591}));
  }
  return 0;
}
