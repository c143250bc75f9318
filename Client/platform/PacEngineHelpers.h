// The four operations a proxy auto-configuration script reaches the network through, with the
// result codes the script engine expects, and a name look-up that cannot hang.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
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

// The helpers of the IPv6-aware script functions, as Chromium defines them.
// Every address of a name, IPv6 and IPv4, in the resolver's order, joined by ";" (a NameLookup
// whose text is that list).
int LookupAllNow(const std::string& host, std::string& list);
// dnsResolveEx: a numeric host as it is, a name's list through lookupAll; empty when there is
// none. A list longer than capacity loses its last entries.
std::string ResolveHostNameEx(const std::string& host, size_t capacity, const NameLookup& lookupAll);
// isInNetEx: ip a numeric address, prefix "address/bits" of the same family.
bool IsInNetEx(const std::string& ip, const std::string& prefix);
// sortIpAddressList: the ";"-separated addresses (white space ignored), IPv6 before IPv4 and each
// ascending; none when the list is empty or an entry is no address.
std::optional<std::string> SortIpAddressList(const std::string& list);
// myIpAddressEx: this machine's addresses of both families, neither loopback nor link-local,
// joined by ";" and cut to capacity by whole entries.
std::string MachineAddresses(size_t capacity);

// The address other machines see this one at, as myIpAddress() gives it: the interface the
// outward route leaves by (routed), else the first address of the host name that is not a
// loopback one (the host name often resolves to 127.0.1.1); empty when neither has one.
std::string OutwardIPv4Address(const std::string& routed, const std::vector<std::string>& hostNameAddresses);
// The same for this machine; a host name look-up is given up after timeoutMs.
std::string OutwardIPv4Address(int timeoutMs);

}  // namespace kovrax
