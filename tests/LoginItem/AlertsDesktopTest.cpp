// Alerts end to end on a real notification server: the presenter on the desktop centre, a
// private dbus-daemon with python3-dbusmock's notification_daemon template (which emits the
// user's answers as signals), and the real always-allow window on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QMetaObject>
#include <QProcess>
#include <QTest>
#include <filesystem>

#include "LoginItem/AVMonitor.h"
#include "LoginItem/AlertPresenter.h"
#include "LoginItem/RememberWindowController.h"
#include "LoginItem/RememberWindowOpener.h"
#include "Platform/Dispatch.h"
#include "Platform/linux/qt/DesktopNotificationCenter.h"
#include "tests/support/MediaDouble.h"
#include "tests/support/MonitorRecorders.h"
#include "tests/support/ServiceDouble.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {
namespace {

using Center = platform::notifications::DesktopNotificationCenter;
using platform::media::MediaType;
constexpr pid_t kZoom = 501;

// One application for the whole run, gone before exit (Qt must not outlive its globals); the
// main queue runs on its event loop.
class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc_, argv_);
        platform::dispatch::markMainThread();
        platform::dispatch::setMainQueueDriver([](platform::dispatch::Block block) {
            QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
        });
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete app_;
    }

  private:
    int argc_ = 1;
    char name_[8] = "alerts";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};
[[maybe_unused]] auto* const kApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

class DesktopAlerts : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
            ASSERT_TRUE(std::filesystem::exists(tool))
                << tool << " is missing: install dbus-daemon and python3-dbusmock";
        }
        busDaemon.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address"});
        ASSERT_TRUE(busDaemon.waitForStarted(5000));
        ASSERT_TRUE(busDaemon.waitForReadyRead(5000)) << "dbus-daemon printed no address";
        const QString address = QString::fromUtf8(busDaemon.readLine()).trimmed();
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "alerts"));
        ASSERT_TRUE(bus->isConnected()) << bus->lastError().message().toStdString();

        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        server.setProcessEnvironment(env);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start("/usr/bin/python3", {"-m", "dbusmock", "--template", "notification_daemon"});
        ASSERT_TRUE(server.waitForStarted(5000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return bus->interface()->isServiceRegistered(Center::kService).value(); }, 20000))
            << "the notification_daemon mock did not come up (is python3-dbusmock installed?)";

        camera = media->addDevice(MediaType::Video, "FaceTime HD Camera", "Apple Inc.", 0x10000);
        AVMonitor::Settings settings;
        settings.homeFolder = home.path();
        settings.processPath = [](pid_t) { return std::optional<std::string>("/opt/zoom/zoom"); };
        settings.processName = [](pid_t) { return std::string("zoom"); };
        monitor = AVMonitor::create(media, service->factory(), settings);
        monitor->findAppleCamera();
        center = std::make_shared<Center>(*bus);
        presenter = AlertPresenter::attach(
            monitor, center, service->factory(),
            makeRememberWindowFactory(service->factory(), SENTREL_HELPER_RESOURCES));
    }

    void TearDown() override {
        presenter.reset();
        if (monitor) {
            std::lock_guard lock(monitor->lock());
            monitor->rememberPopups.clear();
        }
        monitor.reset();
        center.reset();
        server.terminate();
        if (!server.waitForFinished(5000)) server.kill();
        server.waitForFinished(5000);
        if (bus) QDBusConnection::disconnectFromBus(bus->name());
        busDaemon.kill();
        busDaemon.waitForFinished(5000);
    }

    // A camera activation by zoom, shown by the server.
    void raiseAlert() {
        auto e = std::make_shared<ActivationEvent>();
        e->timeStamp = std::chrono::system_clock::now();
        e->device = camera;
        e->status = 1;
        e->processID = kZoom;
        monitor->generateNotification(e);
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifyCalls() == 1; }, 5000));
        QTest::qWait(100);  // the id reply reaches the centre
    }

    QDBusMessage mockCall(const QString& method, const QVariantList& args) {
        auto m = QDBusMessage::createMethodCall(Center::kService, Center::kPath,
                                                "org.freedesktop.DBus.Mock", method);
        m.setArguments(args);
        return bus->call(m);
    }

    // Arguments of the server's first Notify call; the number of calls.
    QVariantList notifyArgs;
    int notifyCalls() {
        QDBusMessage reply = mockCall("GetMethodCalls", {QString("Notify")});
        if (reply.arguments().isEmpty()) return 0;
        const auto arg = reply.arguments().at(0).value<QDBusArgument>();
        int count = 0;
        arg.beginArray();
        while (!arg.atEnd()) {
            quint64 time = 0;
            QVariantList args;
            arg.beginStructure();
            arg >> time;
            arg.beginArray();
            while (!arg.atEnd()) {
                QDBusVariant v;
                arg >> v;
                args << v.variant();
            }
            arg.endArray();
            arg.endStructure();
            if (count++ == 0) notifyArgs = args;
        }
        arg.endArray();
        return count;
    }

    // A signal from the server, as it sends one when the user acts.
    void emitFromServer(const QString& name, const QString& signature, const QVariantList& args) {
        QVariantList wrapped;
        for (const auto& a : args) wrapped << QVariant::fromValue(QDBusVariant(a));
        QDBusMessage reply = mockCall("EmitSignal", {QString(Center::kInterface), name, signature,
                                                     QVariant::fromValue(wrapped)});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    std::size_t openWindows() {
        std::lock_guard lock(monitor->lock());
        return monitor->rememberPopups.size();
    }

    bool serviceGot(const std::string& call) {
        auto calls = service->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    LogCapture logs;
    TempDir home;
    QProcess busDaemon, server;
    std::unique_ptr<QDBusConnection> bus;
    std::shared_ptr<MediaDouble> media = std::make_shared<MediaDouble>();
    std::shared_ptr<FakeCaptureDevice> camera;
    std::shared_ptr<ServiceDouble> service = ServiceDouble::create();
    std::shared_ptr<AVMonitor> monitor;
    std::shared_ptr<Center> center;
    std::shared_ptr<AlertPresenter> presenter;
};

TEST_F(DesktopAlerts, BlockOverTheBusKillsAndTheLaterCloseIsIgnored) {
    raiseAlert();
    ASSERT_GE(notifyArgs.size(), 6);
    EXPECT_EQ(notifyArgs[3].toString(), "Video Device became active");
    EXPECT_EQ(notifyArgs[4].toString(), "FaceTime HD Camera\nprocess: zoom (501)");
    QStringList actions = notifyArgs[5].toStringList();
    if (notifyArgs[5].canConvert<QDBusArgument>()) notifyArgs[5].value<QDBusArgument>() >> actions;
    EXPECT_TRUE(actions.contains("block") && actions.contains("allow"))
        << actions.join(",").toStdString();

    emitFromServer("ActionInvoked", "us", {1u, QString("action")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return serviceGot("killProcess 501"); }, 5000));
    emitFromServer("NotificationClosed", "uu", {1u, 2u});
    QTest::qWait(700);  // past the watcher's call
    EXPECT_EQ(openWindows(), 0u);
}

TEST_F(DesktopAlerts, ClosedOverTheBusOpensTheAlwaysAllowWindowUntilItIsClosed) {
    raiseAlert();
    emitFromServer("NotificationClosed", "uu", {1u, 2u});
    ASSERT_TRUE(QTest::qWaitFor([&] { return openWindows() == 1; }, 5000));

    std::shared_ptr<RememberWindowController> window;
    {
        std::lock_guard lock(monitor->lock());
        window = monitor->rememberPopups.front();
    }
    ASSERT_TRUE(window->window());
    EXPECT_TRUE(window->window()->isVisible());
    ASSERT_TRUE(window->windowText);
    EXPECT_EQ(window->windowText->text(), "always allow zoom to use the camera?");

    // Closed by the window manager, not a button: nothing sent, and the monitor lets it go.
    window->window()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return openWindows() == 0; }, 5000));
    EXPECT_FALSE(serviceGot("whitelistProcess /opt/zoom/zoom 2"));
    EXPECT_FALSE(serviceGot("killProcess 501"));
}

}  // namespace
}  // namespace sentrel::test
