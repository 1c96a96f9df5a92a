#pragma once
// A notification server for tests: a private dbus-daemon and python3-dbusmock's
// notification_daemon template on it, driven through the mock's own interface.

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryFile>
#include <QVariantList>

#include <memory>
#include <string>
#include <vector>

namespace sentrel::test {

class NotificationServer {
  public:
    ~NotificationServer();

    // Starts the bus and the server; false with a reason in error() when either fails.
    // capabilities: empty for the template's defaults (which include body markup).
    bool start(const QString& capabilities = {});
    // Starts (again) only the server, on the running bus.
    bool startServer(const QString& capabilities = {});
    void stopServer();

    QDBusConnection& bus() { return *bus_; }
    const QString& address() const { return address_; }
    const std::string& error() const { return error_; }

    // The arguments of each call of `method` the server received, in order.
    std::vector<QVariantList> methodCalls(const QString& method);
    // Sends a signal from the server, as it does when the user acts; false on failure.
    bool emitSignal(const QString& name, const QString& signature, const QVariantList& args);

  private:
    QDBusMessage mockCall(const QString& method, const QVariantList& args);

    QTemporaryFile busConfig_;
    QProcess busDaemon_;
    QProcess server_;
    QString address_;
    std::unique_ptr<QDBusConnection> bus_;
    std::string error_;
};

}  // namespace sentrel::test
