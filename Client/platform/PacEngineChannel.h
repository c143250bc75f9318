// The channel between the agent and the proxy script's program (kovrax-pac), descriptor 0 on
// the program's side. Both ends are in this tree; the program's side is treated as hostile.
//
// The agent first sends the job: a 32-bit length in host order, then the fields in PacJob's order
// (numbers as 64-bit host-order integers, texts as a 32-bit length and the bytes). From then on
// frames: a type byte, a 32-bit length in host order, the bytes. The program asks 'D' (resolve a
// name), 'E' (all addresses of a name), 'M' (this machine's address) and 'X' (all of its
// addresses), each answered by a '+' (with the text) or '-' frame; it tells 'A' (an alert text),
// 'L' (the script it was to fetch is here) or 'F' (the fetch failed, its last frame), and ends
// with '+' (the answer) or '-' (no answer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kovrax {

constexpr size_t kPacFrameHead = 5;
// A name takes at most 253 bytes; answers to questions at most this many.
constexpr size_t kPacNameMax = 253;
constexpr size_t kPacReplyMax = 254;
// The whole job; a longer script is not run.
constexpr size_t kPacJobMax = 8u << 20;
constexpr size_t kPacTimeZoneMax = 256;
constexpr size_t kPacProbeMax = 64;

struct PacJob {
  int64_t parent = -1;  // the agent: the program dies with it
  int64_t cpuSeconds = 1;
  int64_t addressSpaceExtra = 0;
  int64_t heapBytes = 0;
  int64_t fixedTimeMs = -1;
  std::string timeZone;  // the agent's TZ; empty: /etc/localtime
  std::string probe;     // tests only: what a probe program does once confined
  std::string script;
  std::string url;
  std::string host;
  // A script to fetch first (script then empty), with the download's limits.
  std::string scriptUrl;
  int64_t connectTimeoutMs = 0;
  int64_t totalTimeoutMs = 0;
  int64_t maxBytes = 0;
  std::string connectTo;   // DownloadLimits::connectTo, one entry a line
  std::string curlSoname;  // empty: libcurl.so.4
  std::string tempFolder;  // the agent's TMPDIR
};

// The job with its length in front.
std::string EncodePacJob(const PacJob& job);
// The job from the bytes after the length; false when they are not one.
bool DecodePacJob(const std::string& bytes, PacJob& job);

}  // namespace kovrax
