/*
 * Renders the demo ballot service's pages as strings: the voting form that posts to the local
 * agent, the success and error pages the agent sends the browser to, the page on trusting the demo
 * authority, and an HTML or plain-text view of a receipt with its ballot. Each HTML page is Head,
 * its own body, then kTail. Text from the request, the certificates or the receipt passes through
 * HtmlEscape before it reaches HTML. Row takes its value as ready markup, so callers escape it
 * first. DemoSite supplies the addresses; FormAction builds the agent URL, and VotingPage escapes
 * it into the form.
 */
#include "DemoPages.h"

#include "base/Text.h"

namespace kovrax::demo {
namespace {

// The style sheet inlined into each page's head; the ok, bad, note and mono classes are used
// below.
const char* const kStyle = R"(<style>
body { font-family: Arial, sans-serif; background-color: #f2f2f2; color: #333; margin: 0; padding: 40px 0; }
main { max-width: 760px; margin: 0 auto; background: #fff; padding: 24px 32px; border-radius: 10px;
       box-shadow: 0 0 10px rgba(0, 0, 0, 0.1); }
h1 { margin-top: 0; }
fieldset { border: 1px solid #ccc; border-radius: 6px; margin: 16px 0; }
label { display: block; margin: 6px 0; }
button { font-size: 1.1em; padding: 8px 24px; border: 0; border-radius: 6px; background: #1d5fa8; color: #fff;
         cursor: pointer; }
table { border-collapse: collapse; width: 100%; margin: 8px 0 16px; }
td, th { text-align: left; vertical-align: top; padding: 4px 8px; border-bottom: 1px solid #eee; }
th { width: 34%; color: #555; font-weight: normal; }
code { font-family: monospace; }
.mono { font-family: monospace; word-break: break-all; }
.ok { color: #17702b; font-weight: bold; }
.bad { color: #a51d1d; font-weight: bold; }
.note { color: #666; font-size: 0.9em; }
</style>
)";

// Lines end in CRLF; only the title is escaped, and kStyle goes in as is.
std::string Head(const std::string& title) {
  // The form posts from https to the agent's http address: without this policy the browser
  // sends "Origin: null" for it, and the agent serves only the ballot service's own pages.
  return "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n<meta charset=\"UTF-8\">\r\n"
         "<meta name=\"referrer\" content=\"origin-when-cross-origin\">\r\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n<title>" +
         HtmlEscape(title) + "</title>\r\n" + kStyle + "</head>\r\n<body>\r\n";
}

const char* const kTail = "</body>\r\n</html>\r\n";

// The name is escaped here, but valueHtml is inserted unchanged, so any outside text inside it
// must already be escaped.
std::string Row(const std::string& name, const std::string& valueHtml) {
  return "<tr><th>" + HtmlEscape(name) + "</th><td>" + valueHtml + "</td></tr>\n";
}

// Both labels are escaped; the ok or bad class gives the color from kStyle.
std::string Verdict(bool ok, const std::string& yes, const std::string& no) {
  return ok ? "<span class=\"ok\">" + HtmlEscape(yes) + "</span>" : "<span class=\"bad\">" + HtmlEscape(no) + "</span>";
}

// The two fields of the signed content that ReceiptHtml labels as added by the agent.
bool AddedByAgent(const std::string& name) { return name == "Kovra-Streznik" || name == "Kovra-Profil"; }

// Fixed names, inserted unescaped into the radio buttons.
const char* const kCandidates[] = {"Ana Kovač", "Boris Zupan", "Cvetka Horvat"};

}  // namespace

// Replaces each of the five characters that can close an attribute or open markup with its entity.
// Every other byte passes unchanged, so UTF-8 sequences survive. Example: `a<"b` becomes
// `a&lt;&quot;b`.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Values are form-encoded here, except Povratnica, Glasovnica and Cipher, which are written
// already encoded. The $(…) placeholders travel literally in OkURL and ErrUrl; the /ok and /err
// handlers later read doc, code and msg from their queries.
std::string DemoSite::FormAction(const std::string& certHash) const {
  const std::string origin = Origin();
  std::string action = Agent() + "/?Server=" + text::FormEncode(origin + "/glasuj") +
                       "&OkURL=" + text::FormEncode(origin + "/ok?doc=$(Dokument)") +
                       "&ErrUrl=" + text::FormEncode(origin + "/err?code=$(Koda)&msg=$(Opis)") +
                       "&Povratnica=%2Fpovratnica&Glasovnica=%2Fglasovnica&Profil=3016" +
                       "&CA=" + text::FormEncode(caParam) + "&Protocol=TLSv12&Cipher=ECDHE%2BAESGCM";
  // CertHash must stay last, because the page's script strips it with a regex anchored at the end.
  // An empty hash leaves the parameter out.
  if (!certHash.empty()) action += "&CertHash=" + text::FormEncode(certHash);
  return action;
}

std::string VotingPage(const DemoSite& site) {
  // The agent's window lets the voter choose; without it the page names the certificate.
  const std::string defaultHash = site.agentWindow || site.certs.empty() ? "" : site.certs.front().hash;
  std::string page = Head("KovraX demo ballot");
  page += "<main>\n<h1>Demo ballot</h1>\n";
  page +=
      "<p>Mayor of the demo town: choose one candidate and cast the ballot. The KovraX agent on this computer "
      "signs it with a certificate of the demo token and sends it to this demo ballot service, which answers "
      "with a signed receipt.</p>\n";
  // The whole URL is escaped once more, so its '&' separators appear as "&amp;" in the markup and
  // the browser restores them.
  page += "<form id=\"ballot\" method=\"post\" enctype=\"application/x-www-form-urlencoded\" action=\"" +
          HtmlEscape(site.FormAction(defaultHash)) + "\">\n<fieldset><legend>Mayor</legend>\n";
  // Only the first candidate is checked, so the form starts with one choice made.
  bool first = true;
  for (const char* name : kCandidates) {
    page += std::string("<label><input type=\"radio\" name=\"kandidat\" value=\"") + name + "\"" +
            (first ? " checked" : "") + "> " + name + "</label>\n";
    first = false;
  }
  page += "</fieldset>\n";
  // DemoServer's Ballot refuses a ballot whose signed content has a field named zavrni, whatever
  // its value.
  page +=
      "<label><input type=\"checkbox\" name=\"zavrni\" value=\"da\"> Ask the service to refuse this ballot "
      "(to see the error page)</label>\n";
  page += "<label>Certificate: <select id=\"cert\">\n";
  // The empty option goes with the empty default hash of the window case; choosing it drops
  // CertHash from the action.
  if (site.agentWindow) page += "<option value=\"\" selected>choose in the agent's window</option>\n";
  // The option equal to defaultHash is selected, so the shown choice and the action's CertHash
  // agree on load.
  for (const auto& c : site.certs)
    page += "<option value=\"" + HtmlEscape(c.hash) + "\"" + (c.hash == defaultHash ? " selected" : "") + ">" +
            HtmlEscape(c.label) + "</option>\n";
  page += "</select></label>\n<p><button type=\"submit\">Cast the ballot</button></p>\n</form>\n";
  page +=
      "<p class=\"note\">Demo token PIN: <code>" + HtmlEscape(site.pin) + "</code>" +
      (site.agentWindow ? " (the agent asks for it in its window)" : " (the agent is headless and uses it itself)") +
      ". The form posts to the agent at <code>" + HtmlEscape(site.Agent()) +
      "</code>; the query names the ballot service, the success and error pages, the receipt and ballot "
      "download paths, the profile, the permitted authorities, the TLS protocol and cipher and, when chosen "
      "here, the certificate.</p>\n";
  // getAttribute returns the unescaped action. On each change the script appends the chosen hash
  // to that base, with any trailing CertHash removed. The regex matches upper-case hex only, the
  // form documented for DemoSite::Cert.
  page += "<script>\nconst form = document.getElementById('ballot');\nconst base = " +
          std::string("form.getAttribute('action').replace(/&CertHash=[0-9A-F]*$/, '');\n") +
          "document.getElementById('cert').addEventListener('change', e => {\n"
          "  form.setAttribute('action', base + (e.target.value ? '&CertHash=' + e.target.value : ''));\n});\n"
          "</script>\n";
  page += "</main>\n";
  return page + kTail;
}

std::string OkPage(const DemoSite& site, const std::string& document) {
  std::string page = Head("Ballot accepted");
  // The data attributes carry the agent's receipt and ballot URLs for the script below.
  page += "<main id=\"ok\" data-receipt=\"" + HtmlEscape(site.Agent() + "/povratnica") + "\" data-ballot=\"" +
          HtmlEscape(site.Agent() + "/glasovnica") + "\">\n<h1>Ballot accepted</h1>\n";
  page += "<p>The agent verified the service's signed receipt and sent the browser here.";
  if (!document.empty()) page += " Receipt number: <code>" + HtmlEscape(document) + "</code>.";
  page += "</p>\n<div id=\"view\">Fetching the receipt and the signed ballot from the agent&hellip;</div>\n";
  page += "<p id=\"downloads\"></p>\n<p><a href=\"/\">Back to the ballot</a></p>\n</main>\n";
  // Fetches the receipt, then the ballot, from the agent and posts both in one body to /razlozi,
  // with the receipt's length in the query so the server can split them. The HTML it returns
  // replaces the view, and both files are offered as downloads.
  page += R"(<script>
const main = document.getElementById('ok');
const view = document.getElementById('view');
async function bytes(url) {
  const r = await fetch(url);
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.arrayBuffer();
}
function link(data, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([data], {type: 'application/octet-stream'}));
  a.download = name;
  a.textContent = name;
  return a;
}
(async () => {
  try {
    const receipt = await bytes(main.dataset.receipt);
    const ballot = await bytes(main.dataset.ballot);
    const r = await fetch('/razlozi?receipt=' + receipt.byteLength,
                          {method: 'POST', body: new Blob([receipt, ballot])});
    view.innerHTML = await r.text();
    const d = document.getElementById('downloads');
    d.append('Downloads: ', link(receipt, 'povratnica.der'), ' ', link(ballot, 'glasovnica.der'));
  } catch (e) {
    view.textContent = 'The agent did not give the receipt and the ballot (' + e.message +
                       '): they can be fetched only until the next ballot is posted to it.';
  }
})();
</script>
)";
  return page + kTail;
}

// code and text come from the /err query and are escaped inside elements with fixed ids.
std::string ErrPage(const DemoSite&, const std::string& code, const std::string& text) {
  std::string page = Head("Ballot not cast");
  page += "<main id=\"err\">\n<h1>Ballot not cast</h1>\n<p>The agent sent the browser here after a failure.</p>\n";
  page += "<table>\n" + Row("Error code", "<code id=\"code\">" + HtmlEscape(code) + "</code>") +
          Row("Error text", "<span id=\"text\">" + HtmlEscape(text) + "</span>") + "</table>\n";
  page += "<p><a href=\"/\">Back to the ballot</a></p>\n</main>\n";
  return page + kTail;
}

// DemoServer sends this page for plain-HTTP requests to the service's port; the same handler
// answers the /demo-root.crt link.
std::string TrustHelpPage(const DemoSite& site) {
  std::string page = Head("KovraX demo: trust the demo authority");
  page += "<main>\n<h1>Trust the demo's authority first</h1>\n";
  page +=
      "<p>The voting page is served over HTTPS with a certificate of the demo's own authority, which this "
      "browser does not know. Import <a href=\"/demo-root.crt\">demo-root.crt</a> as an authority trusted to "
      "identify websites (Firefox: Settings, Privacy &amp; Security, Certificates, View Certificates, "
      "Authorities, Import; Chromium: Settings, Privacy and security, Security, Manage certificates, "
      "Authorities, Import), or accept the browser's warning once for this run. The authority may only name "
      "localhost; remove it again when done.</p>\n";
  page += "<p>Then go on to the voting page: <a href=\"" + HtmlEscape(site.Origin() + "/") + "\">" +
          HtmlEscape(site.Origin() + "/") + "</a></p>\n</main>\n";
  return page + kTail;
}

// Receipt facts first, then the ballot's; an empty verifyError shows as "unknown reason". Each
// choice row is labelled with its field name, and the agent's fields are marked.
std::string ReceiptHtml(const ballotservice::ReceiptView& v) {
  std::string out = "<h2>Receipt (povratnica)</h2>\n<table>\n";
  out += Row("Verified against the ballot",
             Verdict(v.receiptVerified, "yes: signature, signer's chain and receipt rules",
                     "no: " + (v.verifyError.empty() ? std::string("unknown reason") : v.verifyError)));
  out += Row("Signer", "<span id=\"receipt-signer\">" + HtmlEscape(v.receipt.signer) + "</span>");
  out += Row("Signer's issuer", HtmlEscape(v.receipt.issuer));
  out += Row("Signing time", "<span id=\"receipt-time\">" + HtmlEscape(v.receipt.signingTime) + "</span>");
  out += Row("Content type", HtmlEscape(v.receipt.contentType));
  out += "</table>\n<h2>Signed ballot (glasovnica)</h2>\n<table>\n";
  out += Row("Voter's signature", Verdict(v.ballotVerified, "valid", "not valid"));
  out += Row("Voter", HtmlEscape(v.ballot.signer));
  out += Row("Voter's issuer", HtmlEscape(v.ballot.issuer));
  out += Row("Signing time", HtmlEscape(v.ballot.signingTime));
  for (const auto& [name, value] : v.choices)
    out += Row(name + (AddedByAgent(name) ? " (added by the agent)" : ""),
               "<span class=\"mono\">" + HtmlEscape(value) + "</span>");
  return out + "</table>\n";
}

// The same facts as ReceiptHtml in "key: value" lines, unescaped because they are served as plain
// text. A failure prints "no: " followed by verifyError, even when it is empty.
std::string ReceiptText(const ballotservice::ReceiptView& v) {
  std::string out;
  out += "receipt verified: " + std::string(v.receiptVerified ? "yes" : "no: " + v.verifyError) + "\n";
  out += "receipt signer: " + v.receipt.signer + "\n";
  out += "receipt signing time: " + v.receipt.signingTime + "\n";
  out += "ballot signature: " + std::string(v.ballotVerified ? "valid" : "not valid") + "\n";
  out += "voter: " + v.ballot.signer + "\n";
  out += "ballot signing time: " + v.ballot.signingTime + "\n";
  for (const auto& [name, value] : v.choices) out += "choice " + name + " = " + value + "\n";
  return out;
}

}  // namespace kovrax::demo
