// What the worker is handed from outside (none of it owned): the voter's dialogs, the status
// channel, the key storage and the authority table. The entry chooses the dialogs: the window its
// own, the headless entry the terminal's. A null chooser or PIN prompt asks nobody.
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
