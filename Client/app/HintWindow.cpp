/*
 * Shows a hover hint for the status window. A worker thread times how long the mouse has rested
 * and posts show and hide events to the form, and a frameless tool-tip widget draws either a
 * caption or the coloured message log. ReportMouseMove and Stop share mutex_, cv_, wake_ and
 * quitPosted_ with the thread, which runs Loop until terminated_ is set. After pause_ of stillness
 * the thread asks for the hint, waits up to limit_ or until a mouse report wakes it, then asks for
 * it to be hidden. PlaceHint keeps the widget's rectangle on the screen.
 */
#include "app/HintWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>

#include <cstdlib>

#include "app/MessageLog.h"
#include "app/QtNotifySink.h"
#include "app/Translations.h"
#include "base/Codepage.h"

namespace kovrax {

// lastMoveMs_ is set first, so the first pause counts from construction. The thread is started
// last, once every member it reads has its value.
THintThread::THintThread(QObject* form, ms pause, ms limit) : form_(form), pause_(pause), limit_(limit) {
  lastMoveMs_ = NowMs();
  thread_ = std::thread([this] { Run(); });
}

THintThread::~THintThread() { Stop(); }

long long THintThread::NowMs() {
  return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// wake_ is set under the mutex, so the hint wait's predicate sees it even when the thread has not
// reached that wait yet; that wait then returns at once.
void THintThread::Signal() {
  std::lock_guard lock(mutex_);
  wake_ = true;
  cv_.notify_all();
}

// -1 carries no position. It only ends a hint wait in progress, without restarting the pause. A
// repeated position is ignored, so reporting the same place again does not put the hint off.
void THintThread::ReportMouseMove(long long position) {
  if (position == -1) {
    if (waiting_) Signal();
    return;
  }
  if (position == lastPosition_) return;
  lastPosition_ = position;
  lastMoveMs_ = NowMs();
  if (waiting_) Signal();
}

// quitPosted_ ends the pause wait and wake_ ends the hint wait, so the thread leaves whichever
// wait it is in and the join can return. When the destructor calls Stop again, the thread is no
// longer joinable and nothing more happens.
void THintThread::Stop() {
  terminated_ = true;
  {
    std::lock_guard lock(mutex_);
    quitPosted_ = true;
    wake_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The hint thread's one catch ladder: what ends it becomes a red line of the log.
void THintThread::Run() noexcept {
  try {
    Loop();
  } catch (const std::exception& e) {
    QCoreApplication::postEvent(form_, new TNotifyEvent(Utf8ToCp1250("R: " + FailureText(e))));
  }
}

// Each turn waits out what is left of pause_ since the last move. For example, with a 500 ms pause
// and a move 200 ms ago, it waits 300 ms.
void THintThread::Loop() {
  lastMoveMs_ = NowMs();
  while (!terminated_) {
    const long long elapsed = std::llabs(NowMs() - lastMoveMs_);
    const long long wait = std::max(0LL, static_cast<long long>(pause_.count()) - elapsed);
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, ms(wait), [this] { return quitPosted_; });
    }
    if (terminated_) break;
    // A move during the wait restarts the count instead of showing the hint.
    if (std::llabs(NowMs() - lastMoveMs_) < pause_.count()) continue;
    bool asked = false;
    if (!hintShown_) {
      QCoreApplication::postEvent(form_, new QEvent(EvHintShow));
      asked = true;
    }
    waiting_ = true;
    {
      std::unique_lock lock(mutex_);
      // Waits at most limit_ for a mouse report or Stop; either way the hint is hidden afterwards.
      // wake_ is cleared so that the next hint wait does not end at once.
      cv_.wait_for(lock, limit_, [this] { return wake_; });
      wake_ = false;
    }
    waiting_ = false;
    // Also after our own request: the form may not have opened it yet when the mouse moved.
    if (hintShown_ || asked) QCoreApplication::postEvent(form_, new QEvent(EvHintHide));
  }
}

// Shifts the rectangle only when it would cross the screen's right or bottom edge, leaving 5 and 4
// pixels. Example: screen x 0, width 1920, hint 300 wide at x 1800: 2100 > 1920, so the left edge
// becomes 1920 - 5 - 300 = 1615.
QRect PlaceHint(QSize size, QPoint at, const QRect& screen) {
  QRect r(at, size);
  const int screenRight = screen.x() + screen.width();
  const int screenBottom = screen.y() + screen.height();
  if (r.x() + r.width() > screenRight) r.moveLeft(screenRight - 5 - r.width());
  if (r.y() + r.height() > screenBottom) r.moveTop(screenBottom - 4 - r.height());
  return r;
}

namespace {

// Red is in the low byte, green in the next and blue in the third, the packing that LogColour
// uses.
QColor FromColorRef(int c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QString LineText(const std::string& line) {
  return TrShown(QString::fromStdString(Cp1250ToUtf8(TMessageLog::TextOf(line))));
}

}  // namespace

TMyHintWindow::TMyHintWindow(QWidget* form, const std::vector<std::string>* log, const QString& caption)
    : QWidget(form, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                        Qt::WindowDoesNotAcceptFocus),
      log_(log),
      caption_(caption) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(255, 255, 225));  // info tip background
  setPalette(pal);
  setAutoFillBackground(true);
}

// Without a log, the caption is word-wrapped within kMaxWidth. With a log, the width is the widest
// line capped at kMaxWidth, and each line takes the font height plus 2. Example: 3 lines at height
// 16 give 4 + 3 * 18 = 58.
QSize TMyHintWindow::CalcHintSize() const {
  const QFontMetrics fm = fontMetrics();
  if (!log_) {
    const QRect r = fm.boundingRect(QRect(0, 0, kMaxWidth, 10000), Qt::TextWordWrap, caption_);
    return QSize(r.width() + 8, r.height() + 6);
  }
  int textWidth = 0;
  for (const auto& line : *log_) textWidth = std::max(textWidth, fm.horizontalAdvance(LineText(line)));
  textWidth = std::min(textWidth, kMaxWidth);
  const int lines = static_cast<int>(log_->size());
  return QSize(textWidth + 8, 4 + lines * (fm.height() + 2));
}

void TMyHintWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  // Text starts 2 pixels in from the top-left, clear of the raised edge.
  QRect area = rect().adjusted(2, 2, 0, 0);
  if (!log_) {
    p.setPen(palette().color(QPalette::ToolTipText));
    p.drawText(area, Qt::TextWordWrap, caption_);
  } else {
    const int step = fontMetrics().height() + 2;
    for (const auto& line : *log_) {
      p.setPen(FromColorRef(TMessageLog::ColourOf(line)));
      p.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, LineText(line));
      // Each line moves down by the same step that CalcHintSize counted, so the painted lines fit
      // the computed size.
      area.setTop(area.top() + step);
    }
  }
  // A raised outer edge.
  const int w = width(), h = height();
  p.setPen(QColor(255, 255, 255));
  p.drawLine(0, 0, w - 1, 0);
  p.drawLine(0, 0, 0, h - 1);
  p.setPen(QColor(105, 105, 105));
  p.drawLine(0, h - 1, w - 1, h - 1);
  p.drawLine(w - 1, 0, w - 1, h - 1);
}

}  // namespace kovrax
