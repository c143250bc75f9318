#include "window/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

#include <string>

#include "base/Messages.h"

static void InitKovraTranslations() { Q_INIT_RESOURCE(kovrax_translations); }

namespace kovrax {
namespace {

constexpr const char* kContext = "KovraX";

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

}  // namespace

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

QString TrMsg(int number) { return Tr(LoadStr(number).c_str()); }

QString TrFmtMsg(int number, const FmtArgs& args) {
  return QString::fromStdString(Format(TrMsg(number).toStdString(), args));
}

}  // namespace kovrax
