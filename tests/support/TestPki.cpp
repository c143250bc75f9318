/*
 * Builds test keys and certificates with OpenSSL. IssueCert fills a version 3 certificate from a
 * CertSpec and signs it with SHA-256. MakeCa and ServerChain stack such certificates into roots,
 * intermediates and servers. The remaining helpers encode certificates and keys as DER, PEM or
 * SHA-1 hex, and give tests files, folders and shell commands. Failures passed to Check become
 * std::runtime_error.
 */
#include "support/TestPki.h"

#include "base/SslOwners.h"
#include "pki/TrustAnchors.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kovrax::test {
namespace {

// Fixture setup aborts with an exception named after the failed step instead of handing null
// objects to the test.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set so that the key identifier extensions can be computed. With no
  // config database, values cannot refer to config sections.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after; -1 appends it
  // at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// What write puts into a memory BIO.
template <class Write>
std::string ThroughMemBio(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr, "BIO_new");
  write(bio.get());
  char* data = nullptr;
  // The memory BIO still owns data, so it is copied into the string before bio is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  // Empty fields are left out, so a spec without O or OU gives a shorter subject.
  if (value.empty()) return;
  // Length -1 makes OpenSSL use strlen, and loc -1 appends, so entries appear in call order: O,
  // OU, CN, emailAddress.
  Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0) == 1,
        "name");
}

}  // namespace

KeyPtr MakeRsaKey(int bits) {
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Check(key != nullptr, "RSA key");
  return key;
}

KeyPtr MakeEcKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key");
  return key;
}

CertPtr IssueCert(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The value 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  long serial = spec.serial;
  if (serial == 0) {
    unsigned char r[4];
    RAND_bytes(r, sizeof r);
    // r[3] keeps only its low seven bits, so the four bytes give 31 disjoint bits, and adding 1
    // puts the serial in 1..2^31, never 0. Bytes 00 00 01 FF give (1<<7)|0x7F = 255, so the serial
    // is 256.
    serial = 1 + ((long(r[0]) << 23) | (long(r[1]) << 15) | (long(r[2]) << 7) | (r[3] & 0x7F));
  }
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The default notBefore of -3600 makes a fresh certificate valid from an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterOffset);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddName(name, "O", spec.o);
  AddName(name, "OU", spec.ou);
  AddName(name, "CN", spec.cn);
  AddName(name, "emailAddress", spec.email);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subjectKey);
  // Without an issuer, the certificate names itself as issuer and serves as its own issuer for the
  // key identifiers.
  X509* issuerCert = issuer ? issuer : cert.get();
  if (spec.ca) {
    AddExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), issuerCert, NID_basic_constraints, "CA:FALSE");
  }
  AddExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  // authorityKeyIdentifier is added only under a real issuer, taken from that issuer's subject key
  // identifier.
  if (issuer) AddExt(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!spec.keyUsage.empty()) AddExt(cert.get(), issuerCert, NID_key_usage, spec.keyUsage);
  if (!spec.extKeyUsage.empty()) AddExt(cert.get(), issuerCert, NID_ext_key_usage, spec.extKeyUsage);
  std::string san;
  for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(cert.get(), issuerCert, NID_subject_alt_name, san);
  // A self-signed certificate is signed with its own key.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// CA keys are EC: RSA key generation would dominate the run time of every test that makes a PKI.
Authority MakeCa(const std::string& cn, const std::string& o, const Authority* parent) {
  Authority a;
  a.key = MakeEcKey();
  CertSpec spec;
  spec.cn = cn;
  spec.o = o;
  spec.ca = true;
  // Ten years of 365 days: 315360000 seconds.
  spec.notAfterOffset = 10L * 365 * 24 * 3600;
  a.cert = parent ? IssueCert(spec, a.key.get(), *parent) : IssueCert(spec, a.key.get());
  return a;
}

CertPtr IssueCert(const CertSpec& spec, EVP_PKEY* subjectKey, const Authority& issuer) {
  return IssueCert(spec, subjectKey, issuer.cert.get(), issuer.key.get());
}

CertSpec ServerSpec(const std::string& host) {
  CertSpec spec;
  spec.cn = host;
  spec.dnsNames = {host};
  spec.ipAddresses = {"127.0.0.1"};
  spec.extKeyUsage = "serverAuth";
  return spec;
}

// Members are built in declaration order, so root exists before sub, and key before both server
// certificates, which share it.
ServerChain::ServerChain(const std::string& host)
    : root(MakeRootCa("Test Server Root")),
      sub(MakeSubCa("Test Server CA", root)),
      foreign(MakeRootCa("Foreign Root")),
      key(MakeEcKey()),
      server(IssueCert(ServerSpec(host), key.get(), sub)),
      foreignServer(IssueCert(ServerSpec(host), key.get(), foreign)) {}

void PutInSlot(AuthorityTable& table, std::size_t slot, X509* cert) {
  // at() throws std::out_of_range for a slot past the end, before anything is written.
  table.Slots.at(slot).Der = ToDer(cert);
  table.Slots.at(slot).Prefix = ThumbprintPrefix(cert);
}

std::string ThumbprintPrefix(X509* cert) { return Sha1Hex(cert).substr(0, 8); }

std::string ToPem(X509* cert) {
  return ThroughMemBio([cert](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

std::string KeyToPem(EVP_PKEY* key) {
  return ThroughMemBio([key](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

Bytes KeyToPkcs8Der(EVP_PKEY* key) {
  const std::string der =
      ThroughMemBio([key](BIO* bio) { i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  return Bytes(der.begin(), der.end());
}

std::string Sha1Hex(X509* cert, bool upper) {
  // SHA-1 gives 20 bytes, so the result is 40 hex digits.
  unsigned char md[20];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, upper ? "%02X" : "%02x", md[i]);
    out += hex;
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void WriteFile(const std::string& path, const Bytes& data) { WriteFile(path, std::string(data.begin(), data.end())); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces XXXXXX in tmpl in place and creates the folder with owner-only access.
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  // Also -1 when the command ended by a signal rather than by exiting.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kovrax::test
