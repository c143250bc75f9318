// The key storage of one module: the voter's certificates on the present tokens, kept between
// looks, and the keys behind them.
#include "platform/pkcs11/KeyStorage.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/pkcs11/Pkcs11Key.h"
#include "platform/pkcs11/Pkcs11Module.h"
#include "platform/pkcs11/Pkcs11Token.h"

namespace kovrax {
using pkcs11::Bytes;
using pkcs11::ErrorQueueGuard;
using pkcs11::FindObjects;
using pkcs11::GetAttribute;
using pkcs11::KeyIds;
using pkcs11::Module;
using pkcs11::PresentTokens;
using pkcs11::Session;
using pkcs11::TokenInfo;
using pkcs11::TokenOf;

namespace {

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
    return pkcs11::MakeTokenKey(module_, cert, facts.Type, facts.SigLen, facts.CertName, pin, std::move(s),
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
