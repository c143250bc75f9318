// The hint: where it opens, what it shows, and the thread that times the mouse's rest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QScreen>

#include <mutex>
#include <vector>

#include "AppTestUtil.h"
#include "window/HintWindow.h"
#include "base/Codepage.h"

namespace kovrax {
namespace {

using test::Pump;
using test::PumpUntil;

struct PlaceCase {
  const char* name;
  QRect screen;
  QPoint at;
  QPoint expected;
};
// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class HintPlacement : public testing::TestWithParam<PlaceCase> {};

// Each case places a 200x100 hint at `at` on `screen`; the table expects a hint that fits, even
// touching the edge, to stay at the cursor (824+200 = 1024 on a 1024-wide screen), and one that
// sticks out to move back 5 px inside the right edge and 4 px inside the bottom edge (825 gives
// 1024-5-200 = 819, 669 gives 768-4-100 = 664).
TEST_P(HintPlacement, PlaceHint_KeepsHintInsideScreen) {
  const PlaceCase& c = GetParam();
  const QRect r = PlaceHint(QSize(200, 100), c.at, c.screen);
  EXPECT_EQ(r.topLeft(), c.expected);
  EXPECT_EQ(r.size(), QSize(200, 100));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HintPlacement,
    testing::Values(PlaceCase{"Inside_AtCursor", QRect(0, 0, 1024, 768), QPoint(10, 20), QPoint(10, 20)},
                    PlaceCase{"RightEdge_FivePixelsToSpare", QRect(0, 0, 1024, 768), QPoint(900, 20), QPoint(819, 20)},
                    PlaceCase{"BottomEdge_FourPixelsToSpare", QRect(0, 0, 1024, 768), QPoint(10, 700), QPoint(10, 664)},
                    PlaceCase{"Corner_BothShifts", QRect(0, 0, 1024, 768), QPoint(1023, 767), QPoint(819, 664)},
                    PlaceCase{"ExactlyFitting_NoShift", QRect(0, 0, 1024, 768), QPoint(824, 668), QPoint(824, 668)},
                    PlaceCase{"OnePixelOver_Shifted", QRect(0, 0, 1024, 768), QPoint(825, 669), QPoint(819, 664)},
                    PlaceCase{"SecondScreen_ItsOwnEdges", QRect(1024, 0, 800, 600), QPoint(1750, 550),
                              QPoint(1619, 496)}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

class HintOnForm : public testing::Test {
 protected:
  void SetUp() override {
    TShellHooks hooks;
    // A one-minute pause keeps the form's own hint thread from asking to show or hide while a test
    // drives the hint by hand.
    hooks.HintPause = std::chrono::milliseconds(60000);  // the thread stays out of the way
    form = test::MakeForm(hooks);
  }
  void TearDown() override { form.reset(); }
  QPoint OverForm() const { return form->geometry().center(); }
  std::unique_ptr<TMainForm> form;
};

TEST_F(HintOnForm, ShowOverWindow_OpensOneHintWithEveryLineHideCloses) {
  form->AddLogLine(ColourRed, Utf8ToCp1250("Napaka pri klicu funkcije connect()"));
  // A 300-character line checks that the hint's width is capped rather than grown to fit the text.
  form->AddLogLine(ColourBlack, std::string(300, 'x'));  // wider than the hint may be
  form->ShowHint(OverForm());
  ASSERT_NE(form->HintWindow(), nullptr);
  auto* hint = form->HintWindow();
  EXPECT_TRUE(hint->isVisible());
  EXPECT_LE(hint->width(), TMyHintWindow::kMaxWidth + 8);
  // Two added lines plus the version line means at least three rows of text.
  const int lineHeight = hint->fontMetrics().height() + 2;
  EXPECT_GE(hint->height(), 3 * lineHeight);
  const QRect screen = form->screen()->geometry();
  // Checks the same 5 px right and 4 px bottom margins the placement table expects.
  EXPECT_LE(hint->geometry().x() + hint->width(), screen.x() + screen.width() - 5);
  EXPECT_LE(hint->geometry().y() + hint->height(), screen.y() + screen.height() - 4);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the pointer stays where the voter sees it

  // A second request while a hint is open must reuse that hint, not open another.
  form->ShowHint(OverForm());  // at most one
  EXPECT_EQ(form->HintWindow(), hint);

  form->HideHint();
  EXPECT_EQ(form->HintWindow(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(HintOnForm, ShowOutsideProgramWindows_NoHint) {
  const QRect screen = form->screen()->geometry();
  form->ShowHint(screen.topLeft() + QPoint(5, 5));
  EXPECT_EQ(form->HintWindow(), nullptr);
}

// The hint is the status window's: a dialog of the program that lies under the pointer, or is
// open at all, gets none, and one that opens closes an open hint.
TEST_F(HintOnForm, DialogOfTheProgram_NoHintOverItAndOpeningOneClosesTheHint) {
  form->AddLogLine(ColourRed, Utf8ToCp1250("Napaka"));
  QDialog over;
  // The dialog overlaps the form by 20 px on each side, so the form's centre lies under the
  // dialog.
  over.setGeometry(form->geometry().adjusted(-20, -20, 20, 20));  // where the pointer rests
  over.show();
  over.raise();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::widgetAt(OverForm()) != nullptr; }));
  // Confirms that the window under the pointer is the dialog, so the check below is about the
  // dialog and not about the form.
  ASSERT_NE(QApplication::widgetAt(OverForm())->window(), form.get());
  form->ShowHint(OverForm());
  EXPECT_EQ(form->HintWindow(), nullptr);
  over.hide();

  // Waits until the form is found under the pointer again before asking for a hint.
  ASSERT_TRUE(PumpUntil([&] { return QApplication::widgetAt(OverForm()) != nullptr; }));
  form->ShowHint(OverForm());
  ASSERT_NE(form->HintWindow(), nullptr);
  QDialog modal;
  modal.setModal(true);
  modal.setGeometry(10, 10, 200, 100);  // elsewhere: any modal dialog of the program counts
  modal.show();
  // No pump runs between showing the modal and this check, so the hint must close as the modal is
  // shown.
  EXPECT_EQ(form->HintWindow(), nullptr);
  form->ShowHint(OverForm());
  EXPECT_EQ(form->HintWindow(), nullptr);
  modal.hide();
}

TEST_F(HintOnForm, HintWindow_PaintsEachLineInItsColour) {
  form->AddLogLine(ColourRed, "RRRRRRRRRRRRRRRRRRRR");
  form->ShowHint(OverForm());
  ASSERT_NE(form->HintWindow(), nullptr);
  // The hint is rendered into an image and its pixels counted by rough colour ranges, so font
  // smoothing does not matter.
  const QImage img = form->HintWindow()->grab().toImage();
  int red = 0, green = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 80 && c.blue() < 80) ++red;
      if (c.green() > 90 && c.red() < 60 && c.blue() < 60) ++green;
    }
  EXPECT_GT(red, 10);    // the failure
  EXPECT_GT(green, 10);  // the version line
  // A pixel near the bottom middle must be the hint's plain background.
  EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() - 3), QColor(255, 255, 225));
}

// Counts the requests the hint thread sends.
class HintRequests : public QObject {
 public:
  // Both methods take the mutex, so the list is never read while a request is being added;
  // returning true consumes the two hint requests.
  bool event(QEvent* e) override {
    std::lock_guard lock(mutex);
    if (e->type() == EvHintShow || e->type() == EvHintHide) {
      seen.push_back(e->type());
      return true;
    }
    return QObject::event(e);
  }
  std::vector<QEvent::Type> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<QEvent::Type> seen;
};

TEST(HintThread, Rest_AsksToShowThenToHideAtLimit) {
  HintRequests form;
  // With a 30 ms rest and a 150 ms limit, one reported position should produce a show request and
  // then a hide.
  THintThread hint(&form, std::chrono::milliseconds(30), std::chrono::milliseconds(150));
  hint.ReportMouseMove(1);
  ASSERT_TRUE(PumpUntil([&] { return form.Seen().size() >= 2; }));
  EXPECT_EQ(form.Seen()[0], EvHintShow);
  EXPECT_EQ(form.Seen()[1], EvHintHide);
}

TEST(HintThread, MoveToNewPosition_ClosesOpenHint) {
  HintRequests form;
  THintThread hint(&form, std::chrono::milliseconds(30), std::chrono::milliseconds(60000));
  hint.ReportMouseMove(1);
  ASSERT_TRUE(PumpUntil([&] { return form.Seen().size() >= 1; }));
  // Tells the thread a hint is open, so a later move counts as closing it.
  hint.SetHintShown(true);
  hint.ReportMouseMove(1);  // the same position is no movement
  Pump();
  hint.ReportMouseMove(2);
  // The limit is a minute, so a hide within this wait can only come from the move to position 2.
  ASSERT_TRUE(PumpUntil([&] { return form.Seen().size() >= 2; }, 20000));
  EXPECT_EQ(form.Seen()[1], EvHintHide);
}

TEST(HintThread, Stop_WhileWaitingForMovement_EndsPromptly) {
  HintRequests form;
  auto hint = std::make_unique<THintThread>(&form, std::chrono::milliseconds(10), std::chrono::milliseconds(600000));
  // Even with no move reported, the thread sends a request after its 10 ms rest; the wait makes
  // sure it is running before the stop.
  ASSERT_TRUE(PumpUntil([&] { return !form.Seen().empty(); }));
  {
    test::Deadline bound("THintThread::Stop", std::chrono::seconds(10));  // the wait is for ten minutes
    hint->Stop();
  }
  // Ended: what it asked on its way out delivered, movement and rest after the stop ask for nothing.
  Pump();
  const size_t before = form.Seen().size();
  hint->ReportMouseMove(7);
  // After Stop, a new position must produce no request within 300 ms.
  EXPECT_FALSE(PumpUntil([&] { return form.Seen().size() > before; }, 300));
  hint.reset();
}

}  // namespace
}  // namespace kovrax
