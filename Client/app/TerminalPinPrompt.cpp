// PIN prompts for a run without a window: the environment's PIN, else the controlling terminal.
#include "app/TerminalPinPrompt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "base/Environment.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "base/Translate.h"
#include "platform/FdWrite.h"

namespace kovrax {

std::string TerminalPinPromptText(const PinRequest& request) {
  std::string text;
  if (!request.Asker.PageOrigin.empty())
    text += TrFmtLoadStr(MsgAskedBy, {text::TerminalSafe(request.Asker.PageOrigin),
                                      text::TerminalSafe(request.Asker.ServerHost)}) +
            "\n";
  if (request.Retry) text += TrLoadStr(MsgPinWrong) + "\n";
  if (request.FinalTry)
    text += TrLoadStr(MsgPinFinalTry) + "\n";
  else if (request.CountLow)
    text += TrLoadStr(MsgPinCountLow) + "\n";
  // The token's label and the certificate's name come from the card: no control bytes reach the terminal.
  const std::string label = text::TerminalSafe(request.TokenLabel);
  text += request.CertName.empty()
              ? TrFmtLoadStr(MsgPinForToken, {label})
              : TrFmtLoadStr(MsgPinForTokenCert, {label, text::TerminalSafe(request.CertName)});
  return text;
}

namespace {

class EnvPinPrompt : public IPinPrompt {
 public:
  std::optional<std::string> AskPinFor(const PinRequest& request) override {
    std::optional<std::string> pin = env::Get("KOVRAX_PKCS11_PIN");
    if (!pin || request.Retry) return std::nullopt;  // the same wrong PIN again would only use up tries
    return pin;
  }
};

// A line of the voter's language on the controlling terminal; false without one.
bool TellTerminal(const std::string& utf8) {
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, utf8 + "\n");
  close(fd);
  return ok;
}

class TerminalPinPrompt : public IPinPrompt {
 public:
  std::optional<std::string> AskPinFor(const PinRequest& request) override {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios saved{};
    bool haveTermios = tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    WriteAll(fd, TerminalPinPromptText(request));
    // Room for the longest PIN read below, so that no reallocation leaves a copy behind.
    std::string pin;
    pin.reserve(257);
    bool complete = false;
    // A voter who walks away must not stall the agent for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (pin.size() < 256) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char c;
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) break;
      if (c == '\n' || c == '\r') {
        complete = true;
        break;
      }
      pin += c;
    }
    if (haveTermios) tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    if (!complete || pin.empty()) {
      OPENSSL_cleanse(pin.data(), pin.size());
      return std::nullopt;
    }
    return std::optional<std::string>(std::move(pin));  // the buffer moves, no bytes are copied
  }

  void PinLocked(const PinRequest& request) override { TellTerminal(TrFmtLoadStr(MsgPinLocked, {request.TokenLabel})); }
  void PinPadWaiting(const PinRequest&) override { TellTerminal(TrLoadStr(MsgPinOnReader)); }
};

class HeadlessPinPrompt : public IPinPrompt {
 public:
  std::optional<std::string> AskPinFor(const PinRequest& request) override {
    if (env::Get("KOVRAX_PKCS11_PIN")) return env_.AskPinFor(request);
    return tty_.AskPinFor(request);
  }
  void PinLocked(const PinRequest& request) override { tty_.PinLocked(request); }
  void PinPadWaiting(const PinRequest& request) override { tty_.PinPadWaiting(request); }

 private:
  EnvPinPrompt env_;
  TerminalPinPrompt tty_;
};

}  // namespace

std::unique_ptr<IPinPrompt> MakeHeadlessPinPrompt() { return std::make_unique<HeadlessPinPrompt>(); }

}  // namespace kovrax
