// The demo's pages: the form's target as the agent reads it, and nothing the agent or the
// address bar hands the pages comes out as markup.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/Text.h"
#include "demo/DemoPages.h"
#include "gateway/GatewayText.h"

namespace kovrax::demo {
namespace {

// Headless unless window is set. The two certificates make the default pick, the first one (AAAA),
// tell apart from the other.
DemoSite Site(bool window) {
  DemoSite s;
  s.port = 8443;
  s.agentPort = 8081;
  s.agentWindow = window;
  s.caParam = "u1234abcd,s5678ef01";
  s.certs = {{"Demo Voter RSA", "AAAA"}, {"Demo Voter EC", "BBBB"}};
  s.pin = "1234";
  return s;
}

// The query of the form's target as the agent's GetParam sees it.
std::map<std::string, std::string> Params(const std::string& page) {
  // Takes the first action attribute and turns "&amp;" back into '&' as a browser would. It then
  // splits on '&' and the first '=' and form-decodes each value; a repeated name keeps its last
  // value. ErrUrl's inner '&' stays encoded until decoding, so it remains one value.
  const std::string head = "action=\"";
  size_t at = page.find(head);
  EXPECT_NE(at, std::string::npos);
  std::string action = page.substr(at + head.size(), page.find('"', at + head.size()) - at - head.size());
  // Each replacement shrinks the string, so the search restarts from the beginning until no
  // "&amp;" is left.
  for (size_t amp; (amp = action.find("&amp;")) != std::string::npos;) action.replace(amp, 5, "&");
  EXPECT_EQ(action.rfind("http://127.0.0.1:8081/?", 0), 0u) << action;
  std::map<std::string, std::string> out;
  size_t start = action.find('?') + 1;
  while (start < action.size()) {
    size_t end = action.find('&', start);
    if (end == std::string::npos) end = action.size();
    const std::string item = action.substr(start, end - start);
    out[item.substr(0, item.find('='))] = text::FormDecode(item.substr(item.find('=') + 1));
    start = end + 1;
  }
  return out;
}

TEST(DemoPagesTest, VotingFormNamesTheServiceAndPagesTheAgentAllowsAndEveryParameter) {
  // Both agent modes: headless must be told the certificate, while the window lets the voter pick.
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "headless");
    auto p = Params(VotingPage(Site(window)));
    // The gateway's IsAllowedUrlFor must accept each of the three URLs for the service's host and
    // port.
    for (const char* name : {"Server", "OkURL", "ErrUrl"})
      EXPECT_TRUE(http::IsAllowedUrlFor(p[name], "localhost:8443")) << name << " " << p[name];
    EXPECT_EQ(p["Server"], "https://localhost:8443/glasuj");
    EXPECT_EQ(p["OkURL"], "https://localhost:8443/ok?doc=$(Dokument)");
    EXPECT_EQ(p["ErrUrl"], "https://localhost:8443/err?code=$(Koda)&msg=$(Opis)");
    EXPECT_EQ(p["Povratnica"], "/povratnica");
    EXPECT_EQ(p["Glasovnica"], "/glasovnica");
    EXPECT_EQ(p["CA"], "u1234abcd,s5678ef01");
    for (const char* name : {"Profil", "Protocol", "Cipher"}) EXPECT_NE(p[name], "") << name;
    // With its window the agent lets the voter choose; headless it must be told.
    EXPECT_EQ(p.count("CertHash"), window ? 0u : 1u);
    if (!window) {
      EXPECT_EQ(p["CertHash"], "AAAA");
    }
  }
}

TEST(DemoPagesTest, TextsFromTheAddressAndTheCertificatesAreEscaped) {
  // Contains each of the five characters HtmlEscape replaces, so the expected escaped form checks
  // every replacement.
  const std::string evil = "<script>alert('x')</script>&\"";
  ballotservice::ReceiptView v;
  v.receipt.signer = evil;
  v.verifyError = evil;
  v.choices = {{evil, evil}};
  DemoSite site = Site(false);
  site.certs = {{evil, evil}};
  // The evil text enters ErrPage through code and text, OkPage through the document, ReceiptHtml
  // through signer, error and choices, and VotingPage through a certificate's label and hash.
  const std::string pages[] = {ErrPage(site, evil, evil), OkPage(site, evil), ReceiptHtml(v), VotingPage(site)};
  for (const std::string& page : pages) {
    EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace kovrax::demo
