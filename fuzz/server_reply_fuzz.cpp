// The ballot server's reply as the agent reads it, through its line reader, on arbitrary bytes:
// the header alone, a chunked body alone, and the whole reply down to the CMS object. No crash,
// no read past the input, and the invariants the submission relies on.
#include <openssl/bio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "base/KovraException.h"
#include "net/LineReader.h"
#include "submission/ReplyReader.h"

using kovrax::fuzz::Check;
namespace sub = kovrax::submission;

namespace {

// The bytes as the TLS stream would hand them over: the agent's line reader on top.
kovrax::BioChainPtr Stream(const uint8_t* data, size_t size) {
  BIO* mem = BIO_new_mem_buf(data, static_cast<int>(size));
  BIO_set_mem_eof_return(mem, 0);
  return kovrax::BioChainPtr(BIO_push(kovrax::NewLineReaderBio(), mem));
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void Header(const uint8_t* data, size_t size) {
  kovrax::BioChainPtr bio = Stream(data, size);
  char status[512];
  std::memset(status, 'x', sizeof status);
  const int r = sub::ReadReplyHeader(bio.get(), status, sizeof status);
  Check(r >= -8 && r != -5 && r <= sub::kMaxReplyBody);
  Check(std::memchr(status, '\0', sizeof status) != nullptr);
  Check(std::strpbrk(status, "\r\n") == nullptr);
  if (r >= 0) Check(status[0] != '\0');  // a complete header names its status
  if (r == -2) Check(status[0] == '\0');
}

void ChunkedBody(const uint8_t* data, size_t size) {
  kovrax::BioChainPtr bio = Stream(data, size);
  kovrax::BioPtr body = sub::ReadChunkedBody(bio.get());
  if (!body) return;
  char* bytes = nullptr;
  const long len = BIO_get_mem_data(body.get(), &bytes);
  Check(len >= 0 && len <= sub::kMaxReplyBody && static_cast<size_t>(len) <= size);
}

void WholeReply(const uint8_t* data, size_t size) {
  kovrax::BioChainPtr bio = Stream(data, size);
  std::string status;
  try {
    kovrax::CmsPtr receipt = sub::ReadReceipt(bio.get(), status);
    Check(receipt != nullptr);
    Check(!StartsWith(status, "ERR "));  // a refusal never yields a receipt
    try {
      const std::string document = sub::ReceiptDocumentOf(status);
      Check(status == "OK" || StartsWith(status, "OK "));
      Check(document.size() <= 258);
    } catch (const kovrax::KovraException& e) {
      Check(e.Line == 1530);
    }
  } catch (const kovrax::KovraException& e) {
    const int lines[] = {1510, 1511, 1512, 1517, 1525};
    Check(std::find(std::begin(lines), std::end(lines), e.Line) != std::end(lines));
    // The server's reason reaches the voter as it sent it, and only a reason does.
    Check((e.Line == 1510) == StartsWith(status, "ERR "));
    if (e.Line == 1510) Check(e.Message() == status.substr(4));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  Header(data, size);
  ChunkedBody(data, size);
  WholeReply(data, size);
  return 0;
}
