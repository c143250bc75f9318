// THTTPHeader: the header of one browser request, read from the accepted connection. The body,
// if any, stays unread in the connection.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovrax {

// Bounds of one header read. The reader never holds more than MaxBytes, gives up when the header
// is not complete within TimeoutMs, and stops early when WakeFd (if any) becomes readable.
struct THeaderLimits {
  size_t MaxBytes = 64 * 1024;
  int TimeoutMs = 10000;
  int WakeFd = -1;
};

class THTTPHeader {
 public:
  explicit THTTPHeader(int socket, const THeaderLimits& limits = {});

  // A line ending in CR LF (never returned with it) and its length; 0 for an empty line or a closed
  // peer; -1 for a receive error, time-out or wake-up.
  int RecvLine(int socket, std::string& line);
  static std::string GetToken(const std::string& line, int n);
  std::string GetField(const std::string& name) const;
  std::string GetParam(const std::string& name, const std::string& def) const;

  std::string Method;
  std::string Version;
  std::string Path;
  std::vector<std::string> Params;  // name, value, name, value, ...
  std::vector<std::string> Lines;   // trimmed, request line first

 private:
  // Receives what has arrived, at most up to the header's end, into pending_; its byte count, 0
  // for a closed peer, -1 for an error or the owner's wake-up.
  int Receive(int socket);
  // True once the owner has asked the reader to stop.
  bool Woken() const;
  // False on the owner's wake-up or a failed wait; raises when the header's time is up.
  bool WaitReadable(int socket);

  THeaderLimits limits_;
  std::string pending_;   // received, not yet returned as lines
  std::string received_;  // the last bytes received, for finding the header's end
  size_t consumed_ = 0;
  long long deadline_ = 0;  // steady-clock milliseconds
};

// The pure parts of the reader.
namespace http {
// How many of the peeked bytes belong to the header: up to and including the CR LF of its first
// empty line, else all of them (none when before already holds that line). before is what was
// received before them: its last three bytes, or all of it when shorter (the stream starts with
// the first line).
size_t HeaderConsumeLength(std::string_view before, const char* peek, size_t n);
// The query decoding of a parameter name or value ("+" and "%XX").
std::string DecodeQueryComponent(const std::string& s);
// The query text as name, value, name, value, ...
std::vector<std::string> ParseQuery(const std::string& query);
}  // namespace http

}  // namespace kovrax
