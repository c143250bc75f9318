#include "window/ServerUnit.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <QToolButton>

#include <mutex>

#include "window/Translations.h"
#include "app/VersionInfo.h"
#include "base/Codepage.h"
#include "base/KovraException.h"
#include "base/Messages.h"

// The pictures live in a static library: their registration has to be asked for.
static void InitKovraResources() { Q_INIT_RESOURCE(kovrax); }

namespace kovrax {
namespace {

// Drawn for the screen's pixel ratio: sharp at 2x and between.
QPixmap RenderSvg(const QString& path, QSize size, qreal ratio = 0) {
  if (ratio <= 0) ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pm(size * ratio);
  pm.setDevicePixelRatio(ratio);
  pm.fill(Qt::transparent);
  QSvgRenderer renderer(path);
  QPainter p(&pm);
  renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
  return pm;
}

// Calls back when a modal window of the program opens: an open hint must not stay over it.
class TModalWatch : public QObject {
 public:
  explicit TModalWatch(std::function<void()> onModal) : onModal_(std::move(onModal)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Show && watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      if (w->isWindow() && w->isModal()) onModal_();
    }
    return false;
  }

 private:
  std::function<void()> onModal_;
};

// A screen reader reads a status bar's text when asked for the status; the form is a window of
// its own, not an unnamed filler.
QAccessibleInterface* StatusRoles(const QString& key, QObject* object) {
  if (key == QLatin1String("kovrax::TAnimate"))
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StatusBar);
  if (key == QLatin1String("kovrax::TMainForm"))
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
  return nullptr;
}

long long PackPosition(QPoint global) {
  return (static_cast<long long>(static_cast<unsigned short>(global.y())) << 16) |
         static_cast<unsigned short>(global.x());
}

}  // namespace

const char* TraylessNoteSource() {
  return "Ikone v sistemski vrstici ni, zato okno ostane odprto. KovraX zaprete z gumbom × v oknu ali s tipkama "
         "Alt+F4.";
}

QString TraylessNote() { return Tr(TraylessNoteSource()); }

QIcon AppIcon() {
  InitKovraResources();
  QIcon icon;
  for (int s : {16, 22, 24, 32, 48, 64, 128})
    icon.addPixmap(RenderSvg(QStringLiteral(":/kovrax/kovrax.svg"), QSize(s, s)));
  return icon;
}

TMainForm::TMainForm(const std::string& portArg, TShellHooks hooks)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      hooks_(std::move(hooks)),
      sink_(this, calls_, [] { return VersionLineForWorker(); }),
      chooser_(calls_),
      pinPrompt_(calls_),
      noticeBox_(calls_) {
  BuildForm();
  SetUpTimers();
  RouteChildMouse();
  pinned_ = false;
  fullHeight_ = height();
  AddTrayIcon();
  StartListeningAnimation();
  FillSettings(portArg);
  PlaceOnDesktop();
  QCoreApplication::postEvent(this, new QEvent(EvAfterCreate));
}

TMainForm::~TMainForm() { Shutdown(); }

void TMainForm::BuildForm() {
  InitKovraResources();
  static std::once_flag roles;
  std::call_once(roles, [] { QAccessible::installFactory(&StatusRoles); });
  setWindowTitle(QStringLiteral("KovraX"));
  setAccessibleName(Tr("Stanje KovraX"));
  // Shown without taking the focus from the browser; a keyboard user may still come to it.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::StrongFocus);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(240, 240, 240));  // button face
  setPalette(pal);
  setAutoFillBackground(true);
  setMinimumSize(kWidth, 0);
  setMaximumSize(kWidth, kHeight);
  resize(kWidth, kHeight);
  setMouseTracking(true);
  banner_ = RenderSvg(QStringLiteral(":/kovrax/banner.svg"), QSize(120, 25));
  auto* close = new QToolButton(this);
  close->setAutoRaise(true);
  close->setIcon(QIcon(RenderSvg(QStringLiteral(":/kovrax/close.svg"), QSize(13, 13))));
  close->setIconSize(QSize(13, 13));
  close->setAccessibleName(Tr("Zapri KovraX"));
  close->setToolTip(Tr("Zapri KovraX"));
  close->setFocusPolicy(Qt::TabFocus);
  connect(close, &QToolButton::clicked, this, [this] { CloseImageClick(); });
  closeImage_ = close;
  closeImage_->setMouseTracking(true);
  animate_ = new TAnimate(this);
  animate_->setGeometry(16, 24, 81, 34);
  animate_->setMouseTracking(true);
}

void TMainForm::SetUpTimers() {
  mainTimer_.setInterval(20);
  hideTimer_.setInterval(1000);
  timer_.setInterval(5000);
  connect(&mainTimer_, &QTimer::timeout, this, &TMainForm::MainTimerTimer);
  connect(&hideTimer_, &QTimer::timeout, this, &TMainForm::HideTimerTimer);
  connect(&timer_, &QTimer::timeout, this, &TMainForm::TimerTimer);
  timer_.start();
}

// A press on the animation counts as a click on the form; mouse moves feed the hint thread.
void TMainForm::RouteChildMouse() {
  animate_->installEventFilter(this);
  closeImage_->installEventFilter(this);
  modalWatch_ = std::make_unique<TModalWatch>([this] { HideHint(); });
  qApp->installEventFilter(modalWatch_.get());
}

// The tray icon and its menu. Without a system tray the window alone is the control.
void TMainForm::AddTrayIcon() {
  menuForm_ = std::make_unique<TMenuForm>();
  connect(menuForm_->Restore(), &QAction::triggered, this, [this] {
    if (!isVisible()) SlideIn();
  });
  connect(menuForm_->Minimize(), &QAction::triggered, this, [this] {
    if (isVisible()) SlideOut();
  });
  connect(menuForm_->CloseItem(), &QAction::triggered, this, [this] { close(); });
  connect(menuForm_->ShowLogItem(), &QAction::triggered, this, [this] { ShowLog(); });
  connect(menuForm_->SystemMenu(), &QMenu::aboutToShow, this, &TMainForm::PrepareTrayMenu);
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setIcon(AppIcon());
  tray_->setToolTip(Tr("Kovra"));
  tray_->setContextMenu(menuForm_->SystemMenu());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) TrayLeftClick();
  });
  tray_->show();
  setWindowIcon(AppIcon());
  // Without a tray host nothing would bring a slid-out window back: it stays.
  trayless_ = hooks_.TrayAvailable && !hooks_.TrayAvailable();
  if (!trayless_) return;
  pinned_ = true;
  setToolTip(TraylessNote());  // also after the log has moved on
  if (!SessionBusReachable()) return;
  lateTray_ = std::make_unique<TLateTrayWatch>([this] { TrayLeftClick(); },
                                               [this](QPoint at) {
                                                 PrepareTrayMenu();
                                                 menuForm_->SystemMenu()->popup(at);
                                               },
                                               [this] {
                                                 trayless_ = false;  // the icon brings the window back from now on
                                                 pinned_ = false;
                                               });
}

void TMainForm::StartListeningAnimation() {
  SetAnimation(QString::fromLatin1(kClipListening));
  update();
}

// The built-in defaults with the port argument over them, then the configuration files.
void TMainForm::FillSettings(const std::string& portArg) {
  settings_ = TSettings::Defaults(portArg);
  configLines_ = LoadConfig(settings_, portArg);
}

void TMainForm::PlaceOnDesktop() {
  PlaceBottomRight();
  closeImage_->setGeometry(width() - 13 - 1, 1, 13, 13);
}

void TMainForm::PlaceBottomRight() {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect wa = s->availableGeometry();
  setGeometry(wa.x() + wa.width() - width() - 2, wa.y() + wa.height() - height() - 2, width(), height());
}

void TMainForm::AfterCreate() {
  raise();
  update();
  CreateMessageLog();
  try {
    InitCrypto();
    if (hooks_.StartWorker) CreateWorker(site::kAfterCreateWorker);
  } catch (...) {
    ShowStartFailure();
    throw;  // the red line of the exception handler
  }
  StartHintThread();
  timerMark_ = 1;
  StartThread();
}

void TMainForm::StartHintThread() {
  if (!hint_) hint_ = std::make_unique<THintThread>(this, hooks_.HintPause, hooks_.HintLimit);
}

// A start without a gateway must not look ready: the error picture stays, the window stays up,
// and the hint still opens so that the red line can be read.
void TMainForm::ShowStartFailure() {
  startFailed_ = true;
  timer_.stop();
  SetAnimation(QString::fromLatin1(kClipError));
  StartHintThread();
}

// The log with the version line first, then what the configuration files had to say.
void TMainForm::CreateMessageLog() {
  log_ = std::make_unique<TMessageLog>(Utf8ToCp1250(LoadStr(MsgWaiting)));
  AddLogLine(ColourGreen, Utf8ToCp1250(VersionLineForLog()));
  for (const auto& line : configLines_) AddLogLine(ColourOrange, Utf8ToCp1250(line));
  // The log keeps the source: code page 1250 cannot hold every language's letters.
  if (trayless_) AddLogLine(ColourOrange, Utf8ToCp1250(TraylessNoteSource()));
}

void TMainForm::InitCrypto() {
  if (!hooks_.InitCrypto) return;
  cryptoStarted_ = true;  // a start that failed half-way is released too; the hook knows what it made
  hooks_.InitCrypto(settings_);
}

void TMainForm::CreateWorker(const RaiseSite& at) {
  try {
    worker_ = hooks_.StartWorker(settings_, WorkerServices());
  } catch (const KovraException&) {
    throw;  // a worker that says why it cannot start is heard in its own words
  } catch (...) {
    // Whatever else stops the start (thread or descriptor limits) is entry 1033 below.
    worker_.reset();
  }
  if (!worker_) KOVRA_RAISE(MsgWorkerStartFailed, at);
}

TServices TMainForm::WorkerServices() {
  TServices services;
  services.Notify = &sink_;
  services.Chooser = &chooser_;
  services.Pin = &pinPrompt_;
  services.Notice = &noticeBox_;
  return services;
}

void TMainForm::StartThread() {
  if (worker_ || !hooks_.StartWorker) return;
  CreateWorker(site::kStartThreadWorker);
}

void TMainForm::Dispatch(QEvent* e) {
  switch (static_cast<int>(e->type())) {
    case EvAfterCreate: AfterCreate(); break;
    case EvSecondInstance:
      if (!isVisible()) SlideIn();
      break;
    case EvNotify: HandleNotify(*static_cast<TNotifyEvent*>(e)); break;
    case EvHintShow: ShowHint(QCursor::pos()); break;
    case EvHintHide: HideHint(); break;
    default: break;
  }
}

bool TMainForm::event(QEvent* e) {
  const int type = static_cast<int>(e->type());
  if (type == EvAfterCreate || type == EvSecondInstance || type == EvNotify || type == EvHintShow ||
      type == EvHintHide) {
    RunGuarded(this, [this, e] { Dispatch(e); });
    return true;
  }
  if (e->type() == QEvent::MouseMove && hint_)
    hint_->ReportMouseMove(PackPosition(static_cast<QMouseEvent*>(e)->globalPosition().toPoint()));
  return QWidget::event(e);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseMove && hint_)
    hint_->ReportMouseMove(PackPosition(static_cast<QMouseEvent*>(e)->globalPosition().toPoint()));
  if (watched == animate_ && e->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton)
    FormClick();
  return QWidget::eventFilter(watched, e);
}

void TMainForm::HandleNotify(const TNotifyEvent& n) {
  switch (n.Code) {
    case NotifyRequest:
      SetAnimation(QString::fromLatin1(kClipListening));
      timer_.stop();
      break;
    case NotifyDone:
      SetAnimation(QString::fromLatin1(n.Value != 0 ? kClipOk : kClipError));
      timerMark_ = 0;
      timer_.start();
      break;
    case NotifyText:
      if (n.HasText) {
        AddLogLine(ColourOfPrefix(n.Text), n.Text.size() > 3 ? n.Text.substr(3) : std::string());
      } else {
        timer_.setInterval(3000);
        AddLogLine(ColourBlack, std::string());
      }
      break;
    case NotifyConnecting: SetAnimation(QString::fromLatin1(kClipConnecting)); break;
    case NotifyConnected: SetAnimation(QString::fromLatin1(kClipConnected)); break;
    case NotifyShow: ShowOrHide((n.Value & 0xFF) != 0); break;
    default: break;  // progress of sending and unknown codes change nothing on the screen
  }
}

void TMainForm::SlideIn() {
  if (!isVisible()) {
    PlaceBottomRight();
    show();
  }
  mainMark_ = 1;
  if (!mainTimer_.isActive()) mainTimer_.start();
}

void TMainForm::SlideOut() {
  if (trayless_) return;
  mainMark_ = -1;
  if (!mainTimer_.isActive()) mainTimer_.start();
  hideTimer_.stop();
}

void TMainForm::ShowOrHide(bool show) {
  hideMark_ = 5;
  pinned_ = show;
  if (show)
    SlideIn();
  else
    SlideOut();
}

QString TMainForm::StateWords(const QString& clip) {
  if (clip == QLatin1String(kClipListening)) return Tr("Pripravljen: čakam na glasovnico");
  if (clip == QLatin1String(kClipConnecting)) return Tr("Povezujem se s strežnikom");
  if (clip == QLatin1String(kClipConnected)) return Tr("Pošiljam glasovnico");
  if (clip == QLatin1String(kClipOk)) return Tr("Glasovnica je oddana in potrjena");
  if (clip == QLatin1String(kClipError)) return Tr("Napaka: podrobnosti so v dnevniku");
  return {};
}

void TMainForm::SetAnimation(const QString& name) {
  animate_->Open(name);
  animate_->setVisible(true);
  animate_->SetActive(true);
  // The picture's state in words; each change reaches a screen reader as a name change of the
  // picture and a description change of the window.
  const QString state = StateWords(name);
  if (state != animate_->accessibleName()) {
    animate_->setAccessibleName(state);
    setAccessibleDescription(state);
  }
}

void TMainForm::AddLogLine(int colour, const std::string& cp1250) {
  if (!log_) return;
  log_->AddLogLine(colour, cp1250);
  if (hintWindow_) hintWindow_->update();
  if (logView_) logView_->SetLines(log_->Lines());
}

void TMainForm::ShowLog() {
  if (!log_) return;
  HideHint();
  if (!logView_) {
    logView_ = new TLogView;
    logView_->setAttribute(Qt::WA_DeleteOnClose);
  }
  logView_->SetLines(log_->Lines());
  logView_->show();
  logView_->raise();
  logView_->activateWindow();
}

void TMainForm::FormClick() { SlideOut(); }

void TMainForm::CloseImageClick() { close(); }

void TMainForm::AppException(const std::string& message) {
  AddLogLine(ColourRed, Utf8ToCp1250(site::kAppException + FmtLoadStr(MsgCriticalError, {message})));
}

void TMainForm::MainTimerTimer() {
  const QRect g = geometry();
  if (mainMark_ == 1) {
    if (g.height() < fullHeight_) {
      const int step = std::min(3, fullHeight_ - g.height());
      setGeometry(g.x(), g.y() - step, g.width(), g.height() + step);
      repaint();
    } else {
      mainTimer_.stop();
      mainMark_ = 0;
      hideMark_ = 5;
      hideTimer_.start();
    }
  } else if (mainMark_ == -1) {
    if (g.height() <= 3) {
      mainTimer_.stop();
      mainMark_ = 0;
      hide();
    } else {
      setGeometry(g.x(), g.y() + 3, g.width(), g.height() - 3);
    }
  } else {
    mainTimer_.stop();
  }
}

void TMainForm::HideTimerTimer() {
  if (pinned_) return;
  if (hideMark_ > 0)
    --hideMark_;
  else if (!mainTimer_.isActive())
    SlideOut();
}

void TMainForm::TimerTimer() {
  if (startFailed_) {
    timer_.stop();  // nothing listens: the ready picture would mislead
    return;
  }
  if (timerMark_ == 1) {
    timerMark_ = 0;
    timer_.stop();
    SlideOut();
    return;
  }
  timer_.stop();
  SetAnimation(QString::fromLatin1(kClipListening));
  QCoreApplication::postEvent(this, new TNotifyEvent(NotifyShow, 0));
}

void TMainForm::TrayLeftClick() {
  if (isVisible() && mainMark_ != -1)
    SlideOut();
  else
    SlideIn();
}

void TMainForm::PrepareTrayMenu() {
  menuForm_->UpdateForVisibility(isVisible());
  raise();
}

void TMainForm::ShowHint(QPoint at) {
  if (hintWindow_ || !log_) return;
  if (!UnderStatusWindow(at) || log_->HintText().empty()) return;
  hintWindow_ = std::make_unique<TMyHintWindow>(this, &log_->Lines(), QString());
  QScreen* s = QGuiApplication::screenAt(at);
  if (!s) s = QGuiApplication::primaryScreen();
  const QRect area = s ? s->geometry() : QRect(0, 0, 1 << 14, 1 << 14);
  hintWindow_->setGeometry(PlaceHint(hintWindow_->CalcHintSize(), at, area));
  hintWindow_->show();
  if (hint_) hint_->SetHintShown(true);
}

// The hint belongs to the status window: over a dialog of the program it would hide the dialog's
// buttons from a voter whose pointer rests where the dialog opened.
bool TMainForm::UnderStatusWindow(QPoint at) const {
  if (!isVisible()) return false;
  QWidget* w = QApplication::widgetAt(at);
  return w != nullptr && (w == this || isAncestorOf(w)) && QApplication::activeModalWidget() == nullptr;
}

void TMainForm::HideHint() {
  if (!hintWindow_) return;
  hintWindow_->hide();
  hintWindow_.reset();
  if (hint_) hint_->SetHintShown(false);
}

void TMainForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  p.drawPixmap(0, 0, banner_);
  p.setPen(QColor(192, 192, 192));  // silver frame
  p.setBrush(Qt::NoBrush);
  p.drawRect(0, 0, width() - 1, height() - 1);
}

void TMainForm::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) FormClick();
  QWidget::mouseReleaseEvent(e);
}

// Enter or Space opens the log, Escape lets the window slide away.
void TMainForm::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: ShowLog(); return;
    case Qt::Key_Escape: SlideOut(); return;
    default: QWidget::keyPressEvent(e);
  }
}

void TMainForm::closeEvent(QCloseEvent* e) {
  e->accept();
  emit Closed();
}

void TMainForm::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  animate_->removeEventFilter(this);
  closeImage_->removeEventFilter(this);
  if (modalWatch_) qApp->removeEventFilter(modalWatch_.get());
  lateTray_.reset();
  if (tray_) {
    tray_->hide();
    tray_.reset();
  }
  calls_.BeginClosing();
  if (worker_) {
    calls_.ServeWhile([this] {
      worker_->Stop();
      worker_.reset();
    });
  }
  if (cryptoStarted_ && hooks_.ReleaseCrypto) hooks_.ReleaseCrypto();
  HideHint();
  delete logView_.data();
  log_.reset();
  if (hint_) {
    hint_->Stop();
    hint_.reset();
  }
  mainTimer_.stop();
  hideTimer_.stop();
  timer_.stop();
  animate_->SetActive(false);
}

}  // namespace kovrax
