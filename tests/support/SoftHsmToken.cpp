/*
 * Builds SoftHSM tokens for tests by running a fixture shell script, which makes a token from key
 * and certificate files in a private temporary folder, then points SOFTHSM2_CONF at that folder's
 * configuration. It also turns a token key into an OpenSSL EVP_PKEY bound to its certificate, and
 * supplies a PIN prompt that answers from a scripted list.
 */
#include "support/SoftHsmToken.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "platform/pkcs11/PlatformKeys.h"

namespace kovrax::test {
namespace {

// Single quotes for the shell; the texts come from tests but may hold blanks.
std::string Quote(const std::string& s) {
  std::string out = "'";
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TokenObject MakeTokenObject(const std::string& id, EVP_PKEY* key, X509* cert, const std::string& label) {
  TokenObject o;
  o.Id = id;
  if (key) o.KeyPem = KeyToPem(key);
  if (cert) o.CertDer = ToDer(cert);
  o.Label = label;
  return o;
}

std::string SoftHsmToken::ScriptPath() { return std::string(KOVRAX_TEST_FIXTURES) + "/make-token.sh"; }

SoftHsmToken::SoftHsmToken(const std::string& label, const std::string& pin, const std::vector<TokenObject>& objects,
                           const std::string& soPin)
    : label_(label), pin_(pin) {
  // The memory-backed /dev/shm is tried first; mkdtemp fills in the XXXXXX in place.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/kovrax-token-XXXXXX";
    if (mkdtemp(tmpl.data())) {
      dir_ = tmpl;
      break;
    }
  }
  if (dir_.empty()) throw std::runtime_error("SoftHsmToken: no temporary folder");
  try {
    AddToken(label, pin, objects, soPin);
  } catch (...) {
    // A throwing constructor runs no destructor, so the folder is removed here before the
    // exception goes on.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

SoftHsmToken::~SoftHsmToken() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Process-wide; each AddToken sets it again.
void SoftHsmToken::Activate() const { setenv("SOFTHSM2_CONF", ConfPath().c_str(), 1); }

void SoftHsmToken::AddToken(const std::string& label, const std::string& pin, const std::vector<TokenObject>& objects,
                            const std::string& soPin) {
  std::string cmd =
      Quote(ScriptPath()) + " -d " + Quote(Dir()) + " -l " + Quote(label) + " -p " + Quote(pin) + " -s " + Quote(soPin);
  std::vector<std::string> written;
  for (const auto& o : objects) {
    // files_ keeps counting across calls, so a later AddToken never overwrites earlier files.
    std::string n = std::to_string(++files_);
    std::string keyFile, certFile;
    if (!o.KeyPem.empty()) {
      keyFile = Dir() + "/key" + n + ".p8";
      WriteFile(keyFile, o.KeyPem);
      written.push_back(keyFile);
    }
    if (!o.CertDer.empty()) {
      certFile = Dir() + "/cert" + n + ".der";
      WriteFile(certFile, o.CertDer);
      written.push_back(certFile);
    }
    // A missing key or certificate leaves its field empty between the colons.
    cmd += " -o " + Quote(o.Id + ":" + keyFile + ":" + certFile + ":" + o.Label);
  }
  std::string output;
  int rc = RunCommand(cmd, &output);
  // The key and certificate files are deleted whether or not the script succeeded.
  for (const auto& f : written) std::remove(f.c_str());
  if (rc != 0) throw std::runtime_error("make-token.sh failed (" + std::to_string(rc) + "): " + output);
  Activate();
}

void SoftHsmToken::DeleteToken(const std::string& label) {
  std::string output;
  // SOFTHSM2_CONF is set for this one command only.
  int rc = RunCommand("SOFTHSM2_CONF=" + Quote(ConfPath()) + " softhsm2-util --delete-token --token " + Quote(label),
                      &output);
  if (rc != 0) throw std::runtime_error("softhsm2-util --delete-token failed: " + output);
}

EVP_PKEY* MakePlatformSignerKey(KeyStorage& keys, const CertContextPtr& cert, IPinPrompt* pin) {
  std::unique_ptr<TokenKey> tokenKey = keys.AcquirePrivateKey(*cert, pin);
  if (!tokenKey) return nullptr;
  return MakePlatformSignerKey(cert, std::move(tokenKey));
}

EVP_PKEY* MakePlatformSignerKey(const CertContextPtr& cert, std::unique_ptr<TokenKey> tokenKey, bool ownsKey) {
  if (!cert || !tokenKey) return nullptr;
  CertPtr x509 = FromDer(cert->Der);
  if (!x509) return nullptr;
  auto record = std::make_unique<PlatformKeyContext>();
  record->Certificate = cert;
  record->KeySpec = CERT_NCRYPT_KEY_SPEC;
  record->OwnsKey = ownsKey;
  // Ownership of the token key moves into the record; KeyHandle refers to the same object.
  record->AcquiredKey = tokenKey.release();
  record->KeyHandle = record->AcquiredKey;
  return BindTokenKey(x509.get(), std::move(record)).release();
}

std::optional<std::string> ScriptedPinPrompt::AskPinFor(const PinRequest& request) {
  lastToken_ = request.TokenLabel;
  lastCert_ = request.CertName;
  retries_.push_back(request.Retry);
  if (answers_.empty()) return std::nullopt;
  // The n-th call gets the n-th answer, and calls past the end of the list repeat the last one:
  // with two answers, the third call gets answers_[1]. An empty list yields nullopt.
  return answers_[std::min(retries_.size(), answers_.size()) - 1];
}

}  // namespace kovrax::test
