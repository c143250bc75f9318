// The window's language: Slovenian is the source and the default; English, Italian and Hungarian
// follow the locale. Texts that reach the web page are never looked up here.
#pragma once
#include <QString>

#include "base/Messages.h"

class QCoreApplication;

namespace kovrax {

// Loads the window's catalogue and Qt's own for the first of the voter's UI languages the window
// speaks (Slovenian when none); the language chosen ("sl", "en", "it", "hu").
QString InstallTranslations(QCoreApplication& app);

// A window text by its Slovenian source (UTF-8), in the voter's language.
QString Tr(const char* source);
// A message-table entry shown in the window, in the voter's language.
QString TrMsg(int number);
QString TrFmtMsg(int number, const FmtArgs& args);
// A text as the worker composed it (UTF-8, Slovenian: a table entry with its arguments filled in,
// a window text, or a known prefix before either), in the voter's language when its source is
// known; otherwise as it is. Only for showing: what the page gets is never passed through here.
QString TrShown(const QString& slovenian);

}  // namespace kovrax
