/*
 * Translates terminal texts. The locale's language picks a compiled catalogue, and a text is
 * matched whole against its Slovenian sources. When there is no catalogue or no match, the source
 * comes back unchanged. The locale is read again on every call, and nothing is cached.
 */
#include "base/Translate.h"

#include "base/Environment.h"

namespace kovrax {

namespace {

// The locale's language part ("en" of "en_US.UTF-8@euro"), as the C library orders the variables.
std::string LocaleLanguage() {
  std::string locale;
  // The first non-empty variable wins, so an empty LC_ALL falls through to LC_MESSAGES.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env::Text(name);
    if (!locale.empty()) break;
  }
  // "en_US.UTF-8@euro" gives "en" and "C" gives "C". With no variable set, the result is empty.
  return locale.substr(0, locale.find_first_of("_.@"));
}

// An empty language never matches, and the search is linear.
const detail::TranslationCatalogue* CatalogueFor(const std::string& language) {
  if (language.empty()) return nullptr;
  for (std::size_t i = 0; i < detail::kTerminalCatalogueCount; ++i)
    if (detail::kTerminalCatalogues[i].Language == language) return &detail::kTerminalCatalogues[i];
  return nullptr;
}

}  // namespace

std::string TerminalLanguage() {
  const std::string language = LocaleLanguage();
  return CatalogueFor(language) != nullptr ? language : std::string();
}

std::string TrText(const std::string& utf8Source) {
  const detail::TranslationCatalogue* catalogue = CatalogueFor(LocaleLanguage());
  if (catalogue == nullptr) return utf8Source;
  for (std::size_t i = 0; i < catalogue->Count; ++i)
    if (catalogue->Entries[i].Source == utf8Source) return std::string(catalogue->Entries[i].Translation);
  return utf8Source;
}

std::string TrLoadStr(int number) { return TrText(LoadStr(number)); }

// Fills placeholders after translation, so each translation carries its own placeholders.
std::string TrFmtLoadStr(int number, const FmtArgs& args) { return Format(TrLoadStr(number), args); }

}  // namespace kovrax
