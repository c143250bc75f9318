// What the demo's success page shows of a receipt and its ballot, as the agent serves them for
// download: who signed each and when, whether the receipt belongs to the ballot, the choices.
#pragma once
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "BallotService.h"

namespace kovrax::ballotservice {

struct SignedView {
  bool parsed = false;  // a CMS SignedData with a signer
  std::string signer;   // subject line of the first signer's certificate
  std::string issuer;
  std::string signingTime;  // "YYYY-MM-DD hh:mm:ss UTC"; empty when absent
  std::string contentType;  // short name of the encapsulated content's type
};

struct ReceiptView {
  SignedView receipt;
  SignedView ballot;
  bool receiptVerified = false;  // signature, signer chain and RFC 2634 rules against the ballot
  std::string verifyError;       // why not, when not
  bool ballotVerified = false;   // the voter's signature (and chain, with a voter trust store)
  std::vector<std::pair<std::string, std::string>> choices;  // the ballot's form fields
};

// serverTrust and voterTrust (with the voters' intermediates) may be null: the corresponding
// chain is then not checked.
ReceiptView DescribeReceipt(const Bytes& receipt, const Bytes& ballot, X509_STORE* serverTrust,
                            X509_STORE* voterTrust = nullptr);

// "YYYY-MM-DD hh:mm:ss UTC" of an ASN.1 time; empty when it cannot be read.
std::string TimeText(const ASN1_TIME* time);

}  // namespace kovrax::ballotservice
