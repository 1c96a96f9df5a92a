/*
 * Runs a notification service on a private D-Bus bus, so tests can inspect the calls it received
 * and make it emit signals. start() launches the bus, connects to it and then starts the mock;
 * startServer() reuses that bus's address and connection, so start() must have got that far first.
 * Requests to the mock's control interface go through mockCall(), and failures leave their text in
 * error_.
 */
#include "tests/support/qt/NotificationServer.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcessEnvironment>
#include <QTest>

#include <filesystem>

namespace sentrel::test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kMockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
}  // namespace

// Ends the mock while its bus is still running, then drops the connection, then kills the bus.
// bus_ is null when start() failed before connecting.
NotificationServer::~NotificationServer() {
    stopServer();
    if (bus_) QDBusConnection::disconnectFromBus(bus_->name());
    if (busDaemon_.state() != QProcess::NotRunning) {
        busDaemon_.kill();
        busDaemon_.waitForFinished(5000);
    }
}

bool NotificationServer::start(const QString& capabilities) {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
        if (!std::filesystem::exists(tool)) {
            error_ = std::string(tool) + " is missing: install dbus-daemon and python3-dbusmock";
            return false;
        }
    }
    if (!busConfig_.open()) {
        error_ = "cannot write the private bus's configuration";
        return false;
    }
    busConfig_.write(
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // The daemon opens this file by name from another process, so buffered text must reach the
    // disk before it starts.
    busConfig_.flush();
    // --nofork keeps the daemon as the process that busDaemon_ can kill. The socket's name is
    // chosen at startup under /tmp, so the printed line is how its address becomes known.
    busDaemon_.start("/usr/bin/dbus-daemon",
                     {"--config-file=" + busConfig_.fileName(), "--nofork", "--print-address"});
    if (!busDaemon_.waitForStarted(5000) || !busDaemon_.waitForReadyRead(5000)) {
        error_ = "dbus-daemon printed no address";
        return false;
    }
    address_ = QString::fromUtf8(busDaemon_.readLine()).trimmed();
    // Qt hands back an existing connection when a name is already in use; putting the object's
    // address in the name keeps live instances apart.
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        address_, QStringLiteral("test-%1").arg(reinterpret_cast<quintptr>(this))));
    if (!bus_->isConnected()) {
        error_ = bus_->lastError().message().toStdString();
        return false;
    }
    return startServer(capabilities);
}

bool NotificationServer::startServer(const QString& capabilities) {
    QStringList args = {"-m", "dbusmock", "--template", "notification_daemon"};
    // For example, "body,actions" becomes the JSON object {"capabilities": "body,actions"}.
    if (!capabilities.isEmpty())
        args << "--parameters" << QStringLiteral("{\"capabilities\": \"%1\"}").arg(capabilities);
    auto env = QProcessEnvironment::systemEnvironment();
    // Points the mock at the private bus instead of the session bus of whoever runs the tests.
    env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.start("/usr/bin/python3", args);
    // The mock owns the name before its template has added the methods: wait for those, or
    // a call made in between fails on a loaded machine.
    auto ready = [&] {
        if (!bus_->interface()->isServiceRegistered(kService).value()) return false;
        auto probe = QDBusMessage::createMethodCall(
            kService, kPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
            QStringLiteral("Introspect"));
        QDBusMessage reply = bus_->call(probe, QDBus::Block, 2000);
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().at(0).toString().contains(QStringLiteral("name=\"Notify\""));
    };
    // qWaitFor keeps the event loop running between probes and gives up after about 20 seconds; a
    // single introspection call may block for up to 2 of them.
    if (!server_.waitForStarted(5000) || !QTest::qWaitFor(ready, 20000)) {
        error_ = "the notification_daemon mock did not come up (is python3-dbusmock installed?)";
        return false;
    }
    return true;
}

// Asks politely first and kills only after 5 seconds. The bus and the connection stay up, so
// startServer() can follow, for instance to change the capabilities.
void NotificationServer::stopServer() {
    if (server_.state() == QProcess::NotRunning) return;
    server_.terminate();
    if (!server_.waitForFinished(5000)) {
        server_.kill();
        server_.waitForFinished(5000);
    }
}

// Blocks until the reply arrives. A failure comes back as an error message, so callers must check
// the reply's type.
QDBusMessage NotificationServer::mockCall(const QString& method, const QVariantList& args) {
    auto m = QDBusMessage::createMethodCall(kService, kPath, kMockInterface, method);
    m.setArguments(args);
    return bus_->call(m);
}

// An empty result can mean no calls or a failed request; only the latter sets error_.
std::vector<QVariantList> NotificationServer::methodCalls(const QString& method) {
    std::vector<QVariantList> out;
    QDBusMessage reply = mockCall("GetMethodCalls", {method});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error_ = reply.errorMessage().toStdString();
        return out;
    }
    if (reply.arguments().isEmpty()) return out;
    // The reply is an array of (time, array of variants) structures, read through a cursor that
    // only moves forward, so each begin needs its matching end.
    const auto arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        quint64 time = 0;
        QVariantList args;
        arg.beginStructure();
        // The time is not returned, but it must be read to reach the arguments behind it.
        arg >> time;
        arg.beginArray();
        while (!arg.atEnd()) {
            QDBusVariant v;
            arg >> v;
            args << v.variant();
        }
        arg.endArray();
        arg.endStructure();
        out.push_back(args);
    }
    arg.endArray();
    return out;
}

// The signature names the D-Bus types of the arguments: "us" goes with an unsigned id and a
// string, such as 7 and "default". Both values travel in one list, the fourth argument of
// EmitSignal. True means the mock accepted the request, not that a listener has handled the
// signal.
bool NotificationServer::emitSignal(const QString& name, const QString& signature,
                                    const QVariantList& args) {
    QVariantList wrapped;
    for (const auto& a : args) wrapped << QVariant::fromValue(QDBusVariant(a));
    QDBusMessage reply =
        mockCall("EmitSignal", {kInterface, name, signature, QVariant::fromValue(wrapped)});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error_ = reply.errorMessage().toStdString();
        return false;
    }
    return true;
}

}  // namespace sentrel::test
