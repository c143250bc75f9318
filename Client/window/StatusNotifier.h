// The tray icon for a StatusNotifierItem host that starts after the agent: Qt's tray looks for
// one once, at the start, so the agent registers an item of its own when the watcher appears.
#pragma once
#include <QDBusServiceWatcher>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>

namespace kovrax {

class TStatusNotifierItem : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)

 public:
  // activate: the icon's primary click; menu: its context menu at a screen point.
  TStatusNotifierItem(std::function<void()> activate, std::function<void(QPoint)> menu);
  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QStringLiteral("kovrax"); }
  QString title() const { return QStringLiteral("KovraX"); }
  QString status() const { return QStringLiteral("Active"); }
  QString iconName() const { return QStringLiteral("kovrax"); }
  bool itemIsMenu() const { return false; }

 public slots:
  void Activate(int x, int y);
  void SecondaryActivate(int x, int y);
  void ContextMenu(int x, int y);
  void Scroll(int delta, const QString& orientation);

 signals:
  void NewStatus(const QString& status);

 private:
  std::function<void()> activate_;
  std::function<void(QPoint)> menu_;
};

// True when a session bus is there to watch: its address is set, or the user's bus socket
// exists. Without one, asking for it would only make the bus library try to start one.
bool SessionBusReachable();

// Watches the session bus for the StatusNotifierWatcher; when it appears, exports the item and
// registers it. onRegistered runs once the host has taken it.
class TLateTrayWatch : public QObject {
  Q_OBJECT
 public:
  TLateTrayWatch(std::function<void()> activate, std::function<void(QPoint)> menu, std::function<void()> onRegistered);
  bool Registered() const { return registered_; }

 private slots:
  void TryRegister();

 private:
  std::unique_ptr<TStatusNotifierItem> item_;
  std::function<void()> onRegistered_;
  QDBusServiceWatcher watcher_;
  bool registered_ = false;
};

}  // namespace kovrax
