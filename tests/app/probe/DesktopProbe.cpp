// The voter's dialogs on a real display, for the tests that drive them from outside (keys through
// the X server, an accessibility listener, a locale):
//   kovrax-desktop-probe pin    the PIN dialog as a ballot opens it; prints "accepted N" (the
//                               PIN's length, never the PIN) or "cancelled"
//   kovrax-desktop-probe texts  prints every text of the chooser and the PIN dialog, one a line,
//                               then two of Qt's own ("qt: "), two log lines as the window
//                               shows them ("log: ") and one the page gets ("page: ")
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "app/QtDialogs.h"
#include "app/QtNotifySink.h"
#include "app/Translations.h"
#include "base/Messages.h"

namespace kovrax {
namespace {

PinRequest BallotRequest() {
  PinRequest r;
  r.TokenLabel = "Glasovalni žeton";
  r.CertName = "Janez Novak";
  r.FinalTry = true;  // a warning that must stay readable
  r.Asker = {"https://volitve.example", "volitve.example"};
  return r;
}

void Print(const QString& text) {
  if (!text.isEmpty()) std::printf("%s\n", text.toUtf8().constData());
}

void PrintTexts(QWidget* w) {
  Print(w->windowTitle());
  for (auto* l : w->findChildren<QLabel*>()) Print(l->text());
  for (auto* b : w->findChildren<QAbstractButton*>()) Print(b->text());
  for (auto* t : w->findChildren<QTreeWidget*>())
    for (int c = 0; c < t->columnCount(); ++c) Print(t->headerItem()->text(c));
}

int AskPin(QApplication& app) {
  TMainThreadCalls calls;
  QtPinPrompt prompt(calls);
  std::optional<std::string> pin;
  std::thread worker([&] {
    pin = prompt.AskPinFor(BallotRequest());
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  worker.join();
  if (pin) {
    std::printf("accepted %zu\n", pin->size());
    OPENSSL_cleanse(pin->data(), pin->size());
  } else {
    std::printf("cancelled\n");
  }
  std::fflush(stdout);
  return 0;
}

int Texts() {
  TCertChooserDialog chooser({}, BallotRequest().Asker);
  PrintTexts(&chooser);
  TPinDialog pin(BallotRequest());
  PrintTexts(&pin);
  // Qt's own: the field's context menu and the standard buttons.
  Print(QStringLiteral("qt: ") + QCoreApplication::translate("QLineEdit", "&Copy"));
  Print(QStringLiteral("qt: ") + QCoreApplication::translate("QPlatformTheme", "Cancel"));
  // Lines of the log as the window shows them (the log itself keeps the table's texts).
  Print(QStringLiteral("log: ") + TrShown(QString::fromStdString(LoadStr(MsgVoterCancelled))));
  Print(QStringLiteral("log: ") + TrShown(QString::fromStdString(FmtLoadStr(MsgConnectingTo, {"volitve.example:443"}))));
  // What the page gets is never the window's language.
  Print(QStringLiteral("page: ") + QString::fromStdString(LoadStr(MsgSigningFailed)));
  return 0;
}

}  // namespace
}  // namespace kovrax

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "pin") != 0 && std::strcmp(argv[1], "texts") != 0)) {
    std::fprintf(stderr, "usage: kovrax-desktop-probe pin|texts\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  kovrax::InstallTranslations(app);
  return std::strcmp(argv[1], "pin") == 0 ? kovrax::AskPin(app) : kovrax::Texts();
}
