#include "app/Headless.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/Codepage.h"
#include "base/DiagnosticsLog.h"
#include "base/Environment.h"
#include "base/KovraException.h"
#include "base/Messages.h"
#include "base/Settings.h"
#include "app/TerminalCertChooser.h"
#include "app/TerminalPinPrompt.h"
#include "base/Text.h"
#include "gateway/ActiveXThreadUnit.h"
#include "net/LineReader.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/PlatformKeys.h"

namespace kovrax {
namespace {

std::mutex& StderrMutex() {
  static std::mutex m;
  return m;
}

constexpr const char* kPinFromEnvironmentWarning =
    "O: KOVRAX_PKCS11_PIN is set: every ballot is signed with that PIN, without asking the voter";

bool IsNumber(const std::string& s) {
  const size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return text::IsDigits(std::string_view(s).substr(sign));
}

// SIGINT and SIGTERM are blocked while it lives, so that only sigtimedwait ever sees them.
class TStopSignals {
 public:
  TStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~TStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Waits up to `limit` for one of them; true when it came.
  bool Wait(std::chrono::milliseconds limit) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    timespec tick{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int sig = sigtimedwait(&set_, nullptr, &tick);
    return sig == SIGINT || sig == SIGTERM;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
};

// The platform-key methods from registration until the gateway has gone.
class TPlatformMethods {
 public:
  TPlatformMethods() = default;  // registered by the caller, so that a failed start is released too
  ~TPlatformMethods() { ReleasePlatformMethods(); }
  TPlatformMethods(const TPlatformMethods&) = delete;
  TPlatformMethods& operator=(const TPlatformMethods&) = delete;
};

// Until a stop signal, or until the gateway ends by itself (status 1). The listening line goes
// out as soon as the gateway listens; until then a signal waits at most one short tick.
int Serve(TActiveXThread& gateway, TStopSignals& stop, StderrNotifySink& sink) {
  for (;;) {
    const int port = gateway.WaitListening(std::chrono::milliseconds(20));
    if (port > 0) {
      sink.PrintLine("kovrax: listening on 127.0.0.1:" + std::to_string(port));
      break;
    }
    if (gateway.Finished()) return 1;
    if (stop.Wait(std::chrono::milliseconds(0))) return 0;
  }
  while (!stop.Wait(std::chrono::milliseconds(200)))
    if (gateway.Finished()) return 1;
  return 0;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool positionalOnly = false;
  for (const std::string& arg : args) {
    bool positional = positionalOnly || IsNumber(arg) || arg.empty() || arg[0] != '-';
    if (!positional) {
      if (arg == "--")
        positionalOnly = true;
      else if (arg == "--help" || arg == "-h")
        cl.help = true;
      else if (arg == "--version")
        cl.version = true;
      else if (arg == "--headless")
        cl.headless = true;
      else
        cl.error = "unknown option " + arg;
      continue;
    }
    if (!cl.port.empty()) {
      cl.error = "unexpected argument " + arg;
      continue;
    }
    cl.port = arg;
  }
  return cl;
}

std::string UsageText() {
  return "Usage: kovrax [--headless] [PORT]\n"
         "       kovrax --terminate | --help | --version\n"
         "Signs the voter's electronic ballot from the voting page and sends it to the ballot server;\n"
         "the page talks to it over HTTP on 127.0.0.1.\n"
         "\n"
         "Options:\n"
         "  PORT         listening port on 127.0.0.1 (default 81, or Port in the configuration); a\n"
         "               negative number -N takes the first free of 64 ports from N on\n"
         "  --headless   no window: status lines on stderr (also when DISPLAY and WAYLAND_DISPLAY are unset)\n"
         "  --terminate  end every running copy of the current user (SIGTERM, killed after 5 s); only\n"
         "               as the first argument, in any letter case\n"
         "  -h, --help   print this text\n"
         "  --version    print the version\n"
         "  --           what follows is the port even when it begins with \"-\"\n"
         "\n"
         "Configuration (\"Name = value\" lines, # comments; later files win, PORT wins over Port):\n"
         "  /etc/kovrax/kovrax.conf\n"
         "  ${XDG_CONFIG_HOME:-~/.config}/kovrax/kovrax.conf\n"
         "  $KOVRAX_CONFIG\n"
         "  The names (Port, ServerUrl, BallotHost, Pkcs11Module, Log, ...) are listed in kovrax(1).\n"
         "\n"
         "Environment:\n"
         "  KOVRAX_CONFIG      one more configuration file, read last\n"
         "  KOVRAX_LOG         1 or 0: the diagnostics log on or off, over the Log setting; it is written\n"
         "                     to ${XDG_STATE_HOME:-~/.local/state}/kovrax/kovrax.log\n"
         "  KOVRAX_PKCS11_PIN  the token PIN for unattended headless use (tests); never set it otherwise\n"
         "  DISPLAY, WAYLAND_DISPLAY  a desktop session: the status window and tray icon\n"
         "  XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, HOME  where the user's files are\n"
         "  https_proxy, all_proxy  proxies, when neither the configuration nor the desktop names one\n"
         "\n"
         "Exit status:\n"
         "  0  stopped by SIGTERM or SIGINT or by closing the window; --terminate, --help, --version;\n"
         "     another copy was running already (its window is shown)\n"
         "  1  without a window: the PKCS#11 module cannot be loaded, or the gateway cannot start or ends\n"
         "     by itself (for example its port is in use); with the window: it cannot be made (the window\n"
         "     stays when the gateway fails, its log tells why)\n"
         "  2  the command line cannot be used\n";
}

std::string ProgramVersionLine() { return std::string("KovraX V") + KOVRAX_VERSION + " \xC2\xA9 Melsa, d.o.o."; }

void StderrNotifySink::Post(int, long long) {}

void StderrNotifySink::PostText(std::string cp1250) { PrintLine(Cp1250ToUtf8(cp1250)); }

std::string StderrNotifySink::VersionLine() { return ProgramVersionLine(); }

void StderrNotifySink::PrintLine(const std::string& utf8) {
  std::string line = utf8;
  // One status text, one line, whatever the text holds.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  line += '\n';
  std::lock_guard<std::mutex> lock(StderrMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<KeyStorage> LoadKeyStorage(const std::string& module, const RaiseSite& at) {
  std::string reason;
  std::unique_ptr<KeyStorage> keys = KeyStorage::Load(module, &reason);
  if (!keys) KOVRA_RAISE_ARGS(MsgKeyStorageLoadFailed, at, {module, reason});
  return keys;
}

int RunHeadless(const std::string& portArg) {
  // A browser that went away must not end the process through a write to its socket.
  signal(SIGPIPE, SIG_IGN);
  TStopSignals stop;  // before the gateway thread exists, so that it inherits the mask
  StderrNotifySink sink;
  // The headless entry's one catch ladder: a start that fails is one red line and status 1.
  try {
    TSettings settings = TSettings::Defaults(portArg);
    for (const std::string& line : LoadConfig(settings, portArg)) sink.PrintLine("O: " + line);
    // Without the key storage no ballot could be signed: no gateway then, as with the window.
    std::unique_ptr<KeyStorage> keys = LoadKeyStorage(settings.Pkcs11Module, site::kRunHeadlessKeyStorage);
    TDiagnosticsSink logged(&sink, settings);
    if (!logged.OpenError().empty()) sink.PrintLine("O: " + logged.OpenError());
    // Automation's PIN signs every ballot without any act of the voter: never silently.
    if (env::Get("KOVRAX_PKCS11_PIN"))
      logged.PostTextFrom(Utf8ToCp1250(kPinFromEnvironmentWarning), TLogSite{__FILE__, "RunHeadless", __LINE__});
    // The voter answers on the terminal, as the window's dialogs do for it.
    TerminalCertChooser chooser;
    const std::unique_ptr<IPinPrompt> pin = MakeHeadlessPinPrompt();
    TServices services;
    services.Notify = &logged;
    services.Keys = keys.get();
    services.Chooser = &chooser;
    services.Pin = pin.get();
    TPlatformMethods methods;
    RegisterPlatformMethods();
    RegisterLineReader();
    TActiveXThread gateway(std::move(settings), services);
    const int status = Serve(gateway, stop, sink);
    gateway.Stop();
    return status;
  } catch (const std::exception& e) {
    sink.PrintLine(std::string("R: ") + e.what());
    return 1;
  }
}

}  // namespace kovrax
