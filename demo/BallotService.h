// The server side of the ballot protocol, shared by the demo ballot service and the tests' double:
// reading the agent's POST, checking the signed ballot, signing the receipt (RFC 2634) and
// writing the reply with its "Kovra-status". docs/ballot-server-protocol.md describes the wire.
#pragma once
#include <openssl/cms.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "base/SslOwners.h"

namespace kovrax::ballotservice {

using Bytes = std::vector<unsigned char>;

// One HTTP/1.1 request as read from a connection.
struct HttpRequest {
  std::string requestLine;
  std::string method;
  std::string target;                                       // with its query
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  long contentLength = -1;                                  // -1: absent or not a number
  Bytes body;
  bool bodyComplete = false;  // contentLength bytes arrived (true when there is no body)

  // The first field of that name (any case); empty when absent.
  std::string Field(const std::string& name) const;
  bool HasField(const std::string& name) const;
  std::string Path() const;  // target without its query
  // The decoded value of a query parameter (exact name); empty when absent.
  std::string Query(const std::string& name) const;
};

// Reads the header (up to the empty line, at most 16 KiB) and, when Content-Length is between 1
// and maxBody, that many body bytes. False when no complete header arrived.
bool ReadRequest(SSL* ssl, HttpRequest& request, size_t maxBody = 1 << 20);
bool SendAll(SSL* ssl, const std::string& data);

// A ballot POST checked against what the agent must send: "POST <path> HTTP/1.1", the header
// fields "Host" (optional), "Connection: close" (optional), "Content-Length" and "Kovra-Profil" and no other, a DER
// SignedData whose signature verifies and whose signer asks for a receipt.
struct Submission {
  std::string host;  // empty when absent
  std::string profile;
  bool hasProfile = false;
  CmsPtr ballot;                      // when the body is a CMS object
  std::string signedContent;          // when the signature verified
  std::string voterSubject;           // the signer's subject, one line
  std::vector<std::string> problems;  // empty: as the protocol wants it

  std::string Problems() const;  // joined with "; "
};

// voterTrust null: only the signature is verified; otherwise also the signer's chain. The ballot
// carries the signer's certificate alone, so the store holds the intermediates too.
Submission CheckSubmission(const HttpRequest& request, const std::string& path, X509_STORE* voterTrust = nullptr);

// The form fields of a ballot's signed content, decoded, in order ("+" as space, %XX as byte).
std::vector<std::pair<std::string, std::string>> FormFields(const std::string& content);

// The signed receipt for the first signer of ballot: RFC 2634 Receipt content, msgSigDigest,
// signingTime, the signer's certificate, no S/MIME capabilities. Null on failure.
CmsPtr SignReceipt(CMS_ContentInfo* ballot, X509* signer, EVP_PKEY* key);

// "Kovra-status" values.
std::string StatusOk(const std::string& document = {});  // "OK" or "OK <document>"
std::string StatusErr(const std::string& text);          // "ERR <text>"

enum class BodyCoding {
  None,     // no body, no length (an "ERR" reply)
  Length,   // "Content-length"
  Chunked,  // "Transfer-Encoding: chunked", two chunks and the last one
};
// "HTTP/1.1 200 OK", "Kovra-status" (left out when status is empty), the body as coded.
std::string BuildReply(const std::string& status, const Bytes& body, BodyCoding coding);

Bytes CmsToDer(CMS_ContentInfo* cms);
CmsPtr CmsFromDer(const Bytes& der);

// One line of a name: "CN=..., OU=..., O=..." (RFC 2253 order reversed, UTF-8).
std::string NameLine(const X509_NAME* name);

}  // namespace kovrax::ballotservice
