// The status window for a screen reader and a keyboard: its state in words, the close mark a
// named button, the log as text with severities, reached by keys and the tray menu; and the
// window of a desktop without a tray host.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QTest>

#include "AppTestUtil.h"
#include "window/GuiMain.h"
#include "base/Codepage.h"
#include "base/Messages.h"

namespace kovrax {
namespace {

using test::MakeForm;
using test::Pump;

class StatusAccess : public test::FormTest {};

// Each notification that changes the picture says the same in words, on the window and on the
// picture; a screen reader hears the change as events.
TEST_F(StatusAccess, StateInWordsFollowsEveryPicture) {
  struct Case {
    int code;
    long long value;
    const char* clip;
    const char* words;
  };
  const std::vector<Case> cases = {
      {NotifyRequest, 0, kClipListening, "Pripravljen: čakam na glasovnico"},
      {NotifyConnecting, 0, kClipConnecting, "Povezujem se s strežnikom"},
      {NotifyConnected, 0, kClipConnected, "Pošiljam glasovnico"},
      {NotifyDone, 1, kClipOk, "Glasovnica je oddana in potrjena"},
      {NotifyDone, 0, kClipError, "Napaka: podrobnosti so v dnevniku"},
  };
  EXPECT_EQ(form->accessibleName(), QStringLiteral("Stanje KovraX"));
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
  QAccessibleInterface* picture = QAccessible::queryAccessibleInterface(form->Animation());
  ASSERT_NE(window, nullptr);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(picture->role(), QAccessible::StatusBar);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    Notify(c.code, c.value);
    EXPECT_EQ(form->Animation()->FileName(), QString::fromLatin1(c.clip));
    EXPECT_EQ(form->accessibleDescription(), QString::fromUtf8(c.words));
    EXPECT_EQ(form->Animation()->accessibleName(), QString::fromUtf8(c.words));
    EXPECT_EQ(picture->text(QAccessible::Name), QString::fromUtf8(c.words));
  }
}

TEST_F(StatusAccess, CloseMarkIsANamedButtonThatCloses) {
  QAbstractButton* close = form->CloseButton();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->accessibleName(), QStringLiteral("Zapri KovraX"));
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(close);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::Button);
  bool closed = false;
  QObject::connect(form.get(), &TMainForm::Closed, [&] { closed = true; });
  close->click();
  EXPECT_TRUE(closed);
}

// Keys on the window and the tray menu open the same read-only view; each line starts with its
// severity in words, and a line that comes later appears in the open view.
TEST_F(StatusAccess, LogOpensFromKeysAndTrayMenuWithSeverityWords) {
  form->AddLogLine(ColourRed, Utf8ToCp1250("Napaka pri klicu funkcije connect()"));
  form->AddLogLine(ColourOrange, Utf8ToCp1250("Nastavitev ni znana"));
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    if (way == 0) QTest::keyClick(form.get(), Qt::Key_Return);
    if (way == 1) QTest::keyClick(form.get(), Qt::Key_Space);
    if (way == 2) form->MenuForm().ShowLogItem()->trigger();
    ASSERT_NE(form->LogView(), nullptr);
    EXPECT_TRUE(form->LogView()->isVisible());
    EXPECT_TRUE(form->LogView()->isReadOnly());
    const QStringList lines = form->LogView()->toPlainText().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Uspeh: "))) << lines[0].toStdString();
    EXPECT_TRUE(lines.contains(QString::fromUtf8("Napaka: Napaka pri klicu funkcije connect()")));
    EXPECT_TRUE(lines.contains(QString::fromUtf8("Opozorilo: Nastavitev ni znana")));
    form->LogView()->close();
    Pump();
  }
  form->ShowLog();
  form->AddLogLine(ColourBlack, Utf8ToCp1250("Pošiljam"));
  EXPECT_TRUE(form->LogView()->toPlainText().endsWith(QString::fromUtf8("Sporočilo: Pošiljam")));
}

// No tray host: the window never slides away, whatever the timers and notifications say, and the
// log tells once how to close the agent.
TEST(StatusTrayless, WindowStaysAndSaysOnceHowToClose) {
  TShellHooks hooks;
  hooks.TrayAvailable = [] { return false; };
  auto form = MakeForm(hooks);
  ASSERT_TRUE(form->Trayless());
  form->TimerTimer();
  for (int i = 0; i < 10; ++i) form->HideTimerTimer();
  form->Sink().Post(NotifyShow, 0);
  Pump();
  form->FormClick();
  EXPECT_NE(form->MainMark(), -1);
  EXPECT_TRUE(form->isVisible());
  int told = 0;
  for (const auto& line : form->Log()->Lines())
    told += Cp1250ToUtf8(TMessageLog::TextOf(line)).find("Alt+F4") != std::string::npos;
  EXPECT_EQ(told, 1);
  EXPECT_EQ(form->toolTip(), TraylessNote());  // still there when the log has moved on
}

}  // namespace
}  // namespace kovrax
