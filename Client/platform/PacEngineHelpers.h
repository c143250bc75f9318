// The four operations a proxy auto-configuration script reaches the network through, with the
// result codes the script engine expects, and a name look-up that cannot hang.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kovrax {

constexpr int kPacOk = 0;
constexpr int kPacOutOfMemory = 8;
constexpr int kPacInsufficientBuffer = 122;
constexpr int kPacInternalError = 12004;
constexpr int kPacNameNotResolved = 12007;

// The first IPv4 address of a name as dotted text: 0, or an EAI_* code (EAI_AGAIN on time-out).
using NameLookup = std::function<int(const std::string& host, std::string& dotted)>;

// The system resolver, giving up on a name after timeoutMs. A look-up that overruns is left to
// finish on its own thread; its answer is dropped.
int LookupIPv4Bounded(const std::string& host, std::string& dotted, int timeoutMs);
// Any look-up given up after timeoutMs in the same way (EAI_AGAIN).
int LookupBounded(const NameLookup& lookup, const std::string& host, std::string& dotted, int timeoutMs);

// A numeric host is returned as it is, a name through lookup. buffer receives the text when it
// fits in capacity bytes with its terminator; otherwise *needed is set and 122 returned.
int ResolveHostName(const std::string& host, std::string& buffer, size_t capacity, size_t* needed,
                    const NameLookup& lookup);
bool IsResolvable(const std::string& host, const NameLookup& lookup);
// address and net must be dotted IPv4 addresses, the net compared masked as the address is; a
// mask that is not one reads as 255.255.255.255.
bool IsInNet(const std::string& address, const std::string& net, const std::string& mask);

// The address other machines see this one at, as myIpAddress() gives it: the interface the
// outward route leaves by (routed), else the first address of the host name that is not a
// loopback one (the host name often resolves to 127.0.1.1); empty when neither has one.
std::string OutwardIPv4Address(const std::string& routed, const std::vector<std::string>& hostNameAddresses);
// The same for this machine; a host name look-up is given up after timeoutMs.
std::string OutwardIPv4Address(int timeoutMs);

}  // namespace kovrax
