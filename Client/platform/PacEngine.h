// Evaluation of proxy auto-configuration scripts: FindProxyForURL(url, host) with the helper
// functions browsers give scripts. The script comes from the network, so it runs in a program of
// its own (kovrax-pac), started afresh for each evaluation with an empty environment: it never
// holds any of the caller's memory, keeps only its channel to the caller, cannot gain privileges,
// may make no system call that opens a file or a socket, and is bounded in time, processor time
// and memory. Name look-ups are made by the caller, on the program's request, within the time
// limit and at most kPacLookupsMax of them.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "platform/Download.h"
#include "platform/PacEngineHelpers.h"

namespace kovrax {

struct PacLimits {
  int timeoutMs = 5000;          // the whole evaluation, name look-ups included
  int cpuSeconds = 0;            // processor time of the script's process; 0: timeoutMs rounded up, plus one
  size_t heapBytes = 64u << 20;  // script heap
  int lookupTimeoutMs = 2000;    // one name look-up
  NameLookup lookup;             // null: the system resolver
  NameLookup lookupAll;          // dnsResolveEx(), its text a ";" list; null: the system resolver
  long long fixedTimeMs = -1;    // clock for the date and time functions; -1: now
  // myIpAddress(); null: OutwardIPv4Address of this machine.
  std::function<std::string()> myAddress;
  // myIpAddressEx(); null: MachineAddresses of this machine.
  std::function<std::string()> myAddresses;
  // Each text the script passes to alert(), made printable; null: dropped.
  std::function<void(const std::string&)> alert;
  // Called once when the script asks for more look-ups than kPacLookupsMax.
  std::function<void()> lookupsCapped;
  // The script's program; empty: PacProgramPath().
  std::string program;
  // Tests only: what a probe program in place of kovrax-pac does once confined, before the script.
  std::string confinedProbe;
};

// Longest answer handed back; longer ones are cut.
constexpr size_t kPacAnswerMax = 4096;
// Most alert() texts passed on per evaluation, and the longest kept.
constexpr int kPacAlertsMax = 16;
constexpr size_t kPacAlertMax = 300;
// Most name look-ups (dnsResolve, isResolvable, dnsResolveEx) answered per evaluation; the rest
// fail. Longer names than 253 bytes are never looked up.
constexpr int kPacLookupsMax = 32;

enum class PacOutcome {
  Answered,    // FindProxyForURL returned a string
  Failed,      // the script is broken, throws, returns anything else, or its process died
  TimedOut,    // the time limit or the processor time ran out
  NoProgram,   // the script's program is missing or cannot be started
  NotFetched,  // the script to fetch could not be had within the download's limits
};

// kovrax-pac where the package installs it relative to the running program, else beside it (a
// build tree).
std::string PacProgramPath();

PacOutcome RunPacScript(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                        const PacLimits& limits = {});

// The script at scriptUrl, fetched by the script's program itself before it confines itself (so
// that the fetch, too, runs where none of the caller's memory is), then evaluated as RunPacScript
// does. The download's limits as DownloadText has them; the evaluation's time starts once the
// script is there.
PacOutcome FetchAndRunPacScript(const std::string& scriptUrl, const DownloadLimits& download, const std::string& url,
                                const std::string& host, std::string& answer, const PacLimits& limits = {});

// True with the script's answer when RunPacScript answered.
bool EvaluatePac(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                 const PacLimits& limits = {});

// The helper functions every script may call, in JavaScript, defined by a function (natives, global).
extern const char* const kPacPrelude;

}  // namespace kovrax
