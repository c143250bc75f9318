// The single failure type of the agent: a message-table text plus the place that raised it.
#pragma once
#include <exception>
#include <string>
#include <utility>

#include "base/Messages.h"
#include "base/RaiseSites.h"

namespace kovrax {

class KovraException : public std::exception {
 public:
  // By number: the message is the table entry.
  KovraException(std::string fileName, int number, int line, std::string functionName);
  // By number with arguments: the entry formatted with them.
  KovraException(std::string fileName, const FmtArgs& args, int number, int line, std::string functionName);
  // With a text already worded by the caller.
  KovraException(std::string fileName, std::string message, int line, std::string functionName);
  // The same, raised at a site of the table (RaiseSites.def).
  KovraException(std::string fileName, int number, const RaiseSite& at)
      : KovraException(std::move(fileName), number, at.Line, at.Function) {}
  KovraException(std::string fileName, const FmtArgs& args, int number, const RaiseSite& at)
      : KovraException(std::move(fileName), args, number, at.Line, at.Function) {}
  KovraException(std::string fileName, std::string message, const RaiseSite& at)
      : KovraException(std::move(fileName), std::move(message), at.Line, at.Function) {}

  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  std::string FileName;
  int Line = 0;
  std::string FunctionName;

 private:
  std::string message_;
};

// Raise sites: KOVRA_RAISE(MsgBadPort, site::kExecuteBadPort) or with arguments
// KOVRA_RAISE_ARGS(MsgPortInUse, site::kExecutePortInUse, {port}). A site gives the function text
// and the fixed Line the web page sees in error codes (not __LINE__); all of them are listed in
// base/RaiseSites.def.
#define KOVRA_RAISE(number, at) throw ::kovrax::KovraException(__FILE__, (number), (at))
#define KOVRA_RAISE_ARGS(number, at, ...) \
  throw ::kovrax::KovraException(__FILE__, ::kovrax::FmtArgs __VA_ARGS__, (number), (at))
// The common "call failed" raise: entry 1014 with the name of the failed call.
#define KOVRA_RAISE_CALL(callName, at) \
  throw ::kovrax::KovraException(__FILE__, ::kovrax::FmtArgs{std::string(callName)}, ::kovrax::MsgCallFailed, (at))
// With a text already worded (an entry altered, or a text the table does not hold).
#define KOVRA_RAISE_TEXT(message, at) throw ::kovrax::KovraException(__FILE__, std::string(message), (at))

}  // namespace kovrax
