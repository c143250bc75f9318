#include "window/GuiMain.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/Headless.h"
#include "window/PlatformChoice.h"
#include "app/SemaforThreadUnit.h"
#include "window/ServerUnit.h"
#include "window/Translations.h"
#include "app/WindowModule.h"
#include "base/Codepage.h"
#include "base/DiagnosticsLog.h"
#include "base/Environment.h"
#include "base/KovraException.h"
#include "base/Messages.h"
#include "gateway/ActiveXThreadUnit.h"
#include "net/LineReader.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/PlatformKeys.h"

namespace kovrax {
namespace {

// The gateway worker behind the window, its status lines copied to the diagnostics log when asked.
class TGatewayWorker : public IWorker {
 public:
  TGatewayWorker(TSettings settings, TServices services)
      : logged_(std::make_unique<TDiagnosticsSink>(services.Notify, settings)) {
    if (!logged_->OpenError().empty()) logged_->PostText(Utf8ToCp1250("R: " + logged_->OpenError()));
    services.Notify = logged_.get();
    thread_ = std::make_unique<TActiveXThread>(std::move(settings), services);
  }
  void Stop() override { thread_->Stop(); }

 private:
  std::unique_ptr<TDiagnosticsSink> logged_;  // outlives the thread that posts to it
  std::unique_ptr<TActiveXThread> thread_;
};

// The application object: whatever escapes a handler goes to the form's exception handler.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  TMainForm* Form = nullptr;

  bool notify(QObject* receiver, QEvent* e) override {
    bool handled = false;
    RunGuarded(Form, [&] { handled = QApplication::notify(receiver, e); });
    return handled;
  }
};

// SIGTERM, SIGINT and SIGHUP close the window, so that the shutdown runs in order.
int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t rc = write(gSignalPipe[1], &c, 1);
}

// Without the pipe the signals keep their default action: the program still ends, less tidily.
void InstallSignalPipe() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// Closes the form when a signal has come through the pipe; null without the pipe.
std::unique_ptr<QSocketNotifier> WatchSignals(TMainForm& form) {
  if (gSignalPipe[0] < 0) return nullptr;
  auto watch = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(watch.get(), &QSocketNotifier::activated, &form, [&form] {
    char buf[16];
    while (read(gSignalPipe[0], buf, sizeof buf) > 0) {
    }
    form.close();
  });
  return watch;
}

// Process-wide, made at start-up and released after the worker has gone.
std::unique_ptr<KeyStorage>& KeyStorageInstance() {
  static std::unique_ptr<KeyStorage> keys;
  return keys;
}

}  // namespace

TShellHooks GatewayHooks() {
  TShellHooks hooks;
  hooks.TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  hooks.InitCrypto = [](const TSettings& settings) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Without the key storage no ballot can be signed: no worker then, only the red line.
    KeyStorageInstance() = LoadKeyStorage(settings.Pkcs11Module, site::kAfterCreateKeyStorage);
    RegisterPlatformMethods();
    RegisterLineReader();
  };
  // Also after a start that failed half-way: the release takes only what exists.
  hooks.ReleaseCrypto = [] {
    ReleasePlatformMethods();
    KeyStorageInstance().reset();
  };
  hooks.StartWorker = [](TSettings settings, TServices services) -> std::unique_ptr<IWorker> {
    services.Keys = KeyStorageInstance().get();
    return std::make_unique<TGatewayWorker>(std::move(settings), services);
  };
  return hooks;
}

namespace {

// The single-instance watcher: a second start shows the window, a failure is a red log line.
// formForWatcher is the form while it is up.
void StartWatcher(TSemaforThread& semafor, std::atomic<QObject*>& formForWatcher) {
  semafor.Start(
      [&formForWatcher] {
        if (QObject* form = formForWatcher.load()) QCoreApplication::postEvent(form, new QEvent(EvSecondInstance));
      },
      [&formForWatcher](const std::string& failure) {
        if (QObject* form = formForWatcher.load())
          QCoreApplication::postEvent(form, new TNotifyEvent(Utf8ToCp1250("R: " + failure)));
      });
}

// The application, the status window and its message loop; the exit status.
int RunWindow(int& argc, char** argv, const std::string& portArg, TSemaforThread* semafor,
              std::atomic<QObject*>& formForWatcher) {
  TApplication app(argc, argv);
  ReleasePlatformProbe();
  InstallTranslations(app);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("KovraX"));
  QGuiApplication::setDesktopFileName(QStringLiteral("kovrax"));
  std::unique_ptr<TMainForm> form;
  try {
    form = std::make_unique<TMainForm>(portArg, GatewayHooks());
  } catch (const std::exception& e) {
    // The message loop does not run yet: the exception box is the only handler there is.
    QMessageBox::critical(nullptr, QStringLiteral("KovraX"), QString::fromUtf8(e.what()));
    return 1;
  }
  app.Form = form.get();
  formForWatcher = form.get();
  QObject::connect(form.get(), &TMainForm::Closed, &app, &QCoreApplication::quit);
  std::unique_ptr<QSocketNotifier> signalWatch = WatchSignals(*form);
  form->show();
  app.exec();
  // The watcher goes first: it must not post to a form that is going away.
  if (semafor) semafor->Terminate();
  formForWatcher = nullptr;
  signalWatch.reset();
  form->Shutdown();
  app.Form = nullptr;
  form.reset();
  return 0;
}

}  // namespace

int RunGui(int argc, char** argv) {
  // Qt aborts when its platform cannot start: chosen here instead, before anything is claimed.
  if (!env::DisplayVariable("QT_QPA_PLATFORM")) {
    const std::optional<std::string> display = env::DisplayVariable("DISPLAY");
    const std::optional<std::string> wayland = env::DisplayVariable("WAYLAND_DISPLAY");
    const std::string platform = ChoosePlatform(display ? display->c_str() : nullptr,
                                                wayland ? wayland->c_str() : nullptr, SystemPlatformProbe());
    if (platform.empty()) {
      std::fprintf(stderr,
                   "kovrax: no X server or Wayland compositor here can show the status window (or Qt's plugin "
                   "for it is missing: qt6-qpa-plugins, qt6-wayland); running without a window\n");
      return kNoWindowSystem;
    }
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  }
  const std::string portArg = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc)).port;
  // A browser that went away must not end the program through a write to its socket.
  signal(SIGPIPE, SIG_IGN);

  std::atomic<QObject*> formForWatcher{nullptr};  // outlives the watcher, which reads it
  std::unique_ptr<TSemaforThread> semafor;
  try {
    const std::string name = SingleInstanceName(ProgramPath(), getuid());
    if (TSemaforThread::ClaimName(name, &semafor) == TSemaforThread::Claim::Signalled) return 0;  // it shows its window
    if (semafor) StartWatcher(*semafor, formForWatcher);
  } catch (const std::exception& e) {
    // Before the application exists, the start ends with the reason on stderr.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  InstallSignalPipe();

  const int rc = RunWindow(argc, argv, portArg, semafor.get(), formForWatcher);
  semafor.reset();
  return rc;
}

}  // namespace kovrax
