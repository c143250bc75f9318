// The PIN prompts of a run without a window, which the headless entry hands down as the window
// hands down its dialog.
#pragma once
#include <memory>
#include <string>

#include "base/Dialogs.h"

namespace kovrax {

// What the terminal asks a headless voter: the warnings of the request, each on its own line,
// then "PIN za žeton ..." (message table entries 4001-4006).
std::string TerminalPinPromptText(const PinRequest& request);
// KOVRAX_PKCS11_PIN when set (never a second time: the same wrong PIN would only use up tries),
// else the controlling terminal; no PIN without either.
std::unique_ptr<IPinPrompt> MakeHeadlessPinPrompt();

}  // namespace kovrax
