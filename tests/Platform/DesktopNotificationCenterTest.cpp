// The desktop centre against a real notification server: a private dbus-daemon and
// python3-dbusmock's notification_daemon template, driven through the mock's own interface.

#include "Platform/linux/qt/DesktopNotificationCenter.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QTest>
#include <QVariantMap>

#include <filesystem>

#include "Platform/linux/TerminalNotificationCenter.h"
#include "Platform/linux/qt/SessionNotificationCenter.h"
#include "tests/support/qt/NotificationServer.h"

using namespace platform::notifications;
using sentrel::test::NotificationServer;
using Center = DesktopNotificationCenter;

namespace {

QCoreApplication& app() {
    // Static, because QCoreApplication keeps references to them. The instance is created on the
    // first call and shared by the later tests.
    static int argc = 1;
    static char name[] = "notifications";
    static char* argv[] = {name, nullptr};
    static auto* instance = new QCoreApplication(argc, argv);
    return *instance;
}

class Recorder : public UserNotificationCenterDelegate {
  public:
    bool shouldPresentNotification(UserNotificationCenter&, const NotificationPtr&) override {
        return true;
    }
    void didDeliverNotification(UserNotificationCenter&, const NotificationPtr& n) override {
        delivered.push_back(n->identifier);
    }
    void didActivateNotification(UserNotificationCenter& c, const NotificationPtr& n) override {
        // Asks the centre during the callback whether the alert is still listed. Asked after the
        // call, the answer would be different, since the alert leaves the list then.
        activations.push_back({n->identifier, n->activationType, c.isDelivered(n->identifier)});
    }
    struct Activation {
        std::string identifier;
        ActivationType type;
        bool listedDuringCall;
    };
    std::vector<std::string> delivered;
    std::vector<Activation> activations;
};

NotificationPtr activationAlert(const std::string& id, const std::string& processName) {
    auto n = std::make_shared<UserNotification>();
    n->identifier = id;
    n->title = "Video Device became active";
    n->subtitle = "Integrated Camera";
    n->informativeText = "process: " + processName + " (4242)";
    n->otherButtonTitle = "allow";
    n->actionButtonTitle = "block";
    return n;
}

struct Call {
    QString method;
    QVariantList args;
};

class DesktopCenter : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application must exist before the D-Bus connections and the waits, which depend on
        // its event handling.
        app();
        ASSERT_TRUE(notifications.start()) << notifications.error();
        bus = &notifications.bus();
        address = notifications.address();
    }

    // The centre works on the bus and reports to recorder, so it goes first, while both still
    // exist.
    void TearDown() override { center.reset(); }

    void startServer(const QString& capabilities = {}) {
        ASSERT_TRUE(notifications.startServer(capabilities)) << notifications.error();
    }
    void stopServer() { notifications.stopServer(); }

    void makeCenter() {
        // The new centre is built before the assignment destroys an old one. Tests that loop
        // therefore reset center at the end of a round, so that two centres do not listen on the
        // bus at once.
        center = std::make_unique<Center>(*bus);
        center->setDelegate(&recorder);
    }

    // Delivers and waits until the server has answered with an id.
    void deliver(const NotificationPtr& n) {
        // Waits for the count to grow instead of for a fixed number, so the helper also works for
        // a second alert in the same test.
        auto before = recorder.delivered.size();
        center->deliverNotification(n);
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.delivered.size() > before; }, 5000));
    }

    // The calls of one method the server received, with their arguments.
    std::vector<Call> calls(const QString& method) {
        std::vector<Call> out;
        for (auto& args : notifications.methodCalls(method)) out.push_back(Call{method, args});
        return out;
    }

    // A signal from the server, as it sends one when the user acts.
    void emitFromServer(const QString& name, const QString& signature, const QVariantList& args) {
        ASSERT_TRUE(notifications.emitSignal(name, signature, args)) << notifications.error();
    }

    // Lets queued signals and replies arrive.
    void settle(int ms = 200) { QTest::qWait(ms); }

    NotificationServer notifications;
    QDBusConnection* bus = nullptr;
    QString address;
    Recorder recorder;
    std::unique_ptr<Center> center;
};

QStringList toStrings(const QVariant& v) {
    // Arrays that come over D-Bus arrive as a QDBusArgument that still has to be unpacked; a value
    // that is already a list is converted directly.
    if (v.canConvert<QDBusArgument>()) {
        QStringList out;
        v.value<QDBusArgument>() >> out;
        return out;
    }
    return v.toStringList();
}

QVariantMap toMap(const QVariant& v) {
    QVariantMap out;
    v.value<QDBusArgument>() >> out;
    return out;
}

}  // namespace

TEST_F(DesktopCenter, NotifyCarriesTheAlertAsAPersistentCriticalNotification) {
    makeCenter();
    deliver(activationAlert("A", "zoom"));
    auto ok = std::make_shared<UserNotification>();
    ok->identifier = "B";
    ok->title = "Audio Device became inactive";
    ok->subtitle = "Built-in Microphone";
    ok->otherButtonTitle = "ok";
    ok->hasActionButton = false;
    deliver(ok);

    auto notify = calls("Notify");
    ASSERT_EQ(notify.size(), 2u);
    const auto& a = notify[0].args;
    ASSERT_EQ(a.size(), 8);
    // Arguments are checked by position. Number 1 is the id of a notification to replace, with 0
    // for a new one, and number 7 is the timeout, where 0 means that it does not expire.
    EXPECT_EQ(a[0].toString(), "Sentrel");
    EXPECT_EQ(a[1].toUInt(), 0u);
    EXPECT_EQ(a[3].toString(), "Video Device became active");
    EXPECT_EQ(a[4].toString(), "Integrated Camera\nprocess: zoom (4242)");
    // The list alternates key and label. The keys "action" and "other" come back in ActionInvoked,
    // and "default" stands for a click on the notification itself, so it has no label.
    EXPECT_EQ(toStrings(a[5]), (QStringList{"default", "", "action", "block", "other", "allow"}));
    QVariantMap hints = toMap(a[6]);
    EXPECT_EQ(hints.value("urgency").toInt(), 2);
    // Resident keeps the notification on the screen after a button was pressed, so the centre has
    // to close it itself.
    EXPECT_TRUE(hints.value("resident").toBool());
    EXPECT_EQ(a[7].toInt(), 0);

    const auto& b = notify[1].args;
    EXPECT_EQ(b[3].toString(), "Audio Device became inactive");
    EXPECT_EQ(b[4].toString(), "Built-in Microphone");
    // With hasActionButton false the "action" pair is left out altogether, and not sent with an
    // empty label.
    EXPECT_EQ(toStrings(b[5]), (QStringList{"default", "", "other", "ok"}));
    EXPECT_EQ(center->deliveredNotifications().size(), 2u);
}

TEST_F(DesktopCenter, BodyIsEscapedForMarkupOnlyWhereTheServerReadsIt) {
    // The name tries to add a line of its own. In both cases the line break is sent as a visible
    // backslash and n, so the body keeps its two lines and the false "process:" stays inside the
    // name.
    const std::string name = "<b>x</b> & \"y\"\nprocess: forged";
    struct Case {
        QString capabilities;
        QString body;
    } cases[] = {
        {"",
         "Integrated Camera\nprocess: &lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;\\nprocess: "
         "forged (4242)"},
        {"body actions", "Integrated Camera\nprocess: <b>x</b> & \"y\"\\nprocess: forged (4242)"},
    };
    for (const auto& c : cases) {
        // The capabilities are given when the server starts, so each case needs a restart. The
        // server offering just body and actions does not interpret markup, so escaping there would
        // show "&lt;" to the user.
        stopServer();
        startServer(c.capabilities);
        makeCenter();
        deliver(activationAlert("A", name));
        auto notify = calls("Notify");
        ASSERT_EQ(notify.size(), 1u);
        EXPECT_EQ(notify[0].args[4].toString(), c.body) << c.capabilities.toStdString();
        center.reset();
    }
}

TEST_F(DesktopCenter, BlockReachesTheDelegateWhileListedThenClosesTheNotification) {
    makeCenter();
    deliver(activationAlert("A", "zoom"));
    // Id 1 is the first one the server hands out after its start, and "us" is the D-Bus signature
    // for a number followed by a string.
    emitFromServer("ActionInvoked", "us", {1u, QString("action")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.activations.empty(); }, 5000));
    EXPECT_EQ(recorder.activations[0].identifier, "A");
    EXPECT_EQ(recorder.activations[0].type, ActivationType::ActionButtonClicked);
    EXPECT_TRUE(recorder.activations[0].listedDuringCall);
    EXPECT_FALSE(center->isDelivered("A"));
    // The resident hint keeps it on the screen, so the centre takes it away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls("CloseNotification").size() == 1; }, 5000));
    EXPECT_EQ(calls("CloseNotification")[0].args[0].toUInt(), 1u);
    // A missing second activation proves something only after late signals have had time to
    // arrive.
    settle();
    EXPECT_EQ(recorder.activations.size(), 1u);  // the server's NotificationClosed adds nothing
}

TEST_F(DesktopCenter, OtherAnswersLeaveTheListWithOrWithoutActivation) {
    struct Case {
        const char* signal;
        QVariantList args;
        std::optional<ActivationType> activation;
    } cases[] = {
        {"NotificationClosed", {1u, 2u}, std::nullopt},           // dismissed
        {"ActionInvoked", {1u, QString("other")}, std::nullopt},  // "allow"
        {"ActionInvoked", {1u, QString("default")}, ActivationType::ContentsClicked},
    };
    for (const auto& c : cases) {
        stopServer();
        startServer();
        // Assigned in place, so the object keeps its address and the pointer given to the next
        // centre refers to an empty recorder.
        recorder = Recorder();
        makeCenter();
        deliver(activationAlert("A", "zoom"));
        // The second argument decides the signature: a text key gives "us", a numeric closing
        // reason gives "uu".
        emitFromServer(c.signal, c.args[1].typeId() == QMetaType::QString ? "us" : "uu", c.args);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !center->isDelivered("A"); }, 5000)) << c.signal;
        settle();
        if (c.activation) {
            ASSERT_EQ(recorder.activations.size(), 1u);
            EXPECT_EQ(recorder.activations[0].type, *c.activation);
            EXPECT_TRUE(recorder.activations[0].listedDuringCall);
        } else {
            EXPECT_TRUE(recorder.activations.empty()) << c.signal;
        }
        center.reset();
    }
}

TEST_F(DesktopCenter, SignalsFromAnyoneButTheServerAreIgnored) {
    makeCenter();
    deliver(activationAlert("A", "zoom"));
    // A second connection to the same bus gets its own unique name. The signals below match real
    // ones in path, interface, member and arguments, so the sender is what tells them apart.
    auto other = QDBusConnection::connectToBus(address, "forger");
    ASSERT_TRUE(other.isConnected());
    auto forged = QDBusMessage::createSignal(Center::kPath, Center::kInterface, "ActionInvoked");
    forged << 1u << QString("action");
    ASSERT_TRUE(other.send(forged));
    auto closed =
        QDBusMessage::createSignal(Center::kPath, Center::kInterface, "NotificationClosed");
    closed << 1u << 2u;
    ASSERT_TRUE(other.send(closed));
    other.interface()->call("GetId");  // both signals are on the bus once this returns
    settle(300);
    EXPECT_TRUE(recorder.activations.empty());
    EXPECT_TRUE(center->isDelivered("A"));
    QDBusConnection::disconnectFromBus("forger");

    // Ids the centre did not hand out are not its alerts either.
    emitFromServer("ActionInvoked", "us", {99u, QString("action")});
    settle();
    EXPECT_TRUE(recorder.activations.empty());
    EXPECT_TRUE(center->isDelivered("A"));
}

TEST_F(DesktopCenter, RemovalClosesTheServersNotification) {
    makeCenter();
    auto alert = activationAlert("A", "zoom");
    deliver(alert);
    center->removeDeliveredNotification(alert);
    // The list changes at once, whereas the request to the server is seen a little later and has
    // to be waited for.
    EXPECT_FALSE(center->isDelivered("A"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls("CloseNotification").size() == 1; }, 5000));
    EXPECT_EQ(calls("CloseNotification")[0].args[0].toUInt(), 1u);
    settle();
    // Removal by the program is no answer from the user, so the delegate hears nothing, even when
    // the server reports the closing.
    EXPECT_TRUE(recorder.activations.empty());
}

TEST_F(DesktopCenter, AlertsLeaveTheListWhenTheServerGoes) {
    EXPECT_TRUE(Center::serverAvailable(*bus));
    makeCenter();
    deliver(activationAlert("A", "zoom"));
    stopServer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !center->isDelivered("A"); }, 5000));
    // Losing the server empties the list in the same quiet way: the alert is gone, but nobody has
    // pressed a button.
    EXPECT_TRUE(recorder.activations.empty());
    EXPECT_FALSE(Center::serverAvailable(*bus));
}

TEST_F(DesktopCenter, SessionGetsTheDesktopCentreOnlyWhileAServerIsThere) {
    // The session centre finds its bus through this variable, so it must point at the private bus
    // before the first call below.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    // The pipe stands in for a terminal's input and output, which the fallback centre needs when
    // there is no server.
    int terminal[2];
    ASSERT_EQ(pipe(terminal), 0);
    auto withServer = makeSessionNotificationCenter(terminal[0], terminal[1]);
    EXPECT_NE(dynamic_cast<Center*>(withServer.get()), nullptr);
    withServer.reset();
    stopServer();
    // The bus notices the server's departure with a delay. Asking for the second centre too early
    // could still yield the desktop one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Center::serverAvailable(*bus); }, 5000));
    auto without = makeSessionNotificationCenter(terminal[0], terminal[1]);
    EXPECT_NE(dynamic_cast<TerminalNotificationCenter*>(without.get()), nullptr);
    without.reset();
    // Closed after both centres are gone, since they were given these descriptors.
    close(terminal[0]);
    close(terminal[1]);
}
