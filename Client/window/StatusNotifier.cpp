/*
 * Lets the agent show a tray icon through the StatusNotifierItem protocol on the session bus when
 * the watcher service appears after the agent has started. TStatusNotifierItem is the object
 * exported on the bus, and it passes the host's click calls to two callbacks. TLateTrayWatch owns
 * that item and waits in two ways: for the watcher's name to appear, and for the host-registered
 * signal of a watcher that is already running. Both paths end in TryRegister, which exports the
 * item, claims a service name for this process and asks the watcher to register it. Once the
 * watcher replies, registered_ blocks further tries and onRegistered runs.
 */
#include "window/StatusNotifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <string>

#include "base/Environment.h"

namespace kovrax {
namespace {

// The watcher's bus name also serves as its interface name in the signal subscription and the
// method call.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");

}  // namespace

// When XDG_RUNTIME_DIR is empty, uid 1000 gives /run/user/1000/bus, and that path must be a
// socket; a missing path or a plain file there means no bus.
bool SessionBusReachable() {
  if (env::Get("DBUS_SESSION_BUS_ADDRESS")) return true;
  std::string runtime = env::Text("XDG_RUNTIME_DIR");
  if (runtime.empty()) runtime = "/run/user/" + std::to_string(getuid());
  struct stat bus{};
  return stat((runtime + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
}

TStatusNotifierItem::TStatusNotifierItem(std::function<void()> activate, std::function<void(QPoint)> menu)
    : activate_(std::move(activate)), menu_(std::move(menu)) {}

void TStatusNotifierItem::Activate(int, int) {
  if (activate_) activate_();
}

// The icon's second kind of click does the same as the first, and the host's coordinates are
// ignored.
void TStatusNotifierItem::SecondaryActivate(int x, int y) { Activate(x, y); }

void TStatusNotifierItem::ContextMenu(int x, int y) {
  if (menu_) menu_(QPoint(x, y));
}

// Scroll events are accepted and dropped.
void TStatusNotifierItem::Scroll(int, const QString&) {}

TLateTrayWatch::TLateTrayWatch(std::function<void()> activate, std::function<void(QPoint)> menu,
                               std::function<void()> onRegistered)
    : item_(std::make_unique<TStatusNotifierItem>(std::move(activate), std::move(menu))),
      onRegistered_(std::move(onRegistered)),
      watcher_(kWatcher, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForRegistration) {
  // This signal fires only when the watcher's name appears after construction.
  connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { TryRegister(); });
  // A watcher that is there already may get its host later.
  QDBusConnection::sessionBus().connect(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                                        QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(TryRegister()));
}

void TLateTrayWatch::TryRegister() {
  // Both the service signal and the host signal can arrive, so the flag stops a second
  // registration.
  if (registered_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The name carries the pid, so pid 4242 gives org.kde.StatusNotifierItem-4242-1.
  const QString service = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(getpid());
  // After an earlier try that failed at a later step, the object is already exported, so export is
  // skipped instead of failing on the taken path.
  if (!bus.objectRegisteredAt(kItemPath) &&
      !bus.registerObject(
          kItemPath, item_.get(),
          QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals))
    return;
  if (!bus.interface()->isServiceRegistered(service) && !bus.registerService(service)) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << service;
  // The watcher answers at once; a host that is busy is not waited for past a few seconds.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  // An error reply or a timeout leaves registered_ false, so the next signal tries again.
  if (reply.type() != QDBusMessage::ReplyMessage) return;
  registered_ = true;
  if (onRegistered_) onRegistered_();
}

}  // namespace kovrax
