#include "platform/pkcs11/Pkcs11Key.h"

#include <openssl/crypto.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/VoterCancel.h"

namespace kovrax::pkcs11 {
namespace {

constexpr int kPinAttempts = 3;

// The prompt of a key acquired without one: nobody to ask.
class NoPinPrompt : public IPinPrompt {
 public:
  std::optional<std::string> AskPinFor(const PinRequest&) override { return std::nullopt; }
};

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
    NoPinPrompt nobody;
    IPinPrompt* prompt = pin_ ? pin_ : &nobody;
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

}  // namespace

std::unique_ptr<TokenKey> MakeTokenKey(std::shared_ptr<Module> module, const CertContext& cert, TokenKeyType type,
                                       size_t sigLen, std::string certName, IPinPrompt* pin, Session session,
                                       CK_FLAGS tokenFlags) {
  return std::make_unique<Pkcs11Key>(std::move(module), cert, type, sigLen, std::move(certName), pin,
                                     std::move(session), tokenFlags);
}

}  // namespace kovrax::pkcs11
