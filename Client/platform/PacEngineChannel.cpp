/*
 * Turns a PacJob into one byte string and back. EncodePacJob writes each number as 8 raw bytes in
 * host order and each text as a 4-byte length then its bytes, and prefixes the body with its own
 * 4-byte length. DecodePacJob reads the body without that prefix, field by field in the same
 * order, so both field lists must change together.
 */
#include "platform/PacEngineChannel.h"

#include <cstring>

namespace kovrax {

namespace {

void PutNumber(std::string& out, int64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

void PutText(std::string& out, const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(text);
}

struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;

  int64_t Number() {
    int64_t value = 0;
    // Comparing the bytes left, rather than adding to at, cannot overflow, because at never passes
    // the end.
    if (!ok || bytes.size() - at < sizeof value) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return value;
  }
  // max bounds each text on its own: a length of 5000 against kPacTimeZoneMax fails the read
  // before any copy.
  std::string Text(size_t max) {
    uint32_t n = 0;
    // Once a read fails, every later read returns empty or zero, so the caller checks ok once at
    // the end.
    if (!ok || bytes.size() - at < sizeof n) {
      ok = false;
      return {};
    }
    std::memcpy(&n, bytes.data() + at, sizeof n);
    at += sizeof n;
    if (n > max || bytes.size() - at < n) {
      ok = false;
      return {};
    }
    std::string text = bytes.substr(at, n);
    at += n;
    return text;
  }
};

}  // namespace

std::string EncodePacJob(const PacJob& job) {
  std::string body;
  PutNumber(body, job.parent);
  PutNumber(body, job.cpuSeconds);
  PutNumber(body, job.addressSpaceExtra);
  PutNumber(body, job.heapBytes);
  PutNumber(body, job.fixedTimeMs);
  PutText(body, job.timeZone);
  PutText(body, job.probe);
  PutText(body, job.script);
  PutText(body, job.url);
  PutText(body, job.host);
  PutText(body, job.scriptUrl);
  PutNumber(body, job.connectTimeoutMs);
  PutNumber(body, job.totalTimeoutMs);
  PutNumber(body, job.maxBytes);
  PutText(body, job.connectTo);
  PutText(body, job.curlSoname);
  PutText(body, job.tempFolder);
  std::string out;
  const auto n = static_cast<uint32_t>(body.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  return out + body;
}

bool DecodePacJob(const std::string& bytes, PacJob& job) {
  Reader r{bytes};
  job.parent = r.Number();
  job.cpuSeconds = r.Number();
  job.addressSpaceExtra = r.Number();
  job.heapBytes = r.Number();
  job.fixedTimeMs = r.Number();
  job.timeZone = r.Text(kPacTimeZoneMax);
  job.probe = r.Text(kPacProbeMax);
  job.script = r.Text(kPacJobMax);
  job.url = r.Text(kPacJobMax);
  job.host = r.Text(kPacJobMax);
  job.scriptUrl = r.Text(kPacJobMax);
  job.connectTimeoutMs = r.Number();
  job.totalTimeoutMs = r.Number();
  job.maxBytes = r.Number();
  job.connectTo = r.Text(kPacJobMax);
  job.curlSoname = r.Text(kPacJobMax);
  job.tempFolder = r.Text(kPacJobMax);
  // Trailing bytes, a short read, or a negative size all reject the whole job.
  return r.ok && r.at == bytes.size() && job.heapBytes >= 0 && job.addressSpaceExtra >= 0 && job.maxBytes >= 0;
}

}  // namespace kovrax
