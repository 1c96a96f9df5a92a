// The tray item through a StatusNotifierItem host, as GNOME's AppIndicator extension or KDE's
// panel serve it: a private X display and session bus with a stand-in watcher
// (python3-dbusmock). The toolkit registers the item there; the host's Activate (a left
// click) opens the menu, and the item's image follows the device state.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QMenu>
#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "LoginItem/StatusBarMenu.h"
#include "tests/support/QtLeakSuppressions.h"

using sentrel::StatusBarMenu;

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// The interface through which python3-dbusmock is told what to answer and asked which calls it
// got.
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

// The order of use is fixed: start(), then the QApplication, then serve(), then registeredItems().
// When start() or serve() returns false, error says why.
struct Desktop {
    QProcess xvfb, bus, watcher;
    std::string error;

    // Stops the processes in the reverse order of their start, so the display goes last. Each gets
    // 3 s to end on its own before it is killed. Those that are not running, because start() gave
    // up early, are skipped.
    ~Desktop() {
        for (QProcess* p : {&watcher, &bus, &xvfb}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(3000)) p->kill();
            p->waitForFinished(3000);
        }
    }

    // Before the application object: the display and the bus it will use.
    bool start() {
        // A missing tool makes start() return false, which the test turns into a skip and not a
        // failure.
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/python3"})
            if (!std::filesystem::exists(tool)) return fail(std::string("needs ") + tool);
        xvfb.start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten",
                                     "tcp", "-noreset"});
        if (!xvfb.waitForReadyRead(20000)) return fail("Xvfb did not start");
        // With -displayfd 1 the server picks a free display number and prints it on its standard
        // output once it is ready. A line "99" becomes ":99".
        const QByteArray display = ":" + xvfb.readLine().trimmed();
        bus.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!bus.waitForReadyRead(10000)) return fail("dbus-daemon printed no address");
        const QByteArray address = bus.readLine().trimmed();
        // The variables must be set before the QApplication reads them, and before the watcher
        // starts, since it inherits the bus address from this process.
        qputenv("DISPLAY", display);
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        qputenv("QT_QPA_PLATFORM", "xcb");
        watcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        watcher.start("/usr/bin/python3", {"-m", "dbusmock", kWatcher, kWatcherPath, kWatcher});
        // This tells only that python3 is running. serve() waits until the watcher has its name on
        // the bus.
        return watcher.waitForStarted(10000) || fail("python3-dbusmock did not start");
    }

    // With the application object: what a host answers, once the watcher is on the bus.
    bool serve() {
        auto bus = QDBusConnection::sessionBus();
        // Checks again and again while events are handled, for up to 15 s, because calls to the
        // mock make sense only once the name is there.
        if (!QTest::qWaitFor([&] { return bus.interface()->isServiceRegistered(kWatcher).value(); },
                             15000))
            return fail("the stand-in watcher did not come up");
        auto call = [&](const QString& method, const QVariantList& args) {
            auto m = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, kMock, method);
            m.setArguments(args);
            return bus.call(m).type() != QDBusMessage::ErrorMessage;
        };
        // The chain stops at the first call that is refused, and fail() then records the error and
        // supplies the false. The methods take one string and return nothing. Each property value
        // is wrapped in a QDBusVariant because the mock expects a D-Bus variant there.
        return (call("AddMethod", {kWatcher, "RegisterStatusNotifierItem", "s", "", ""}) &&
                call("AddMethod", {kWatcher, "RegisterStatusNotifierHost", "s", "", ""}) &&
                call("AddProperty", {kWatcher, "IsStatusNotifierHostRegistered",
                                     QVariant::fromValue(QDBusVariant(true))}) &&
                call("AddProperty",
                     {kWatcher, "ProtocolVersion", QVariant::fromValue(QDBusVariant(0))}) &&
                call("AddProperty", {kWatcher, "RegisteredStatusNotifierItems",
                                     QVariant::fromValue(QDBusVariant(QStringList()))})) ||
               fail("the stand-in watcher refused its setup");
    }

    // The bus names that registered an item so far.
    QStringList registeredItems() {
        // The mock logs each call with its time, method and arguments. The whole log is read every
        // time, so the names come in the order of registration, and a name registered twice
        // appears twice. An error reply gives an empty list, which lets the caller simply ask
        // again.
        auto m = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, kMock, "GetCalls");
        QDBusMessage reply = QDBusConnection::sessionBus().call(m);
        QStringList names;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return names;
        const QDBusArgument calls = reply.arguments().at(0).value<QDBusArgument>();
        calls.beginArray();
        while (!calls.atEnd()) {
            // The fields must be read in the order in which they were sent, and the time has to be
            // taken out even though it is not used.
            quint64 time;
            QString method;
            QVariantList args;
            calls.beginStructure();
            calls >> time >> method;
            calls.beginArray();
            while (!calls.atEnd()) {
                QDBusVariant v;
                calls >> v;
                args << v.variant();
            }
            calls.endArray();
            calls.endStructure();
            // Calls of other methods are read to the end as well, since the next entry can be
            // reached only after this one is closed.
            if (method == "RegisterStatusNotifierItem" && !args.isEmpty())
                names << args.at(0).toString();
        }
        calls.endArray();
        return names;
    }

    // Returns false so that it can end a return statement or the right side of an || directly.
    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
};

// Gives the bytes of all image sizes joined together, good enough to tell one image from another.
// An empty result can mean no reply, an error or an item without an image.
QByteArray iconPixmapOf(const QString& service) {
    auto m = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                            "org.freedesktop.DBus.Properties", "Get");
    m << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    // The item answers on this thread's event loop: wait for it without blocking that loop.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(m, 5000);
    // A little longer than the 5000 ms limit of the call, so an unanswered call ends with its own
    // error before this wait gives up.
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 6000)) return {};
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    // a(iiay): only the bytes matter here.
    const QDBusArgument pixmaps =
        reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    QByteArray all;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        // Width and height come first in each entry and must be read to get to the bytes.
        int w, h;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> w >> h >> bytes;
        pixmaps.endStructure();
        all += bytes;
    }
    pixmaps.endArray();
    return all;
}

}  // namespace

TEST(TrayThroughAStatusNotifierHost, ALeftClickOpensTheMenuAndTheImageFollowsTheState) {
    // Declared before the application object so that it is destroyed after it: the display and the
    // bus outlast everything that uses them.
    Desktop desktop;
    if (!desktop.start()) GTEST_SKIP() << desktop.error;
    // QApplication keeps a reference to argc and uses argv as long as it lives, so both are
    // static.
    static int argc = 1;
    static char name[] = "tray_sni_tests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_TRUE(desktop.serve()) << desktop.error;

    StatusBarMenu::Actions actions;
    actions.resources = SENTREL_AGENT_RESOURCES;
    StatusBarMenu statusMenu(actions);
    statusMenu.setupStatusItem();
    QStringList items;
    // The assignment inside the condition keeps the list that ended the wait, so it need not be
    // asked for again.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !(items = desktop.registeredItems()).isEmpty(); }, 10000))
        << "the toolkit registered no item with the host";
    const QString item = items.back();

    // The image without any device in use, taken before the update so that there is something to
    // compare with.
    const QByteArray idle = iconPixmapOf(item);
    ASSERT_FALSE(idle.isEmpty()) << "the item shows no image";
    statusMenu.updateStatusItemMenu({{"Integrated Camera", false, 1}});
    EXPECT_TRUE(QTest::qWaitFor([&] { return iconPixmapOf(item) != idle; }, 5000))
        << "the host still sees the idle image with the camera in use";

    auto activate = QDBusMessage::createMethodCall(item, "/StatusNotifierItem",
                                                   "org.kde.StatusNotifierItem", "Activate");
    // Activate takes the x and y of the click. It is sent without waiting for the reply, because
    // the item answers on this thread and a blocking call would hold up the event loop it needs.
    activate << 10 << 10;
    QDBusConnection::sessionBus().asyncCall(activate);
    EXPECT_TRUE(QTest::qWaitFor([&] { return statusMenu.menu()->isVisible(); }, 5000))
        << "Activate did not open the menu";
    // Closes the popup before the menu and the application are destroyed at the end of the scope.
    statusMenu.menu()->hide();
}
