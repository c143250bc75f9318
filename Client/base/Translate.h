// Texts the core shows the voter itself (the headless agent's terminal) in the voter's language.
// The translations are the window's catalogues (resources/translations, context "Terminal"),
// compiled into tables at build time: Slovenian is the source and the default.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/Messages.h"

namespace kovrax {

// The language of the voter's locale (LC_ALL, else LC_MESSAGES, else LANG) when a catalogue
// speaks it: "en", "it" or "hu"; empty for Slovenian, C/POSIX and every other language.
std::string TerminalLanguage();

// The translation of a Slovenian source text; the source itself when there is none. Only for
// texts on the terminal: what reaches the page or the log stays Slovenian.
std::string TrText(const std::string& utf8Source);
// The same for a message of the table, and with its placeholders filled after translation.
std::string TrLoadStr(int number);
std::string TrFmtLoadStr(int number, const FmtArgs& args);

namespace detail {
struct TranslationEntry {
  std::string_view Source;
  std::string_view Translation;
};
struct TranslationCatalogue {
  std::string_view Language;
  const TranslationEntry* Entries;
  std::size_t Count;
};
extern const TranslationCatalogue kTerminalCatalogues[];
extern const std::size_t kTerminalCatalogueCount;
}  // namespace detail

}  // namespace kovrax
