/*
 * Wraps the PKCS#11 calls for slots, tokens, sessions and object searches. PresentTokens lists the
 * slots that hold a token and fills a TokenInfo for each through TokenOf; its Id survives a change
 * of slot number, and its Stamp changes when free memory or the initialised flag does. Session
 * owns one session handle and keeps the module's session count equal to its open handles: it
 * counts up on open and down on Close, and a move hands the handle on. GetAttribute and
 * FindObjects follow PKCS#11's two-call and Init/Find/Final patterns, and KeyIds builds on both.
 */
#include "platform/pkcs11/Pkcs11Token.h"

#include <algorithm>
#include <utility>

namespace kovrax::pkcs11 {
namespace {

// Token fields are fixed-width and padded, so trailing blanks and NULs are dropped. For example,
// "ACME   " becomes "ACME", and a field of padding alone becomes empty.
std::string Trimmed(const unsigned char* text, size_t len) {
  std::string s(reinterpret_cast<const char*>(text), len);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// An object whose CKA_ID cannot be read or is empty is skipped, and the set drops duplicate IDs.
std::set<Bytes> ObjectIds(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, bool* failed) {
  std::set<Bytes> ids;
  for (CK_OBJECT_HANDLE o : FindObjects(f, s, cls, nullptr, failed)) {
    Bytes id;
    if (GetAttribute(f, s, o, CKA_ID, id) && !id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

// A session whose info cannot be read counts as not logged in, so KeyIds then adds the public key
// IDs too.
bool LoggedIn(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s) {
  CK_SESSION_INFO info{};
  if (f->C_GetSessionInfo(s, &info) != CKR_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

}  // namespace

// When opening fails, the handle stays invalid and the count is unchanged, so Open() reports
// false.
Session::Session(std::shared_ptr<Module> module, CK_SLOT_ID slot) : module_(std::move(module)) {
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (module_->F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) {
    handle_ = h;
    ++module_->Sessions();
  }
}

// The source is left invalid, so its destructor closes nothing and the count goes down only once.
Session::Session(Session&& o) noexcept
    : module_(std::move(o.module_)), handle_(std::exchange(o.handle_, CK_INVALID_HANDLE)) {}

// The current handle is closed first so it is not leaked. The self check keeps a session from
// closing the handle it is taking.
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    Close();
    module_ = std::move(o.module_);
    handle_ = std::exchange(o.handle_, CK_INVALID_HANDLE);
  }
  return *this;
}

// Calling this again does nothing, which lets the destructor follow an explicit Close.
void Session::Close() {
  if (handle_ != CK_INVALID_HANDLE) {
    module_->F()->C_CloseSession(handle_);
    --module_->Sessions();
    handle_ = CK_INVALID_HANDLE;
  }
}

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

// The first call gives the count and the second fills the list. A reader added between the two
// calls gives CKR_BUFFER_TOO_SMALL, and the pair is retried. After four such failures the list is
// left empty.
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
  // A slot whose token info cannot be read is left out.
  for (CK_SLOT_ID slot : slots) {
    TokenInfo t;
    if (TokenOf(f, slot, t)) tokens.push_back(std::move(t));
  }
  return tokens;
}

// The first call asks only for the length. A zero length succeeds with empty out, and a second
// answer longer than the buffer is refused.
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

std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls,
                                          const Bytes* id, bool* failed) {
  std::vector<CK_ATTRIBUTE> tmpl;
  tmpl.push_back({CKA_CLASS, &cls, sizeof cls});
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  // Certificate searches find only X.509 certificates.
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
  // Reached after every successful Init, even when C_FindObjects failed, so the search is always
  // ended.
  f->C_FindObjectsFinal(s);
  return out;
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


}  // namespace kovrax::pkcs11
