// PKCS#11 key storage: the voter's certificates on present tokens and signatures with their keys.
#include "platform/KeyStorage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/Environment.h"
#include "base/Messages.h"
#include "base/SslOwners.h"
#include "base/Translate.h"
#include "base/VoterCancel.h"
#include "platform/FdWrite.h"

namespace kovrax {
namespace {

using Bytes = std::vector<unsigned char>;

// Modules built on OpenSSL (SoftHSM among them) leave entries in the caller's error queue;
// whatever a module call puts there is dropped so that it never surfaces as our failure.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() { ERR_set_mark(); }
  ~ErrorQueueGuard() { ERR_pop_to_mark(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

std::string Trimmed(const unsigned char* text, size_t len) {
  std::string s(reinterpret_cast<const char*>(text), len);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// One loaded module. Several storages of one module share PKCS#11's process-wide
// initialisation: it is finalised when the last user that initialised it goes away.
class Module {
 public:
  static std::shared_ptr<Module> Load(const std::string& path, std::string* error) {
    auto fail = [&](std::string why) -> std::shared_ptr<Module> {
      if (error) *error = std::move(why);
      return nullptr;
    };
    ErrorQueueGuard errors;
    // The module stays mapped: modules register exit handlers and threads of their own.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      const char* why = dlerror();
      return fail(why ? why : "dlopen failed");
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list) {
      dlclose(handle);
      return fail(path + ": not a PKCS#11 module");
    }
    auto module = std::shared_ptr<Module>(new Module(handle, list));
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& entry = Registry()[list];
    if (entry.users == 0) {
      CK_C_INITIALIZE_ARGS args{};
      args.flags = CKF_OS_LOCKING_OK;
      CK_RV rv = list->C_Initialize(&args);
      if (rv == CKR_OK) {
        entry.initialisedHere = true;
      } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        entry.initialisedHere = false;  // someone else in the process owns it
      } else {
        Registry().erase(list);
        module->list_ = nullptr;
        return fail(path + ": C_Initialize failed (0x" + [&] {
          char b[32];
          std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(rv));
          return std::string(b);
        }() + ")");
      }
    }
    ++entry.users;
    return module;
  }

  ~Module() {
    if (list_) {
      ErrorQueueGuard errors;
      std::lock_guard<std::mutex> lock(RegistryMutex());
      auto it = Registry().find(list_);
      if (it != Registry().end() && --it->second.users == 0) {
        if (it->second.initialisedHere) list_->C_Finalize(nullptr);
        Registry().erase(it);
      }
    }
    dlclose(handle_);
  }

  CK_FUNCTION_LIST_PTR F() const { return list_; }
  std::atomic<long>& Sessions() { return sessions_; }

 private:
  struct Entry {
    int users = 0;
    bool initialisedHere = false;
  };
  static std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
  }
  static std::map<CK_FUNCTION_LIST_PTR, Entry>& Registry() {
    static std::map<CK_FUNCTION_LIST_PTR, Entry> r;
    return r;
  }

  Module(void* handle, CK_FUNCTION_LIST_PTR list) : handle_(handle), list_(list) {}
  void* handle_;
  CK_FUNCTION_LIST_PTR list_;
  std::atomic<long> sessions_{0};
};

// A session that is closed on every path.
class Session {
 public:
  Session() = default;
  Session(std::shared_ptr<Module> module, CK_SLOT_ID slot) : module_(std::move(module)) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    if (module_->F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) {
      handle_ = h;
      ++module_->Sessions();
    }
  }
  ~Session() { Close(); }
  Session(Session&& o) noexcept : module_(std::move(o.module_)), handle_(std::exchange(o.handle_, CK_INVALID_HANDLE)) {}
  Session& operator=(Session&& o) noexcept {
    if (this != &o) {
      Close();
      module_ = std::move(o.module_);
      handle_ = std::exchange(o.handle_, CK_INVALID_HANDLE);
    }
    return *this;
  }
  void Close() {
    if (handle_ != CK_INVALID_HANDLE) {
      module_->F()->C_CloseSession(handle_);
      --module_->Sessions();
      handle_ = CK_INVALID_HANDLE;
    }
  }
  bool Open() const { return handle_ != CK_INVALID_HANDLE; }
  CK_SESSION_HANDLE H() const { return handle_; }

 private:
  std::shared_ptr<Module> module_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

struct TokenInfo {
  CK_SLOT_ID Slot = 0;
  std::string Id;
  std::string Label;
  CK_FLAGS Flags = 0;
  std::string Stamp;  // differs when the token may hold other objects than when it was read
};

bool TokenOf(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, TokenInfo& t) {
  CK_TOKEN_INFO info{};
  if (f->C_GetTokenInfo(slot, &info) != CKR_OK) return false;
  t.Slot = slot;
  t.Label = Trimmed(info.label, sizeof info.label);
  // Slot numbers change between runs and insertions; maker, model, serial and label do not.
  t.Id = Trimmed(info.manufacturerID, sizeof info.manufacturerID) + "/" + Trimmed(info.model, sizeof info.model) + "/" +
         Trimmed(info.serialNumber, sizeof info.serialNumber) + "/" + t.Label;
  t.Flags = info.flags;
  // A card that counts its free memory shows a written or deleted object there.
  t.Stamp = t.Id + "/" + std::to_string(info.ulFreePublicMemory) + "/" + std::to_string(info.ulFreePrivateMemory) +
            ((info.flags & CKF_TOKEN_INITIALIZED) ? "/i" : "/-");
  return true;
}

std::vector<TokenInfo> PresentTokens(CK_FUNCTION_LIST_PTR f) {
  std::vector<CK_SLOT_ID> slots;
  for (int attempt = 0; attempt < 4; ++attempt) {
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return {};
    slots.resize(count);
    if (count == 0) break;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_OK) {
      slots.resize(count);
      break;
    }
    if (rv != CKR_BUFFER_TOO_SMALL) return {};
    slots.clear();
  }
  std::vector<TokenInfo> tokens;
  for (CK_SLOT_ID slot : slots) {
    TokenInfo t;
    if (TokenOf(f, slot, t)) tokens.push_back(std::move(t));
  }
  return tokens;
}

bool GetAttribute(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, Bytes& out) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return false;
  out.assign(a.ulValueLen, 0);
  if (out.empty()) return true;
  a.pValue = out.data();
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen > out.size()) return false;
  out.resize(a.ulValueLen);
  return true;
}

// *failed (when given) is set when the module could not search: no objects found is not the same.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls,
                                          const Bytes* id = nullptr, bool* failed = nullptr) {
  std::vector<CK_ATTRIBUTE> tmpl;
  tmpl.push_back({CKA_CLASS, &cls, sizeof cls});
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  if (cls == CKO_CERTIFICATE) tmpl.push_back({CKA_CERTIFICATE_TYPE, &x509, sizeof x509});
  if (id) tmpl.push_back({CKA_ID, const_cast<unsigned char*>(id->data()), id->size()});
  std::vector<CK_OBJECT_HANDLE> out;
  if (f->C_FindObjectsInit(s, tmpl.data(), tmpl.size()) != CKR_OK) {
    if (failed) *failed = true;
    return out;
  }
  for (int rounds = 0; rounds < 1024; ++rounds) {  // a module that never says "done" cannot hang us
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    if (f->C_FindObjects(s, batch, 64, &n) != CKR_OK) {
      if (failed) *failed = true;
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), batch, batch + std::min<CK_ULONG>(n, 64));
  }
  f->C_FindObjectsFinal(s);
  return out;
}

std::set<Bytes> ObjectIds(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, bool* failed) {
  std::set<Bytes> ids;
  for (CK_OBJECT_HANDLE o : FindObjects(f, s, cls, nullptr, failed)) {
    Bytes id;
    if (GetAttribute(f, s, o, CKA_ID, id) && !id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

bool LoggedIn(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s) {
  CK_SESSION_INFO info{};
  if (f->C_GetSessionInfo(s, &info) != CKR_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// Private keys of a token that needs a login are often hidden until then; its public key under
// the same CKA_ID then stands for it. A certificate alone (an authority's) never counts.
std::set<Bytes> KeyIds(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_FLAGS tokenFlags, bool* failed) {
  std::set<Bytes> ids = ObjectIds(f, s, CKO_PRIVATE_KEY, failed);
  if ((tokenFlags & CKF_LOGIN_REQUIRED) && !LoggedIn(f, s)) {
    for (auto& id : ObjectIds(f, s, CKO_PUBLIC_KEY, failed)) ids.insert(id);
  }
  return ids;
}

// ---- PIN sources for a missing prompt: the environment, else the controlling terminal ----

}  // namespace

std::string TerminalPinPromptText(const PinRequest& request) {
  std::string text;
  if (!request.Asker.PageOrigin.empty())
    text += TrFmtLoadStr(MsgAskedBy, {request.Asker.PageOrigin, request.Asker.ServerHost}) + "\n";
  if (request.Retry) text += TrLoadStr(MsgPinWrong) + "\n";
  if (request.FinalTry)
    text += TrLoadStr(MsgPinFinalTry) + "\n";
  else if (request.CountLow)
    text += TrLoadStr(MsgPinCountLow) + "\n";
  text += request.CertName.empty() ? TrFmtLoadStr(MsgPinForToken, {request.TokenLabel})
                                   : TrFmtLoadStr(MsgPinForTokenCert, {request.TokenLabel, request.CertName});
  return text;
}

namespace {

class EnvPinPrompt : public IPinPrompt {
 public:
  std::optional<std::string> AskPin(const std::string&, const std::string&, bool retry) override {
    std::optional<std::string> pin = env::Get("KOVRAX_PKCS11_PIN");
    if (!pin || retry) return std::nullopt;  // the same wrong PIN again would only use up tries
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
  std::optional<std::string> AskPin(const std::string& tokenLabel, const std::string& certName, bool retry) override {
    PinRequest request;
    request.TokenLabel = tokenLabel;
    request.CertName = certName;
    request.Retry = retry;
    return AskPinFor(request);
  }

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
  std::optional<std::string> AskPin(const std::string& tokenLabel, const std::string& certName, bool retry) override {
    if (env::Get("KOVRAX_PKCS11_PIN")) return env_.AskPin(tokenLabel, certName, retry);
    return tty_.AskPin(tokenLabel, certName, retry);
  }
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

namespace {

constexpr int kPinAttempts = 3;

// ---- the key ----

class Pkcs11Key : public TokenKey {
 public:
  Pkcs11Key(std::shared_ptr<Module> module, const CertContext& cert, TokenKeyType type, size_t sigLen,
            std::string certName, IPinPrompt* pin, Session session, CK_FLAGS tokenFlags)
      : module_(std::move(module)),
        tokenId_(cert.TokenId),
        tokenLabel_(cert.TokenLabel),
        keyId_(cert.KeyId),
        type_(type),
        sigLen_(sigLen),
        certName_(std::move(certName)),
        pin_(pin),
        session_(std::move(session)),
        tokenFlags_(tokenFlags) {}

  TokenKeyType Type() const override { return type_; }

  bool Sign(const unsigned char* in, size_t inLen, std::vector<unsigned char>& out) override {
    out.clear();
    ErrorQueueGuard errors;
    gone_ = false;
    failure_ = CKR_OK;
    const bool ok = SignOnce(in, inLen, out);
    if (!ok) {
      out.clear();
      gone_ = !declined_ && GoneAfter(failure_);
    }
    return ok;
  }

  bool TokenGone() const override { return gone_; }

 private:
  CK_FUNCTION_LIST_PTR F() const { return module_->F(); }

  // The key's session is used while its slot still holds our token; otherwise the token is
  // looked up again and a new session opened (a card put back in). The slot list comes first: it
  // makes a module look at its readers (OpenSC keeps the session of a card pulled out answering
  // until then), so a card that is gone is noticed here and never by a PIN prompt.
  bool EnsureSession(CK_STATE& state) {
    const std::vector<TokenInfo> present = PresentTokens(F());
    CK_SESSION_INFO info{};
    if (session_.Open() && F()->C_GetSessionInfo(session_.H(), &info) == CKR_OK) {
      for (const TokenInfo& t : present) {
        if (t.Slot != info.slotID || t.Id != tokenId_) continue;
        tokenFlags_ = t.Flags;
        state = info.state;
        return true;
      }
    }
    session_.Close();
    key_ = CK_INVALID_HANDLE;
    for (const TokenInfo& t : present) {
      if (t.Id != tokenId_) continue;
      tokenFlags_ = t.Flags;
      session_ = Session(module_, t.Slot);
      if (!session_.Open() || F()->C_GetSessionInfo(session_.H(), &info) != CKR_OK) return false;
      state = info.state;
      return true;
    }
    return false;
  }

  // Modules differ in what a pulled card makes of a call: a failure with the token gone is that.
  bool GoneAfter(CK_RV rv) {
    switch (rv) {
      case CKR_DEVICE_REMOVED:
      case CKR_TOKEN_NOT_PRESENT:
      case CKR_SESSION_CLOSED:
      case CKR_SESSION_HANDLE_INVALID: return true;
      default: break;
    }
    for (const TokenInfo& t : PresentTokens(F()))
      if (t.Id == tokenId_) return false;
    return true;
  }

  // The token's flags now, as its slot reports them; the last known ones when it cannot say.
  CK_FLAGS CurrentFlags() {
    CK_SESSION_INFO session{};
    CK_TOKEN_INFO info{};
    if (F()->C_GetSessionInfo(session_.H(), &session) == CKR_OK && F()->C_GetTokenInfo(session.slotID, &info) == CKR_OK)
      tokenFlags_ = info.flags;
    return tokenFlags_;
  }

  // The PIN's state is read before every attempt, so that the voter is warned before the try
  // that would lock the card, and a locked card is not tried at all.
  TokenLogin Login(CK_USER_TYPE user) {
    HeadlessPinPrompt headless;
    IPinPrompt* prompt = pin_ ? pin_ : &headless;
    PinRequest request;
    request.TokenLabel = tokenLabel_;
    request.CertName = certName_;
    auto ok = [](CK_RV rv) { return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN; };
    auto locked = [&](CK_FLAGS flags) {
      if (!(flags & CKF_USER_PIN_LOCKED)) return false;
      prompt->PinLocked(request);
      return true;
    };
    auto failure = [](CK_RV rv) {
      switch (rv) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE: return TokenLogin::PinNotAccepted;
        case CKR_PIN_LOCKED: return TokenLogin::PinLocked;
        case CKR_FUNCTION_CANCELED: return TokenLogin::PinNotGiven;
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_SESSION_CLOSED:
        case CKR_SESSION_HANDLE_INVALID: return TokenLogin::TokenGone;
        default: return TokenLogin::Failed;
      }
    };
    // Modules differ in what a pulled card makes of C_Login: a failure with the token gone is that.
    auto outcome = [&](CK_RV rv) {
      const TokenLogin f = failure(rv);
      if (f != TokenLogin::Failed) return f;
      for (const TokenInfo& t : PresentTokens(F()))
        if (t.Id == tokenId_) return f;
      return TokenLogin::TokenGone;
    };
    if (CurrentFlags() & CKF_PROTECTED_AUTHENTICATION_PATH) {
      if (locked(tokenFlags_)) return TokenLogin::PinLocked;
      prompt->PinPadWaiting(request);
      const CK_RV rv = F()->C_Login(session_.H(), user, nullptr, 0);
      prompt->PinPadDone();
      if (ok(rv)) return TokenLogin::Ready;
      if (rv == CKR_PIN_LOCKED) prompt->PinLocked(request);
      return outcome(rv);
    }
    bool wrong = false;
    for (int attempt = 0; attempt < kPinAttempts; ++attempt) {
      const CK_FLAGS flags = attempt == 0 ? tokenFlags_ : CurrentFlags();
      if (locked(flags)) return TokenLogin::PinLocked;
      request.Retry = attempt > 0;
      request.CountLow = (flags & CKF_USER_PIN_COUNT_LOW) != 0;
      request.FinalTry = (flags & CKF_USER_PIN_FINAL_TRY) != 0;
      std::optional<std::string> pin = prompt->AskPinFor(request);
      if (!pin) {
        if (!wrong) NoteVoterCancelled();
        return wrong ? TokenLogin::PinNotAccepted : TokenLogin::PinNotGiven;
      }
      CK_RV rv = F()->C_Login(session_.H(), user, reinterpret_cast<CK_UTF8CHAR_PTR>(pin->data()), pin->size());
      OPENSSL_cleanse(pin->data(), pin->size());
      if (ok(rv)) return TokenLogin::Ready;
      if (rv == CKR_PIN_LOCKED) {
        prompt->PinLocked(request);
        return TokenLogin::PinLocked;
      }
      if (failure(rv) != TokenLogin::PinNotAccepted) return outcome(rv);
      wrong = true;
    }
    // the last wrong PIN may have locked it: the voter should know why
    return locked(CurrentFlags()) ? TokenLogin::PinLocked : TokenLogin::PinNotAccepted;
  }

  TokenLogin LogIn() override {
    ErrorQueueGuard errors;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    if (!EnsureSession(state)) return TokenLogin::TokenGone;
    if (!(tokenFlags_ & CKF_LOGIN_REQUIRED) || state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS)
      return TokenLogin::Ready;
    key_ = CK_INVALID_HANDLE;  // private objects may look different once logged in
    const TokenLogin result = Login(CKU_USER);
    declined_ = result == TokenLogin::PinNotGiven;
    return result;
  }

  bool FindKey() {
    auto keys = FindObjects(F(), session_.H(), CKO_PRIVATE_KEY, &keyId_);
    if (keys.empty()) return false;
    key_ = keys.front();
    Bytes always;
    alwaysAuthenticate_ = GetAttribute(F(), session_.H(), key_, CKA_ALWAYS_AUTHENTICATE, always) &&
                          always.size() == 1 && always[0] == CK_TRUE;
    return true;
  }

  bool SignOnce(const unsigned char* in, size_t inLen, std::vector<unsigned char>& out) {
    if (declined_) return false;  // the voter gave no PIN for this ballot: not asked again
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    if (!EnsureSession(state)) return false;
    bool loggedIn = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    if ((tokenFlags_ & CKF_LOGIN_REQUIRED) && !loggedIn) {
      key_ = CK_INVALID_HANDLE;  // private objects may look different once logged in
      const TokenLogin login = Login(CKU_USER);
      if (login == TokenLogin::TokenGone) failure_ = CKR_TOKEN_NOT_PRESENT;
      if (login != TokenLogin::Ready) return false;
    }

    CK_MECHANISM mech{type_ == TokenKeyType::Rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    if (key_ == CK_INVALID_HANDLE && !FindKey()) return false;
    CK_RV rv = F()->C_SignInit(session_.H(), &mech, key_);
    if (rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID) {
      if (!FindKey()) return false;
      rv = F()->C_SignInit(session_.H(), &mech, key_);
    }
    if (rv != CKR_OK) {
      failure_ = rv;
      return false;
    }
    if (alwaysAuthenticate_ && Login(CKU_CONTEXT_SPECIFIC) != TokenLogin::Ready) {
      session_.Close();  // the only sure way to end the started operation
      return false;
    }
    out.assign(sigLen_ ? sigLen_ : 512, 0);
    CK_ULONG len = out.size();
    rv = F()->C_Sign(session_.H(), const_cast<unsigned char*>(in), inLen, out.data(), &len);
    if (rv == CKR_BUFFER_TOO_SMALL && len > out.size() && len <= 16384) {
      out.assign(len, 0);
      rv = F()->C_Sign(session_.H(), const_cast<unsigned char*>(in), inLen, out.data(), &len);
    }
    if (rv == CKR_BUFFER_TOO_SMALL) session_.Close();
    failure_ = rv;
    if (rv != CKR_OK || len > out.size()) return false;
    out.resize(len);
    return true;
  }

  std::shared_ptr<Module> module_;
  std::string tokenId_;
  std::string tokenLabel_;
  Bytes keyId_;
  TokenKeyType type_;
  size_t sigLen_;
  std::string certName_;
  IPinPrompt* pin_;
  bool declined_ = false;  // LogIn got no PIN from the voter
  bool gone_ = false;      // the last failed signature found the token gone
  CK_RV failure_ = CKR_OK;  // what the module answered the last failed signature, when it said
  Session session_;
  CK_FLAGS tokenFlags_;
  CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
  bool alwaysAuthenticate_ = false;
};

// What is known of the key behind a certificate, so that each ballot does not parse it again.
struct KeyFacts {
  bool Usable = false;  // an RSA or EC public key
  TokenKeyType Type = TokenKeyType::Other;
  size_t SigLen = 0;
  std::string CertName;
};

// From the context's own parse: the store's contexts keep it between ballots.
KeyFacts FactsOf(const CertContext& cert) {
  KeyFacts facts;
  X509* x509 = ParsedX509(cert);
  EVP_PKEY* pub = x509 ? X509_get0_pubkey(x509) : nullptr;
  if (!pub) return facts;
  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_RSA:
      facts.Type = TokenKeyType::Rsa;
      facts.SigLen = static_cast<size_t>(EVP_PKEY_get_size(pub));
      break;
    case EVP_PKEY_EC:
      facts.Type = TokenKeyType::Ec;
      facts.SigLen = 2 * static_cast<size_t>((EVP_PKEY_get_bits(pub) + 7) / 8);
      break;
    default: return facts;
  }
  facts.Usable = true;
  facts.CertName = SimpleDisplayName(cert, false);
  return facts;
}

// A present token as it was read: its keyed certificates and key ids. No session is kept.
struct KnownToken {
  TokenInfo Info;
  bool Read = false;  // false: read it at the next look
  std::set<Bytes> KeyIds;
  std::vector<CertContextPtr> Certs;
};

class Pkcs11Storage : public KeyStorage {
 public:
  explicit Pkcs11Storage(std::shared_ptr<Module> module) : module_(std::move(module)) {}

  std::vector<CertContextPtr> PersonalCertificates() override {
    ErrorQueueGuard errors;
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    return personal_;
  }

  std::unique_ptr<TokenKey> AcquirePrivateKey(const CertContext& cert, IPinPrompt* pin) override {
    ErrorQueueGuard errors;
    std::lock_guard<std::mutex> lock(mutex_);
    return Acquire(cert, pin);
  }

  long OpenSessionCount() const override { return module_->Sessions().load(); }

  bool WaitForTokenChange(std::chrono::milliseconds limit) override {
    ErrorQueueGuard errors;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    const std::set<std::string> before = PresentIds();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return PresentIds() != before;
      if (slotEvents_) {
        std::lock_guard<std::mutex> lock(mutex_);
        // An event taken here is not seen by the next look at the tokens: forget the slot now.
        if (TakeSlotEvent()) return true;
      }
      // "No event" proves nothing (p11-kit's proxy never has one): the slots are compared too.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(250)));
      if (PresentIds() != before) return true;
    }
  }

 private:
  CK_FUNCTION_LIST_PTR F() const { return module_->F(); }

  // One slot event without waiting; its slot is read again at the next look. False when there
  // is none, or the module has no events (never the blocking form: only C_Finalize could end
  // it, and the module is shared).
  bool TakeSlotEvent() {
    if (!slotEvents_) return false;
    CK_SLOT_ID slot = 0;
    const CK_RV rv = F()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    if (rv == CKR_OK) {
      auto it = known_.find(slot);
      if (it != known_.end()) it->second.Read = false;
      return true;
    }
    if (rv != CKR_NO_EVENT) slotEvents_ = false;  // not supported: the slots are compared instead
    return false;
  }

  void TakeSlotEvents() {
    for (int events = 0; TakeSlotEvent();) {
      if (++events == 64) {  // a module that always has news: trust none of what is known
        for (auto& [slot, known] : known_) known.Read = false;
        return;
      }
    }
  }

  // Brings what is known up to date at the cost of the slot list and each token's info: a token
  // is read again when it is new in its slot, another card, changed, or named by a slot event.
  void Refresh() {
    TakeSlotEvents();
    bool changed = false;
    std::map<CK_SLOT_ID, KnownToken> now;
    for (TokenInfo& t : PresentTokens(F())) {
      auto it = known_.find(t.Slot);
      if (it != known_.end() && it->second.Read && it->second.Info.Stamp == t.Stamp) {
        it->second.Info.Flags = t.Flags;  // the PIN's state, for the next key
        now.insert(known_.extract(it));
        continue;
      }
      changed = true;
      const CK_SLOT_ID slot = t.Slot;
      now.emplace(slot, ReadToken(std::move(t)));
    }
    changed = changed || !known_.empty();  // what is left went away
    known_ = std::move(now);
    if (changed) Merge();
  }

  KnownToken ReadToken(TokenInfo t) {
    KnownToken known;
    known.Info = std::move(t);
    Session s(module_, known.Info.Slot);
    if (!s.Open()) {
      // A token never initialised stays empty until it is; any other failure is tried again.
      known.Read = !(known.Info.Flags & CKF_TOKEN_INITIALIZED);
      return known;
    }
    // What a failed search left out is looked for again at the next look.
    bool failed = false;
    known.KeyIds = KeyIds(F(), s.H(), known.Info.Flags, &failed);
    known.Read = !failed;
    if (known.KeyIds.empty()) return known;  // e.g. the system trust token: many certificates, no keys
    for (CK_OBJECT_HANDLE o : FindObjects(F(), s.H(), CKO_CERTIFICATE, nullptr, &failed)) {
      CertContext c;
      if (!GetAttribute(F(), s.H(), o, CKA_ID, c.KeyId) || c.KeyId.empty() || !known.KeyIds.count(c.KeyId)) continue;
      if (!GetAttribute(F(), s.H(), o, CKA_VALUE, c.Der) || c.Der.empty()) continue;
      c.TokenId = known.Info.Id;
      c.TokenLabel = known.Info.Label;
      known.Certs.push_back(std::make_shared<CertContext>(std::move(c)));
    }
    known.Read = !failed;
    return known;
  }

  // "MY" from what is known of every token.
  void Merge() {
    std::vector<CertContextPtr> all;
    for (const auto& [slot, known] : known_) all.insert(all.end(), known.Certs.begin(), known.Certs.end());
    // Slot order is the module's whim; this order is not.
    std::sort(all.begin(), all.end(), [](const CertContextPtr& a, const CertContextPtr& b) {
      return std::tie(a->TokenLabel, a->TokenId, a->KeyId, a->Der) <
             std::tie(b->TokenLabel, b->TokenId, b->KeyId, b->Der);
    });
    personal_.clear();
    std::set<Bytes> seen;
    for (auto& c : all) {
      if (seen.insert(c->Der).second) personal_.push_back(std::move(c));
    }
  }

  // The token with this identity: where it was at the last look when its slot still says so (one
  // token info instead of a look at every slot), else wherever a new look finds it. Null when absent.
  KnownToken* Present(const std::string& tokenId) {
    TakeSlotEvents();
    for (auto& [slot, known] : known_) {
      if (!known.Read || known.Info.Id != tokenId) continue;
      TokenInfo now;
      if (TokenOf(F(), slot, now) && now.Stamp == known.Info.Stamp) {
        known.Info.Flags = now.Flags;
        return &known;
      }
      break;
    }
    Refresh();
    for (auto& [slot, known] : known_)
      if (known.Read && known.Info.Id == tokenId) return &known;
    return nullptr;
  }

  // The key ids come from what was read of the token; only the key's own session is opened.
  std::unique_ptr<TokenKey> Acquire(const CertContext& cert, IPinPrompt* pin) {
    if (cert.TokenId.empty() || cert.KeyId.empty()) return nullptr;
    KnownToken* known = Present(cert.TokenId);
    if (!known || !known->KeyIds.count(cert.KeyId)) return nullptr;
    const KeyFacts facts = FactsOf(cert);
    if (!facts.Usable) return nullptr;
    Session s(module_, known->Info.Slot);
    if (!s.Open()) {
      known->Read = false;  // gone since the look
      return nullptr;
    }
    return std::make_unique<Pkcs11Key>(module_, cert, facts.Type, facts.SigLen, facts.CertName, pin, std::move(s),
                                       known->Info.Flags);
  }

  std::set<std::string> PresentIds() {
    std::set<std::string> ids;
    for (const TokenInfo& t : PresentTokens(F())) ids.insert(std::to_string(t.Slot) + ":" + t.Id);
    return ids;
  }

  std::shared_ptr<Module> module_;
  std::atomic<bool> slotEvents_{true};
  std::mutex mutex_;  // the chooser's watcher looks at the tokens while the worker waits
  std::map<CK_SLOT_ID, KnownToken> known_;
  std::vector<CertContextPtr> personal_;
};

}  // namespace

bool KeyStorage::WaitForTokenChange(std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(limit);
  return false;
}

std::unique_ptr<KeyStorage> KeyStorage::Load(const std::string& module, std::string* error) {
  if (module.empty()) {
    if (error) *error = "no PKCS#11 module configured";
    return nullptr;
  }
  auto m = Module::Load(module, error);
  if (!m) return nullptr;
  return std::make_unique<Pkcs11Storage>(std::move(m));
}

}  // namespace kovrax
