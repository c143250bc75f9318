// The token key of one certificate: its session, the login through the PIN prompt, the signature.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "base/Dialogs.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/Pkcs11Token.h"

namespace kovrax::pkcs11 {

// The key behind cert on the token whose session is given (its slot holds the token now). A null
// pin prompt asks nobody: a token that needs a PIN then signs nothing.
std::unique_ptr<TokenKey> MakeTokenKey(std::shared_ptr<Module> module, const CertContext& cert, TokenKeyType type,
                                       size_t sigLen, std::string certName, IPinPrompt* pin, Session session,
                                       CK_FLAGS tokenFlags);

}  // namespace kovrax::pkcs11
