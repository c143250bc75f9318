// The status window: notifications, sliding, the countdowns, the tray menu and the hint.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "AppTestUtil.h"
#include "window/GuiMain.h"
#include "app/VersionInfo.h"
#include "base/Codepage.h"
#include "base/KovraException.h"
#include "base/Messages.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using test::MakeForm;
using test::Pump;

// Fixture over test::FormTest's ready-made form. Its helpers push input through the same sink the
// worker uses, or drive the timers by hand, so each test controls exactly when a step happens.
class MainForm : public test::FormTest {
 protected:
  // Takes UTF-8 and posts CP1250, because the log stores CP1250 and the tests compare against
  // Utf8ToCp1250. PostText only queues the text, so Pump must run the event loop before anything
  // can be asserted.
  void Text(const std::string& utf8) {
    form->Sink().PostText(Utf8ToCp1250(utf8));
    Pump();
  }
  // Names the clip the animation is playing, for comparison with the kClip constants.
  QString Clip() const { return form->Animation()->FileName(); }
  // Calls the slide step by hand until the main timer stops. The cap of 100 makes a slide that
  // never ends fail the test instead of hanging it; a full slide takes about 20 steps of 3 pixels.
  void SlideToEnd() {
    for (int i = 0; i < 100 && form->MainTimer().isActive(); ++i) form->MainTimerTimer();
  }
};

TEST_F(MainForm, Start_ShowsVersionLineFirstInGreen) {
  ASSERT_NE(form->Log(), nullptr);
  ASSERT_GE(form->Log()->Lines().size(), 1u);
  const std::string& first = form->Log()->Lines()[0];
  EXPECT_EQ(TMessageLog::ColourOf(first), ColourGreen);
  EXPECT_EQ(TMessageLog::TextOf(first), Utf8ToCp1250(VersionLineForLog()));
  EXPECT_EQ(Clip(), kClipListening);
  EXPECT_TRUE(form->Animation()->Active());
  EXPECT_EQ(form->TimerMark(), 1);
  EXPECT_TRUE(form->StatusTimer().isActive());
}

// The window keeps its fixed size, and its right and bottom edges sit exactly 2 pixels inside the
// screen's available area.
TEST_F(MainForm, Start_SitsInBottomRightOfWorkArea) {
  const QRect wa = form->screen()->availableGeometry();
  const QRect g = form->geometry();
  EXPECT_EQ(g.width(), TMainForm::kWidth);
  EXPECT_EQ(g.height(), TMainForm::kHeight);
  EXPECT_EQ(g.x() + g.width(), wa.x() + wa.width() - 2);
  EXPECT_EQ(g.y() + g.height(), wa.y() + wa.height() - 2);
}

struct CodeCase {
  const char* name;
  int code;
  // Passed as the notification's value. For code 2, any non-zero value counts as success, so 256
  // still gives the Ok clip.
  long long value;
  const char* clip;  // animation afterwards
  int timerRunning;  // -1: as before
};
// Lets gtest print a failing row by its name and numbers instead of raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << c.name << " (code " << c.code << ", value " << c.value << ")";
}

class MainFormCodes : public MainForm, public testing::WithParamInterface<CodeCase> {};

TEST_P(MainFormCodes, Notification_SetsAnimationAndStatusTimer) {
  const CodeCase& c = GetParam();
  Notify(NotifyConnected, 0);  // a known state that none of the cases has
  // Kept so that rows with timerRunning -1 can check that the notification left the status timer
  // as it was.
  const bool before = form->StatusTimer().isActive();
  Notify(c.code, c.value);
  EXPECT_EQ(Clip(), c.clip);
  EXPECT_EQ(form->StatusTimer().isActive(), c.timerRunning < 0 ? before : c.timerRunning == 1);
  // A finished request leaves TimerMark at 0, the same value the status timer's first expiry
  // leaves behind.
  if (c.code == NotifyDone) {
    EXPECT_EQ(form->TimerMark(), 0);
  }
}

// Codes are given as raw numbers. 1 stops the status timer; 2 starts it on success and on failure
// alike; 6 to 8 and the out-of-range 0 and 11 change nothing, so the Connected clip set by the
// test body stays on.
INSTANTIATE_TEST_SUITE_P(Table, MainFormCodes,
                         testing::Values(CodeCase{"Request_Listening_TimerStopped", 1, 0, kClipListening, 0},
                                         CodeCase{"DoneSuccess_Ok_TimerRunning", 2, 1, kClipOk, 1},
                                         CodeCase{"DoneAnyNonZero_Ok", 2, 256, kClipOk, 1},
                                         CodeCase{"DoneFailure_Error_TimerRunning", 2, 0, kClipError, 1},
                                         CodeCase{"Connecting", 4, 0, kClipConnecting, -1},
                                         CodeCase{"Connected", 5, 0, kClipConnected, -1},
                                         CodeCase{"SendStart_NoChange", 6, 1000, kClipConnected, -1},
                                         CodeCase{"SendProgress_NoChange", 7, 500, kClipConnected, -1},
                                         CodeCase{"SendEnd_NoChange", 8, 0, kClipConnected, -1},
                                         CodeCase{"CodeZero_Ignored", 0, 0, kClipConnected, -1},
                                         CodeCase{"CodeEleven_Ignored", 11, 0, kClipConnected, -1}),
                         [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

TEST_F(MainForm, ShowCode_LowByteDecides) {
  struct {
    long long value;
    bool pinned;
    int mark;
  } cases[] = {{1, true, 1}, {256, false, -1}, {0x101, true, 1}, {0, false, -1}};
  for (const auto& c : cases) {
    Notify(NotifyShow, c.value);
    EXPECT_EQ(form->Pinned(), c.pinned) << c.value;
    EXPECT_EQ(form->MainMark(), c.mark) << c.value;
    EXPECT_EQ(form->HideMark(), 5) << c.value;
  }
  // 256 hides for good: the slide runs to the end.
  Notify(NotifyShow, 256);
  // Only a slide that runs to its end hides the window; a MainMark of -1 alone shows only that a
  // slide out has begun.
  SlideToEnd();
  EXPECT_FALSE(form->isVisible());
}

// The waiting notification shortens the status timer from 5000 to 3000 ms and appends the waiting
// line.
TEST_F(MainForm, WaitingNotification_ShortensStatusTimerAndAddsWaitingLine) {
  EXPECT_EQ(form->StatusTimer().interval(), 5000);
  Notify(NotifyText, 0);
  EXPECT_EQ(form->StatusTimer().interval(), 3000);
  EXPECT_EQ(TMessageLog::TextOf(form->Log()->Lines().back()), Utf8ToCp1250(LoadStr(MsgWaiting)));
}

// A known prefix picks the colour and is cut off the shown text. "X: " is not a known prefix, and
// "R:" without its space is not a prefix at all; both leave the log and the hint untouched.
TEST_F(MainForm, StatusTexts_PrefixChoosesColourForeignDropped) {
  Text("R: " + LoadStr(1024));
  const auto& lines = form->Log()->Lines();
  EXPECT_EQ(TMessageLog::ColourOf(lines.back()), ColourRed);
  EXPECT_EQ(TMessageLog::TextOf(lines.back()), Utf8ToCp1250(LoadStr(1024)));
  const auto count = lines.size();
  // Kept so the test can show that dropped texts do not touch the hint either.
  const std::string hint = form->HintText();
  Text("X: something");
  Text("R:");
  EXPECT_EQ(form->Log()->Lines().size(), count);
  EXPECT_EQ(form->HintText(), hint);
  // A prefix with nothing after it counts as the waiting notification: the waiting line appears,
  // in the prefix's colour.
  Text("B: ");  // prefix only: the waiting line, in black
  EXPECT_EQ(TMessageLog::ColourOf(form->Log()->Lines().back()), ColourBlack);
  EXPECT_EQ(TMessageLog::TextOf(form->Log()->Lines().back()), Utf8ToCp1250(LoadStr(MsgWaiting)));
}

// Fifty texts, then Done, then Connecting are all queued before one Pump, so the order they are
// handled in can be seen in the result.
TEST_F(MainForm, PostedNotifications_HandledInOrder) {
  for (int i = 0; i < 50; ++i) form->Sink().PostText(Utf8ToCp1250("B: n" + std::to_string(i)));
  form->Sink().Post(NotifyDone, 0);
  form->Sink().Post(NotifyConnecting, 0);
  Pump();
  const auto& lines = form->Log()->Lines();
  ASSERT_EQ(lines.size(), TMessageLog::kMaxLines);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(TMessageLog::TextOf(lines[i]), "n" + std::to_string(i + 19));
  EXPECT_EQ(Clip(), kClipConnecting);
}

// Each slide step changes the height by 3 while the bottom edge stays put, so the window appears
// to grow or shrink from its bottom.
TEST_F(MainForm, Slide_OutThenIn_HeightsStepByThreeAtFixedBottom) {
  const int bottom = form->geometry().y() + form->geometry().height();
  form->SlideOut();
  std::vector<int> heights;
  while (form->MainTimer().isActive() && heights.size() < 100) {
    form->MainTimerTimer();
    // Heights are recorded only while the window is visible, so the step that hides it adds no
    // entry.
    if (form->isVisible()) heights.push_back(form->height());
    EXPECT_EQ(form->geometry().y() + form->geometry().height(), bottom);
  }
  std::vector<int> expected;
  // From 57 down to 3 in steps of 3 makes 19 visible heights, counted from a full height of 60.
  for (int h = 57; h >= 3; h -= 3) expected.push_back(h);
  EXPECT_EQ(heights, expected);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->MainMark(), 0);

  // Back in from the small height it was left at.
  form->SlideIn();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->height(), 3);
  heights.clear();
  while (form->MainTimer().isActive() && heights.size() < 100) {
    form->MainTimerTimer();
    heights.push_back(form->height());
    EXPECT_EQ(form->geometry().y() + form->geometry().height(), bottom);
  }
  expected.clear();
  for (int h = 6; h <= 60; h += 3) expected.push_back(h);
  // The step that reaches 60 is recorded as well. That step stops the slide and starts the hide
  // countdown at 5.
  expected.push_back(60);  // the step that finds it full
  EXPECT_EQ(heights, expected);
  EXPECT_TRUE(form->HideTimer().isActive());
  EXPECT_EQ(form->HideMark(), 5);
}

// The hide countdown acts only on an unpinned window. After the slide in ends with HideMark at 5,
// five ticks pass without effect and the sixth starts the slide out and stops the hide timer.
TEST_F(MainForm, HideCountdown_UnpinnedSlidesOutOnSixthTickPinnedStays) {
  form->ShowOrHide(true);
  SlideToEnd();
  for (int i = 0; i < 20; ++i) form->HideTimerTimer();
  EXPECT_NE(form->MainMark(), -1);  // pinned: the countdown does nothing

  form->ShowOrHide(false);  // unpin, slide out ...
  form->SlideIn();          // ... and bring it back as the tray does
  SlideToEnd();
  for (int i = 0; i < 5; ++i) {
    form->HideTimerTimer();
    EXPECT_NE(form->MainMark(), -1) << i;
  }
  form->HideTimerTimer();
  EXPECT_EQ(form->MainMark(), -1);
  EXPECT_FALSE(form->HideTimer().isActive());
}

// The first expiry of the status timer clears TimerMark, stops the timer and slides the window
// out. A later expiry posts code 9 to the form itself, and that resets the clip and the pin.
TEST_F(MainForm, StatusTimer_FirstExpirySlidesOutLaterOnesUnpin) {
  form->TimerTimer();
  EXPECT_EQ(form->TimerMark(), 0);
  EXPECT_FALSE(form->StatusTimer().isActive());
  EXPECT_EQ(form->MainMark(), -1);

  // Pins the window, then ends a request so that the status timer runs again with TimerMark at 0.
  Notify(NotifyShow, 1);
  Notify(NotifyDone, 1);
  EXPECT_TRUE(form->Pinned());
  form->TimerTimer();
  Pump();  // the code 9 with 0 it posts to itself
  EXPECT_EQ(Clip(), kClipListening);
  EXPECT_FALSE(form->Pinned());
  EXPECT_EQ(form->MainMark(), -1);
}

// A left press on the animation and a left click on the banner both slide the window out.
TEST_F(MainForm, ClickOnAnimationOrBanner_SlidesOut) {
  QTest::mousePress(form->Animation(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(form->MainMark(), -1);
  form->SlideIn();
  QTest::mouseClick(form.get(), Qt::LeftButton, {}, QPoint(40, 10));  // the banner
  EXPECT_EQ(form->MainMark(), -1);
  form->SlideIn();
  QTest::mousePress(form->Animation(), Qt::RightButton, {}, QPoint(10, 10));
  // A right press does not slide out: the mark stays at the 1 that SlideIn set.
  EXPECT_EQ(form->MainMark(), 1);
}

// A click starts the slide out but leaves the pin from the show notification in place.
TEST_F(MainForm, Click_SlidesOutButDoesNotUnpin) {
  Notify(NotifyShow, 1);
  form->FormClick();
  EXPECT_EQ(form->MainMark(), -1);
  EXPECT_TRUE(form->Pinned());
}

// The menu items are enabled when the menu is prepared, so each check follows PrepareTrayMenu.
// Minimize is offered only while the window is visible, Restore only while it is hidden.
TEST_F(MainForm, TrayMenu_EnablingFollowsVisibility) {
  form->PrepareTrayMenu();
  EXPECT_TRUE(form->MenuForm().Minimize()->isEnabled());
  EXPECT_FALSE(form->MenuForm().Restore()->isEnabled());
  EXPECT_TRUE(form->MenuForm().CloseItem()->isEnabled());

  form->SlideOut();
  SlideToEnd();
  form->PrepareTrayMenu();
  EXPECT_FALSE(form->MenuForm().Minimize()->isEnabled());
  EXPECT_TRUE(form->MenuForm().Restore()->isEnabled());

  // Restore slides the window in: it is visible at once and marked as sliding in.
  form->MenuForm().Restore()->trigger();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->MainMark(), 1);
  SlideToEnd();
  form->PrepareTrayMenu();  // as when the menu opens again
  form->MenuForm().Minimize()->trigger();
  EXPECT_EQ(form->MainMark(), -1);

  // Closing is reported through the Closed signal; the spy counts how often it is emitted.
  QSignalSpy closed(form.get(), &TMainForm::Closed);
  form->MenuForm().CloseItem()->trigger();
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(MainForm, Tray_IconTipIsKovra) {
  ASSERT_NE(form->Tray(), nullptr);
  EXPECT_EQ(form->Tray()->toolTip(), QStringLiteral("Kovra"));
  // The tray uses the menu form's system menu as its context menu.
  EXPECT_EQ(form->Tray()->contextMenu(), form->MenuForm().SystemMenu());
}

TEST_F(MainForm, TrayLeftClick_TogglesUnlessSlidingOut) {
  form->TrayLeftClick();  // shown and still: out
  EXPECT_EQ(form->MainMark(), -1);
  form->TrayLeftClick();  // sliding out: back in
  EXPECT_EQ(form->MainMark(), 1);
}

TEST_F(MainForm, SecondInstanceSignal_SlidesInOnlyWhenHidden) {
  // A second copy's signal reaches the form as a posted event, so Pump is needed before checking.
  QCoreApplication::postEvent(form.get(), new QEvent(EvSecondInstance));
  Pump();
  // A mark of 0 means no slide was started.
  EXPECT_EQ(form->MainMark(), 0);  // visible: nothing to do
  form->SlideOut();
  SlideToEnd();
  ASSERT_FALSE(form->isVisible());
  QCoreApplication::postEvent(form.get(), new QEvent(EvSecondInstance));
  Pump();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->MainMark(), 1);
}

TEST_F(MainForm, AppException_RedLineWithCriticalErrorEntry) {
  form->AppException("boom");
  const std::string& last = form->Log()->Lines().back();
  EXPECT_EQ(TMessageLog::ColourOf(last), ColourRed);
  // The red line is "TMainForm::AppException" followed directly, with no separator, by the
  // formatted critical-error message.
  EXPECT_EQ(TMessageLog::TextOf(last),
            Utf8ToCp1250("TMainForm::AppException" + FmtLoadStr(MsgCriticalError, {std::string("boom")})));
}

// A start that fails shows it: the error picture that stays (no status timer to put the ready
// picture back), the window up, and a hint that can be opened to read the red line.
void ExpectFailedStartShows(TMainForm& form) {
  EXPECT_TRUE(form.StartFailed());
  EXPECT_EQ(form.Animation()->FileName(), kClipError);
  EXPECT_TRUE(form.Animation()->Active());
  EXPECT_FALSE(form.StatusTimer().isActive());
  EXPECT_TRUE(form.isVisible());
  // The hint thread must exist even after a failed start; otherwise the red line could not be read
  // through the hint.
  EXPECT_NE(form.HintThread(), nullptr);
  form.ShowHint(form.geometry().center());
  EXPECT_NE(form.HintWindow(), nullptr);
  form.HideHint();
}

// The worker throws a plain runtime_error. The red line carries message 1033 in place of the
// thrown text, and only the version line comes before it.
TEST(MainFormStart, WorkerThatCannotStart_VersionLineAndOneRedLineOnly) {
  TShellHooks hooks;
  hooks.StartWorker = [](TSettings, TServices) -> std::unique_ptr<IWorker> { throw std::runtime_error("no"); };
  auto form = test::MakeForm(hooks);
  const auto& lines = form->Log()->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TMessageLog::ColourOf(lines[1]), ColourRed);
  EXPECT_EQ(TMessageLog::TextOf(lines[1]),
            Utf8ToCp1250("TMainForm::AppException" + FmtLoadStr(MsgCriticalError, {LoadStr(1033)})));
  EXPECT_EQ(form->Worker(), nullptr);
  ExpectFailedStartShows(*form);
}

// Shutdown after a crypto start that failed gives the hook its chance to release what it made,
// once, and nothing starts a worker.
TEST(MainFormStart, CryptoFailure_NoWorkerStartedReleasedOnce) {
  TShellHooks hooks;
  bool started = false;
  int released = 0;
  // Initialising the crypto throws a KovraException carrying message 1008, so the worker hook must
  // never be called.
  hooks.InitCrypto = [](const TSettings&) { throw KovraException(__FILE__, 1008, 1, "TMainForm::AfterCreate"); };
  hooks.ReleaseCrypto = [&] { ++released; };
  hooks.StartWorker = [&](TSettings, TServices) -> std::unique_ptr<IWorker> {
    started = true;
    return nullptr;
  };
  auto form = test::MakeForm(hooks);
  EXPECT_FALSE(started);
  EXPECT_EQ(TMessageLog::TextOf(form->Log()->Lines().back()),
            Utf8ToCp1250("TMainForm::AppException" + FmtLoadStr(MsgCriticalError, {LoadStr(1008)})));
  ExpectFailedStartShows(*form);
  form->TimerTimer();  // a late expiry would put the ready picture back
  EXPECT_EQ(form->Animation()->FileName(), kClipError);
  form->Shutdown();
  // The second Shutdown must not call ReleaseCrypto again; the count stays at 1.
  form->Shutdown();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(form->HintThread(), nullptr);
}

// The real start-up over a module that is not there: the red line names the module and the
// loader's reason, the failure shows, and the shutdown releases only what was made.
TEST(MainFormStart, MissingPkcs11Module_RealHooks_LineNamesModuleAndReason) {
  test::TempDir dir("kovrax-app-module");
  const std::string missing = dir / "libpkcs11-none.so";
  test::WriteFile(dir / "kovrax.conf", "Pkcs11Module = " + missing + "\n");
  // Points the program at the temporary config. The variable is removed right after start-up so
  // that later tests do not read it.
  setenv("KOVRAX_CONFIG", (dir / "kovrax.conf").c_str(), 1);
  auto form = test::MakeForm(GatewayHooks());
  unsetenv("KOVRAX_CONFIG");
  const std::string line = Cp1250ToUtf8(TMessageLog::TextOf(form->Log()->Lines().back()));
  EXPECT_EQ(TMessageLog::ColourOf(form->Log()->Lines().back()), ColourRed);
  const std::string whole =
      "TMainForm::AppException" + FmtLoadStr(MsgCriticalError, {FmtLoadStr(MsgKeyStorageLoadFailed, {missing, "@"})});
  const std::string before = whole.substr(0, whole.find('@')), after = whole.substr(whole.find('@') + 1);
  EXPECT_EQ(line.substr(0, before.size()), before);
  // std::min keeps substr in range when the line is shorter than the expected ending.
  EXPECT_EQ(line.substr(line.size() - std::min(line.size(), after.size())), after);
  // The search starts after the fixed beginning, so the loader's reason must appear in the middle
  // part.
  EXPECT_NE(line.find("cannot open shared object file", before.size()), std::string::npos) << line;
  EXPECT_EQ(form->Worker(), nullptr);
  ExpectFailedStartShows(*form);
  form->Shutdown();
}

TEST(MainFormStart, GoodStart_ReadyPictureAndNoFailure) {
  TShellHooks hooks;
  hooks.StartWorker = [](TSettings, TServices) -> std::unique_ptr<IWorker> {
    // A worker with an empty script is enough for the start to count as good.
    return std::make_unique<test::ScriptedWorker>([] {});
  };
  auto form = test::MakeForm(hooks);
  EXPECT_FALSE(form->StartFailed());
  EXPECT_EQ(form->Animation()->FileName(), kClipListening);
  EXPECT_TRUE(form->StatusTimer().isActive());
}

TEST(MainFormStart, Worker_GetsSettingsAndServicesOfTheWindow) {
  TShellHooks hooks;
  TServices seen;
  std::string port;
  hooks.StartWorker = [&](TSettings s, TServices services) -> std::unique_ptr<IWorker> {
    seen = services;
    port = s.Port;
    return std::make_unique<test::ScriptedWorker>([] {});
  };
  // Built directly, with port "8081", instead of through MakeForm. Sending only the posted
  // EvAfterCreate events runs the start-up step in which the worker is created.
  auto form = std::make_unique<TMainForm>("8081", hooks);
  QCoreApplication::sendPostedEvents(form.get(), EvAfterCreate);
  EXPECT_EQ(port, "8081");
  EXPECT_EQ(seen.Notify, &form->Sink());
  EXPECT_NE(seen.Chooser, nullptr);
  EXPECT_NE(seen.Pin, nullptr);
  EXPECT_NE(seen.Notice, nullptr);
  // The three callback services are set, while Keys is expected to stay null.
  EXPECT_EQ(seen.Keys, nullptr);
}

}  // namespace
}  // namespace kovrax
