// Key storage on PKCS#11 tokens (through p11-kit or any module): the voter's certificates and
// private keys that never leave their token.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/Dialogs.h"
#include "platform/CertStore.h"

namespace kovrax {

enum class TokenKeyType { Rsa, Ec, Other };

// How a login ended, as the token told it.
enum class TokenLogin { Ready, PinLocked, PinNotAccepted, PinNotGiven, TokenGone, Failed };

// A private key on a token. Login happens at LogIn (the agent's choice of the signer calls it)
// or else at the first signature, through the PIN prompt given when the key was acquired (a
// protected authentication path logs in without a PIN, while the prompt asks the voter to type it
// on the reader). The token's PIN flags are read before each attempt and handed to the prompt; a
// locked PIN is not tried.
class TokenKey {
 public:
  virtual ~TokenKey() = default;
  virtual TokenKeyType Type() const = 0;
  // CKM_RSA_PKCS over an encoded DigestInfo: exactly the modulus length of output.
  // CKM_ECDSA over a digest: r||s with equal halves. False on any failure (cancelled or wrong
  // PIN, token gone); never blocks without a prompt. Only a lack of memory raises.
  virtual bool Sign(const unsigned char* in, size_t inLen, std::vector<unsigned char>& out) = 0;
  // The login of the first signature, done now, so that what the card says of the PIN is known
  // before the ballot goes anywhere (a failed signature tells no reason). Ready when the token
  // needs none or is logged in already.
  virtual TokenLogin LogIn() { return TokenLogin::Ready; }
  // After a failed Sign: the token was gone (pulled out of its reader), so that the voter hears
  // that and not a failed signature.
  virtual bool TokenGone() const { return false; }
};

class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  // Loads and initialises a PKCS#11 module (a path, or a file name searched as the loader does).
  // Null with a reason in *error when it cannot be loaded.
  static std::unique_ptr<KeyStorage> Load(const std::string& module, std::string* error);

  // "MY": every X.509 certificate on a present token that has a private key with the same CKA_ID
  // on the same token, each once, in a stable order. A token's objects are read when it is first
  // seen and kept while it stays: every call takes the module's slot events and compares the
  // present slots and each token's identity, and reads again a token that came, was swapped in
  // its slot, reports other free memory, or was named by an event. A token that hides its private
  // keys until login counts a public key with that CKA_ID.
  virtual std::vector<CertContextPtr> PersonalCertificates() = 0;
  // The private key of a certificate of "MY", or null when it has none on a present token (found
  // by what the last look knew, after the same comparison as above).
  // A null pin prompt means headless: the PIN comes from KOVRAX_PKCS11_PIN when it is set, else
  // from the controlling terminal, else the signature fails. At most three PIN attempts per
  // signature; a token with a PIN pad (protected authentication path) is logged in without one.
  // The key keeps one session open; the token stays logged in until the key is gone. The storage
  // itself keeps none: a login must never outlive the ballot's key.
  virtual std::unique_ptr<TokenKey> AcquirePrivateKey(const CertContext& cert, IPinPrompt* pin) = 0;

  // Waits at most `limit` for a token to come or go: the module's slot events where it has them
  // (an event taken here marks its slot to be read again), and the present tokens compared four
  // times a second (a proxy module says "no event" whatever happens). True when they changed.
  virtual bool WaitForTokenChange(std::chrono::milliseconds limit);

  // Sessions currently open on the module by this storage and its keys (diagnostics, tests).
  virtual long OpenSessionCount() const { return 0; }
};

// What the terminal asks a headless voter: the warnings of the request, each on its own line,
// then "PIN za žeton ..." (message table entries 4001-4006).
std::string TerminalPinPromptText(const PinRequest& request);
// The prompt used when none is given: KOVRAX_PKCS11_PIN when set, else the controlling terminal.
std::unique_ptr<IPinPrompt> MakeHeadlessPinPrompt();

}  // namespace kovrax
