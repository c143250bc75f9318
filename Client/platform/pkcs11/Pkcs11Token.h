// The slots of a module, the tokens in them, sessions and the objects a token holds.
#pragma once
#include <p11-kit/pkcs11.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/pkcs11/Pkcs11Module.h"

namespace kovrax::pkcs11 {

using Bytes = std::vector<unsigned char>;

// A session that is closed on every path.
class Session {
 public:
  Session() = default;
  Session(std::shared_ptr<Module> module, CK_SLOT_ID slot);
  ~Session() { Close(); }
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  void Close();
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

// The token in the slot; false when there is none or the module cannot say.
bool TokenOf(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, TokenInfo& t);
std::vector<TokenInfo> PresentTokens(CK_FUNCTION_LIST_PTR f);

bool GetAttribute(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, Bytes& out);
// *failed (when given) is set when the module could not search: no objects found is not the same.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls,
                                          const Bytes* id = nullptr, bool* failed = nullptr);
// The CKA_IDs of the token's private keys (or of its public keys while they hide until login).
std::set<Bytes> KeyIds(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_FLAGS tokenFlags, bool* failed);

}  // namespace kovrax::pkcs11
