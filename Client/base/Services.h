// What the worker is handed from outside (none of it owned): the voter's dialogs, the status
// channel, the key storage and the authority table. Null members fall back to headless defaults
// where the owning layer defines one.
#pragma once
#include "base/Dialogs.h"
#include "base/Notify.h"

namespace kovrax {

class KeyStorage;       // platform/KeyStorage.h
struct AuthorityTable;  // pki/TrustAnchors.h

struct TServices {
  INotifySink* Notify = nullptr;
  ICertChooser* Chooser = nullptr;
  IPinPrompt* Pin = nullptr;
  INoticeBox* Notice = nullptr;
  KeyStorage* Keys = nullptr;
  const AuthorityTable* Authorities = nullptr;
};

}  // namespace kovrax
