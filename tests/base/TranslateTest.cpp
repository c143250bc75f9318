// The terminal's texts follow the voter's locale through the window's catalogues; Slovenian, the
// source, is what every other locale gets.
#include <gtest/gtest.h>

#include "base/Messages.h"
#include "base/Translate.h"
#include "support/ScopedLocale.h"

namespace kovrax {
namespace {

TEST(Translate, TerminalTextsFollowTheLocale) {
  struct Case {
    const char* name;
    const char* lang;
    const char* lcAll;
    const char* lcMessages;
    std::string language;
    std::string wrong;        // MsgPinWrong
    std::string pinForToken;  // MsgPinForToken, formatted after translation
  };
  const std::string slWrong = "Napačen PIN. Poskusite znova.";
  const std::string slPin = "PIN za žeton \"Glasovalec 100%s\": ";
  const std::vector<Case> cases = {
      {"unset", "", "", "", "", slWrong, slPin},
      {"Slovenian", "sl_SI.UTF-8", "", "", "", slWrong, slPin},
      {"English", "en_US.UTF-8", "", "", "en", "Wrong PIN. Try again.", "PIN for the token \"Glasovalec 100%s\": "},
      {"Italian without charset", "it_IT", "", "", "it", "PIN errato. Riprovate.",
       "PIN del token \"Glasovalec 100%s\": "},
      {"Hungarian with modifier", "hu_HU.UTF-8@euro", "", "", "hu", "Hibás PIN. Próbálja újra.",
       "A(z) \"Glasovalec 100%s\" token PIN-je: "},
      {"German has no catalogue", "de_DE.UTF-8", "", "", "", slWrong, slPin},
      {"C", "C", "", "", "", slWrong, slPin},
      {"POSIX", "POSIX", "", "", "", slWrong, slPin},
      {"LC_ALL before LANG", "en_US.UTF-8", "C.UTF-8", "", "", slWrong, slPin},
      {"LC_MESSAGES before LANG", "sl_SI.UTF-8", "", "it_IT.UTF-8", "it", "PIN errato. Riprovate.",
       "PIN del token \"Glasovalec 100%s\": "},
      {"LC_ALL before LC_MESSAGES", "", "hu_HU.UTF-8", "en_US.UTF-8", "hu", "Hibás PIN. Próbálja újra.",
       "A(z) \"Glasovalec 100%s\" token PIN-je: "},
  };
  for (const auto& c : cases) {
    const test::ScopedLocale locale(c.lang, c.lcAll, c.lcMessages);
    EXPECT_EQ(TerminalLanguage(), c.language) << c.name;
    EXPECT_EQ(TrLoadStr(MsgPinWrong), c.wrong) << c.name;
    // A placeholder survives translation, and an argument's own "%s" stays text.
    EXPECT_EQ(TrFmtLoadStr(MsgPinForToken, {"Glasovalec 100%s"}), c.pinForToken) << c.name;
  }
}

TEST(Translate, UnknownTextAndPageTextsStaySlovenian) {
  const test::ScopedLocale english("en_US.UTF-8");
  EXPECT_EQ(TrText("Besedilo brez prevoda"), "Besedilo brez prevoda");
  EXPECT_EQ(TrText(""), "");
  // The table itself is never translated: the page and the log read it as it is.
  EXPECT_EQ(LoadStr(MsgPinWrong), "Napačen PIN. Poskusite znova.");
  EXPECT_EQ(FmtLoadStr(MsgAskedBy, {"https://volitve.test", "streznik.test"}),
            "Podpis zahteva stran https://volitve.test za strežnik streznik.test");
}

// Every terminal text of each catalogue keeps the placeholders of its source, in number.
TEST(Translate, CataloguesKeepThePlaceholders) {
  auto count = [](std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = s.find("%s"); at != std::string_view::npos; at = s.find("%s", at + 2)) ++n;
    return n;
  };
  ASSERT_EQ(detail::kTerminalCatalogueCount, 3u);
  for (std::size_t i = 0; i < detail::kTerminalCatalogueCount; ++i) {
    const auto& catalogue = detail::kTerminalCatalogues[i];
    EXPECT_GT(catalogue.Count, 10u) << catalogue.Language;
    for (std::size_t j = 0; j < catalogue.Count; ++j)
      EXPECT_EQ(count(catalogue.Entries[j].Translation), count(catalogue.Entries[j].Source))
          << catalogue.Language << ": " << catalogue.Entries[j].Source;
  }
}

}  // namespace
}  // namespace kovrax
