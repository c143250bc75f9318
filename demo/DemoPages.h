// The demo ballot service's pages: the voting page whose form posts to the agent, the success
// and error pages the agent redirects to, and the decoded view of a receipt and its ballot.
#pragma once
#include <string>
#include <vector>

#include "ReceiptView.h"

namespace kovrax::demo {

struct DemoSite {
  int port = 0;              // this service, https://localhost:port
  int agentPort = 0;         // the agent, http://127.0.0.1:agentPort
  bool agentWindow = false;  // the agent shows its window: it lets the voter choose the certificate
  std::string caParam;       // the "CA" parameter: permitted issuers of both kinds
  struct Cert {
    std::string label;
    std::string hash;  // SHA-1, upper-case hex, as the agent's "CertHash" wants it
  };
  std::vector<Cert> certs;
  std::string pin;  // the demo token's, shown on the page

  std::string Origin() const { return "https://localhost:" + std::to_string(port); }
  std::string Agent() const { return "http://127.0.0.1:" + std::to_string(agentPort); }
  // The form's target: the agent with every query parameter it reads, CertHash last.
  std::string FormAction(const std::string& certHash) const;
};

std::string HtmlEscape(const std::string& text);

std::string VotingPage(const DemoSite& site);
std::string OkPage(const DemoSite& site, const std::string& document);
std::string ErrPage(const DemoSite& site, const std::string& code, const std::string& text);
// Plain HTTP on the service's port: how to trust the demo's authority, and the way on.
std::string TrustHelpPage(const DemoSite& site);

std::string ReceiptHtml(const ballotservice::ReceiptView& view);
std::string ReceiptText(const ballotservice::ReceiptView& view);

}  // namespace kovrax::demo
