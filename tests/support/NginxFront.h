// A real nginx on 127.0.0.1 in front of a TLS backend, as a ballot service may run behind one:
// it ends the agent's TLS with the certificate it is given and passes each request on over TLS
// (HTTP/1.1). Started with its own configuration in a temporary folder, stopped when it goes.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestPki.h"

namespace kovrax::test {

class NginxFront {
 public:
  // The nginx program, or empty when it is not installed (Debian's nginx-light).
  static std::string Binary();

  // Serves 127.0.0.1:Port() with cert and key, passing on to https://127.0.0.1:backendPort.
  // Throws std::runtime_error when nginx does not start listening within 10 s.
  NginxFront(X509* cert, EVP_PKEY* key, int backendPort);
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  int Port() const { return port_; }
  // nginx's error log so far.
  std::string ErrorLog() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace kovrax::test
