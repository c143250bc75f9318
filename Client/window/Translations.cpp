#include "window/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTranslator>

#include <string>
#include <vector>

#include "base/Messages.h"
#include "base/RaiseSites.h"

static void InitKovraTranslations() { Q_INIT_RESOURCE(kovrax_translations); }

namespace kovrax {
namespace {

constexpr const char* kContext = "KovraX";
// The message table's texts as the window shows them, by their Slovenian source.
constexpr const char* kTableContext = "Messages";
// Prefixes that the window puts before a table entry, kept as they are.
constexpr const char* kKeptPrefixes[] = {site::kAppException};

QString Spoken(const QLocale& locale) {
  for (const QString& ui : locale.uiLanguages()) {
    const QString lang = ui.section(QLatin1Char('-'), 0, 0).toLower();
    for (const char* known : {"sl", "en", "it", "hu"})
      if (lang == QLatin1String(known)) return lang;
  }
  return QStringLiteral("sl");
}

// Qt's own texts (context menus, standard buttons): its base catalogue, else the older whole one
// (Slovenian has only that).
void LoadQtCatalogue(QCoreApplication& app, const QString& lang) {
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* qt = new QTranslator(&app);
  if (qt->load(QStringLiteral("qtbase_") + lang, dir) || qt->load(QStringLiteral("qt_") + lang, dir))
    QCoreApplication::installTranslator(qt);
  else
    delete qt;
}

// The translation of a whole text, or a null string when no catalogue has one.
QString Translated(const QString& source) {
  const QByteArray utf8 = source.toUtf8();
  for (const char* context : {kTableContext, kContext}) {
    const QString t = QCoreApplication::translate(context, utf8.constData());
    if (t != source) return t;
  }
  return {};
}

// A table entry with conversions, matched against a filled-in text: the pattern's pieces must
// stand as they are, each conversion takes what lies between them.
struct Filled {
  QString Source;
  QRegularExpression Match;
};

QString Pattern(const QString& source) {
  static const QRegularExpression conversion(QStringLiteral("%(%|[-0]*[0-9]*([sd]))"));
  QString re = QStringLiteral("^");
  qsizetype at = 0;
  for (auto it = conversion.globalMatch(source); it.hasNext();) {
    const auto m = it.next();
    re += QRegularExpression::escape(source.mid(at, m.capturedStart() - at));
    if (m.captured(1) == QLatin1String("%"))
      re += QStringLiteral("%");
    else
      re += m.captured(2) == QLatin1String("d") ? QStringLiteral(" *(-?[0-9]+)") : QStringLiteral("(.*)");
    at = m.capturedEnd();
  }
  re += QRegularExpression::escape(source.mid(at)) + QStringLiteral("$");
  return re;
}

const std::vector<Filled>& FilledEntries() {
  static const std::vector<Filled> entries = [] {
    std::vector<Filled> out;
    for (int number : MessageNumbers()) {
      const QString source = QString::fromStdString(LoadStr(number));
      if (!source.contains(QLatin1Char('%'))) continue;
      out.push_back({source, QRegularExpression(Pattern(source), QRegularExpression::DotMatchesEverythingOption)});
    }
    return out;
  }();
  return entries;
}

// The translated pattern with the caught arguments put back in their order; an argument that is
// itself a known text is shown translated too.
QString Refill(const QString& pattern, const QStringList& args) {
  static const QRegularExpression conversion(QStringLiteral("%(%|[-0]*[0-9]*[sd])"));
  QString out;
  qsizetype at = 0;
  qsizetype next = 0;
  for (auto it = conversion.globalMatch(pattern); it.hasNext();) {
    const auto m = it.next();
    out += pattern.mid(at, m.capturedStart() - at);
    if (m.captured(1) == QLatin1String("%")) {
      out += QLatin1Char('%');
    } else if (next < args.size()) {
      const QString arg = args[next++];
      const QString shown = Translated(arg);
      out += shown.isNull() ? arg : shown;
    }
    at = m.capturedEnd();
  }
  return out + pattern.mid(at);
}

}  // namespace

QString TrShown(const QString& slovenian) {
  if (slovenian.isEmpty()) return slovenian;
  const QString whole = Translated(slovenian);
  if (!whole.isNull()) return whole;
  for (const char* prefix : kKeptPrefixes) {
    const QString p = QString::fromLatin1(prefix);
    if (slovenian.size() > p.size() && slovenian.startsWith(p)) return p + TrShown(slovenian.mid(p.size()));
  }
  for (const Filled& entry : FilledEntries()) {
    const auto m = entry.Match.match(slovenian);
    if (!m.hasMatch()) continue;
    const QString pattern = Translated(entry.Source);
    if (pattern.isNull()) return slovenian;
    QStringList args = m.capturedTexts();
    args.removeFirst();
    return Refill(pattern, args);
  }
  return slovenian;
}

QString InstallTranslations(QCoreApplication& app) {
  InitKovraTranslations();
  const QString lang = Spoken(QLocale::system());
  if (lang != QLatin1String("sl")) {
    auto* own = new QTranslator(&app);
    if (own->load(QStringLiteral("kovrax_") + lang, QStringLiteral(":/i18n")))
      QCoreApplication::installTranslator(own);
    else
      delete own;
  }
  LoadQtCatalogue(app, lang);
  return lang;
}

QString Tr(const char* source) { return QCoreApplication::translate(kContext, source); }

QString TrMsg(int number) {
  const QString source = QString::fromStdString(LoadStr(number));
  const QString shown = Translated(source);
  return shown.isNull() ? source : shown;
}

QString TrFmtMsg(int number, const FmtArgs& args) {
  return QString::fromStdString(Format(TrMsg(number).toStdString(), args));
}

}  // namespace kovrax
