#include "BallotService.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

#include "base/Text.h"

namespace kovrax::ballotservice {

std::string HttpRequest::Field(const std::string& name) const {
  for (const auto& [n, v] : fields)
    if (text::EqualsNoCase(n, name)) return v;
  return {};
}

bool HttpRequest::HasField(const std::string& name) const {
  for (const auto& f : fields)
    if (text::EqualsNoCase(f.first, name)) return true;
  return false;
}

std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

std::string HttpRequest::Query(const std::string& name) const {
  const size_t q = target.find('?');
  if (q == std::string::npos) return {};
  const std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : text::FormDecode(item.substr(eq + 1));
    start = end + 1;
  }
  return {};
}

bool ReadRequest(SSL* ssl, HttpRequest& request, size_t maxBody) {
  std::string header;
  char c;
  while (header.size() < 16384) {
    if (SSL_read(ssl, &c, 1) != 1) return false;
    header += c;
    if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  if (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) return false;

  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = header.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string line = header.substr(start, end - start);
    start = end + 2;
    if (first) {
      request.requestLine = line;
      const size_t sp1 = line.find(' ');
      const size_t sp2 = line.find(' ', sp1 == std::string::npos ? line.size() : sp1 + 1);
      request.method = line.substr(0, sp1);
      if (sp1 != std::string::npos) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      continue;
    }
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : text::Trim(line.substr(colon + 1));
    request.fields.emplace_back(std::move(name), std::move(value));
  }

  request.bodyComplete = true;
  if (!request.HasField("Content-Length")) return true;
  auto length = text::ParseDecimal(request.Field("Content-Length"), 1ull << 40);
  if (!length) return true;
  request.contentLength = static_cast<long>(*length);
  if (*length == 0) return true;
  request.bodyComplete = false;
  if (*length > maxBody) return true;
  request.body.resize(static_cast<size_t>(*length));
  size_t got = 0;
  while (got < request.body.size()) {
    const int n = SSL_read(ssl, request.body.data() + got, static_cast<int>(request.body.size() - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  request.body.resize(got);
  request.bodyComplete = got == static_cast<size_t>(*length);
  return true;
}

bool SendAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Submission::Problems() const {
  std::string out;
  for (const std::string& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

namespace {

CMS_SignerInfo* FirstSigner(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
  return sis != nullptr && sk_CMS_SignerInfo_num(sis) > 0 ? sk_CMS_SignerInfo_value(sis, 0) : nullptr;
}

}  // namespace

Submission CheckSubmission(const HttpRequest& request, const std::string& path, X509_STORE* voterTrust) {
  Submission s;
  auto problem = [&s](const std::string& p) { s.problems.push_back(p); };
  if (request.requestLine != "POST " + path + " HTTP/1.1") problem("request line \"" + request.requestLine + "\"");
  for (const auto& [name, value] : request.fields) {
    if (name == "Host") {
      s.host = value;
    } else if (name == "Kovra-Profil") {
      s.profile = value;
      s.hasProfile = true;
    } else if (name == "Connection") {
      if (value != "close") problem("Connection \"" + value + "\"");
    } else if (name != "Content-Length") {
      problem("unexpected header \"" + name + ": " + value + "\"");
    }
  }
  if (!s.hasProfile) problem("no Kovra-Profil");
  if (request.contentLength < 1 || request.contentLength > 1 << 20) {
    problem("bad Content-Length");
    return s;
  }
  if (!request.bodyComplete) problem("body shorter than Content-Length");

  s.ballot = CmsFromDer(request.body);
  if (!s.ballot) {
    problem("body is no CMS object");
    ERR_clear_error();
    return s;
  }
  if (STACK_OF(X509)* certs = CMS_get1_certs(s.ballot.get())) {
    if (sk_X509_num(certs) > 0) s.voterSubject = NameLine(X509_get_subject_name(sk_X509_value(certs, 0)));
    sk_X509_pop_free(certs, X509_free);
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  const unsigned flags = CMS_BINARY | (voterTrust == nullptr ? CMS_NO_SIGNER_CERT_VERIFY : 0u);
  if (!out || CMS_verify(s.ballot.get(), nullptr, voterTrust, nullptr, out.get(), flags) != 1) {
    problem(voterTrust == nullptr ? "ballot signature does not verify" : "ballot signature or signer does not verify");
    ERR_clear_error();
    return s;
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  s.signedContent.assign(data, static_cast<size_t>(len));
  CMS_ReceiptRequest* rr = nullptr;
  CMS_SignerInfo* si = FirstSigner(s.ballot.get());
  if (si == nullptr || CMS_get1_ReceiptRequest(si, &rr) != 1) problem("no receipt request");
  CMS_ReceiptRequest_free(rr);
  ERR_clear_error();
  return s;
}

std::vector<std::pair<std::string, std::string>> FormFields(const std::string& content) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('&', start);
    if (end == std::string::npos) end = content.size();
    const std::string item = content.substr(start, end - start);
    const size_t eq = item.find('=');
    if (!item.empty())
      out.emplace_back(text::FormDecode(item.substr(0, eq)),
                       eq == std::string::npos ? "" : text::FormDecode(item.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

CmsPtr SignReceipt(CMS_ContentInfo* ballot, X509* signer, EVP_PKEY* key) {
  CMS_SignerInfo* si = FirstSigner(ballot);
  if (si == nullptr) return nullptr;
  return CmsPtr(CMS_sign_receipt(si, signer, key, nullptr, CMS_BINARY | CMS_NOSMIMECAP));
}

std::string StatusOk(const std::string& document) { return document.empty() ? "OK" : "OK " + document; }

std::string StatusErr(const std::string& text) { return "ERR " + text; }

std::string BuildReply(const std::string& status, const Bytes& body, BodyCoding coding) {
  std::string reply = "HTTP/1.1 200 OK\r\n";
  if (!status.empty()) reply += "Kovra-status: " + status + "\r\n";
  const std::string data(body.begin(), body.end());
  switch (coding) {
    case BodyCoding::None: reply += "\r\n"; break;
    case BodyCoding::Length: reply += "Content-length: " + std::to_string(data.size()) + "\r\n\r\n" + data; break;
    case BodyCoding::Chunked: {
      reply += "Transfer-Encoding: chunked\r\n\r\n";
      const size_t half = data.size() / 2;
      for (const std::string& chunk : {data.substr(0, half), data.substr(half)}) {
        if (chunk.empty()) continue;
        char size[24];
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        reply += std::string(size) + "\r\n" + chunk + "\r\n";
      }
      reply += "0\r\n\r\n";
      break;
    }
  }
  return reply;
}

Bytes CmsToDer(CMS_ContentInfo* cms) {
  unsigned char* buf = nullptr;
  const int len = cms != nullptr ? i2d_CMS_ContentInfo(cms, &buf) : -1;
  if (len <= 0) return {};
  OpenSslBytesPtr owner(buf);
  return Bytes(buf, buf + len);
}

CmsPtr CmsFromDer(const Bytes& der) {
  const unsigned char* p = der.data();
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

std::string NameLine(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return {};
  // For reading, not parsing: UTF-8 as it is, no escapes, ", " between parts.
  const unsigned long flags =
      (XN_FLAG_RFC2253 & ~(ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_ESC_2253 | XN_FLAG_SEP_MASK)) | XN_FLAG_SEP_CPLUS_SPC;
  X509_NAME_print_ex(bio.get(), name, 0, flags);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kovrax::ballotservice
