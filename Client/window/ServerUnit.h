// TMainForm: the status window. Small, borderless, on top in the bottom right corner; slides in
// when the gateway works, animates its state, keeps the coloured log and owns the tray icon.
#pragma once
#include <QLabel>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MessageLog.h"
#include "base/RaiseSites.h"
#include "base/Services.h"
#include "base/Settings.h"
#include "window/Animate.h"
#include "window/HintWindow.h"
#include "window/LogView.h"
#include "window/MenuUnit.h"
#include "window/QtDialogs.h"
#include "window/QtNotifySink.h"
#include "window/StatusNotifier.h"

class QAbstractButton;

namespace kovrax {

// The running gateway as the window sees it.
class IWorker {
 public:
  virtual ~IWorker() = default;
  // Ends the worker and waits for it; it may ask the main thread for answers meanwhile.
  virtual void Stop() = 0;
};

// What the window's start-up and shutdown do beyond the window itself; each may be empty.
struct TShellHooks {
  std::function<void(const TSettings&)> InitCrypto;  // crypto library, key storage, platform-key methods (may throw)
  std::function<void()> ReleaseCrypto;               // at shutdown, after the worker has ended; also
                                                     // after an InitCrypto that failed: only what it made
  std::function<std::unique_ptr<IWorker>(TSettings, TServices)> StartWorker;  // may throw
  // Whether a tray host shows the icon now; empty: taken to show it.
  std::function<bool()> TrayAvailable;
  THintThread::ms HintPause{500};
  THintThread::ms HintLimit{10000};
};

class TMainForm : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 122;
  static constexpr int kHeight = 60;

  // portArg: the first command-line argument, empty when there is none.
  TMainForm(const std::string& portArg, TShellHooks hooks);
  ~TMainForm() override;

  // Operations of the window.
  void SlideIn();
  void SlideOut();
  void ShowOrHide(bool show);
  void SetAnimation(const QString& name);
  void AddLogLine(int colour, const std::string& cp1250);
  void FormClick();
  void CloseImageClick();
  // The log as a read-only text view (keys, the tray menu); raised when it is open already.
  void ShowLog();
  // The state the animation shows, in words.
  static QString StateWords(const QString& clip);
  void AppException(const std::string& message);
  void StartThread();

  // Timer handlers (public so that their steps can be driven one by one).
  void MainTimerTimer();
  void HideTimerTimer();
  void TimerTimer();

  // The tray icon's callbacks: left button released, and the menu about to open.
  void TrayLeftClick();
  void PrepareTrayMenu();
  // Hint requests (1127 at a screen point, 1128).
  void ShowHint(QPoint at);
  void HideHint();
  // Whether the point is over the status window itself (its form or animation).
  bool UnderStatusWindow(QPoint at) const;

  // Stops the worker, the hint thread and everything start-up took, in order. Idempotent.
  void Shutdown();

  // State for the owner and for checks.
  INotifySink& Sink() { return sink_; }
  TMainThreadCalls& Calls() { return calls_; }
  TMenuForm& MenuForm() { return *menuForm_; }
  QSystemTrayIcon* Tray() { return tray_.get(); }
  TAnimate* Animation() { return animate_; }
  QAbstractButton* CloseButton() { return closeImage_; }
  TLogView* LogView() { return logView_.data(); }
  bool Trayless() const { return trayless_; }
  TLateTrayWatch* LateTray() { return lateTray_.get(); }
  const TMessageLog* Log() const { return log_.get(); }
  TMyHintWindow* HintWindow() { return hintWindow_.get(); }
  THintThread* HintThread() { return hint_.get(); }
  IWorker* Worker() { return worker_.get(); }
  const TSettings& Settings() const { return settings_; }
  bool Pinned() const { return pinned_; }
  bool StartFailed() const { return startFailed_; }
  int FullHeight() const { return fullHeight_; }
  int MainMark() const { return mainMark_; }
  int HideMark() const { return hideMark_; }
  int TimerMark() const { return timerMark_; }
  QTimer& MainTimer() { return mainTimer_; }
  QTimer& HideTimer() { return hideTimer_; }
  QTimer& StatusTimer() { return timer_; }
  std::string HintText() const { return log_ ? log_->HintText() : std::string(); }

 signals:
  void Closed();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // The constructor's steps, in their order (the port argument goes in with the settings).
  void BuildForm();  // the layout and pictures of the form
  void SetUpTimers();
  void RouteChildMouse();
  void AddTrayIcon();
  void StartListeningAnimation();
  void FillSettings(const std::string& portArg);
  void PlaceOnDesktop();

  // The after-create step (1025) and its parts.
  void AfterCreate();
  void CreateMessageLog();
  void InitCrypto();
  void StartHintThread();
  void ShowStartFailure();
  // Starts the worker; a start that fails without a KovraException of its own raises 1033.
  void CreateWorker(const RaiseSite& at);

  TServices WorkerServices();  // the window's answers to the worker's questions
  void HandleNotify(const TNotifyEvent& n);
  void PlaceBottomRight();
  void Dispatch(QEvent* e);

  TShellHooks hooks_;
  TSettings settings_;
  std::vector<std::string> configLines_;
  TMainThreadCalls calls_;
  QtNotifySink sink_;
  QtCertChooser chooser_;
  QtPinPrompt pinPrompt_;
  QtNoticeBox noticeBox_;

  QPixmap banner_;
  QAbstractButton* closeImage_ = nullptr;
  TAnimate* animate_ = nullptr;
  QTimer mainTimer_;
  QTimer hideTimer_;
  QTimer timer_;
  int mainMark_ = 0;
  int hideMark_ = 0;
  int timerMark_ = 0;
  int fullHeight_ = kHeight;
  bool pinned_ = false;
  bool shutDown_ = false;
  bool cryptoStarted_ = false;
  bool startFailed_ = false;
  bool trayless_ = false;  // no tray host: the window is the only control and stays shown

  std::unique_ptr<TMenuForm> menuForm_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<TLateTrayWatch> lateTray_;  // trayless: waits for a host that comes later
  std::unique_ptr<TMessageLog> log_;
  QPointer<TLogView> logView_;
  std::unique_ptr<IWorker> worker_;
  std::unique_ptr<THintThread> hint_;
  std::unique_ptr<TMyHintWindow> hintWindow_;
  std::unique_ptr<QObject> modalWatch_;  // closes the hint when a dialog of the program opens
};

// How to close the agent when no tray icon can be shown: its Slovenian source, and as shown.
const char* TraylessNoteSource();
QString TraylessNote();

// The application icon, drawn from the program's own picture.
QIcon AppIcon();

// The main thread's exception handler around one event handler, and its one catch ladder:
// whatever escapes becomes form's red AppException line (dropped while there is no form).
template <class Handler>
void RunGuarded(TMainForm* form, Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& e) {
    if (form) form->AppException(e.what());
  } catch (...) {
    // A foreign exception has no text; the line still shows that a handler failed.
    if (form) form->AppException(std::string());
  }
}

}  // namespace kovrax
