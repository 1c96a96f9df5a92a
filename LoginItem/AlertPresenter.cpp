/*
 * Turns events that passed the monitor's gate into notifications and acts on what the user does
 * with them. An event becomes an alert, is logged if the preference asks for it and goes to the
 * centre; once delivered, a watcher polls until the alert has left the centre. Clicks and the
 * watcher's finding meet in one handler, which updates the monitor's main-thread bookkeeping and
 * then either has the service kill the process or opens an always-allow window. What the handler
 * needs later travels in the alert's user info.
 */
#include "LoginItem/AlertPresenter.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>

#include "LoginItem/Preferences.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Utf8.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/ProcessQueries.h"

namespace sentrel {

namespace dispatch = platform::dispatch;
namespace plist = platform::plist;
using platform::notifications::ActivationType;
using platform::notifications::UserNotification;
using platform::utf8::displayText;

namespace {

constexpr int kLevelActivity = LOG_DEBUG | LOG_TO_FILE;

std::optional<std::int64_t> integerValue(const plist::Dictionary& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second.integer();
}

// Points into the dictionary instead of copying, so the result must not be used after the
// dictionary changes or goes away.
const std::string* stringValue(const plist::Dictionary& info, const char* key) {
    auto it = info.find(key);
    return it == info.end() ? nullptr : it->second.string();
}

// Escapes double quotes only: say "hi" comes out as "say \"hi\"".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : displayText(text)) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Calls itself for arrays and describeUserInfo for dictionaries, so nested values are written out
// in full. Dates and raw data get a fixed placeholder.
std::string describeValue(const plist::Value& value) {
    switch (value.type()) {
        case plist::Type::String:
            return quoted(*value.string());
        case plist::Type::Integer:
            return std::to_string(*value.integer());
        case plist::Type::Real: {
            // With %g the longest results look like -1.79769e+308, 13 characters, so 32 bytes are
            // ample.
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", *value.real());
            return buffer;
        }
        case plist::Type::Boolean:
            return *value.boolean() ? "1" : "0";
        case plist::Type::Dictionary:
            return describeUserInfo(*value.dictionary());
        case plist::Type::Array: {
            std::string out = "(";
            const auto& items = *value.array();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                out += describeValue(items[i]);
            }
            return out + ")";
        }
        case plist::Type::Date:
        case plist::Type::Data:
            break;
    }
    return "<value>";
}

// What a watcher needs; it holds nothing strongly, so it ends when the agent does.
struct Watch {
    std::weak_ptr<AlertPresenter> presenter;
    std::weak_ptr<platform::notifications::UserNotificationCenter> center;
    platform::notifications::NotificationPtr alert;
};

}  // namespace

// Worked out on the first call and kept for the life of the process, so an icon installed later is
// not noticed. An empty string means there is no bundle or no regular file at that place; the
// error code overload keeps a failed lookup from throwing.
std::string alertIconPath() {
    static const std::string path = [] {
        const auto& bundle = platform::Bundle::main();
        if (!bundle) return std::string();
        const auto icon = bundle->resourcePath() / kAlertIconName;
        std::error_code ec;
        return std::filesystem::is_regular_file(icon, ec) ? icon.string() : std::string();
    }();
    return path;
}

std::string newUUIDString() {
    std::random_device random;
    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < sizeof bytes; i += 4) {
        std::uint32_t word = random();
        // Splits each 32-bit word low byte first: 0x11223344 is stored as 44, 33, 22, 11. Four
        // words fill the 16 bytes.
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = std::uint8_t(word >> (8 * k));
    }
    // Keeps the low four random bits and fixes the high four: 0xAB becomes 0x4B.
    bytes[6] = std::uint8_t((bytes[6] & 0x0f) | 0x40);  // version 4
    // Fixes only the top two bits: 0xFF becomes 0xBF.
    bytes[8] = std::uint8_t((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

std::string describeUserInfo(const plist::Dictionary& info) {
    std::string out = "{";
    for (const auto& [key, value] : info) {
        // Only the opening brace is there before the first entry, so a length above 1 means a
        // separator is due: {a = 1; b = "x"}.
        if (out.size() > 1) out += "; ";
        out += displayText(key) + " = " + describeValue(value);
    }
    return out + "}";
}

// The presenter registers itself here and not in its constructor, because the monitor takes a
// shared pointer and watch() relies on weak_from_this(), both of which need shared ownership to
// exist already. The presenter refers back to the monitor weakly, so the two do not keep each
// other alive.
std::shared_ptr<AlertPresenter> AlertPresenter::attach(
    const std::shared_ptr<AVMonitor>& monitor, std::shared_ptr<UserNotificationCenter> center,
    ServiceConnectionFactory service, RememberWindowFactory rememberWindows) {
    std::shared_ptr<AlertPresenter> presenter(new AlertPresenter(
        monitor, std::move(center), std::move(service), std::move(rememberWindows)));
    if (monitor) monitor->setAlertSink(presenter);
    return presenter;
}

AlertPresenter::AlertPresenter(const std::shared_ptr<AVMonitor>& monitor,
                               std::shared_ptr<UserNotificationCenter> center,
                               ServiceConnectionFactory service,
                               RememberWindowFactory rememberWindows)
    : monitor_(monitor),
      center_(std::move(center)),
      service_(std::move(service)),
      rememberWindows_(std::move(rememberWindows)) {}

// Clears the delegate only while it is still this object, so a presenter that took over the same
// centre stays registered.
AlertPresenter::~AlertPresenter() {
    // The centre keeps a plain pointer to its delegate.
    if (auto c = delegating_.lock(); c && c->delegate() == this) c->setDelegate(nullptr);
}

// Without a centre of its own the default is looked up on each call, so one set later is picked
// up.
std::shared_ptr<AlertPresenter::UserNotificationCenter> AlertPresenter::center() const {
    return center_ ? center_ : platform::notifications::defaultUserNotificationCenter();
}

// Builds one of three alerts: a deactivation, an activation with no known process, or an
// activation naming its process. Only the last gets the block and allow buttons and the process
// keys in its user info. Returns null once the monitor is gone.
AlertPresenter::NotificationPtr AlertPresenter::makeAlert(const ActivationEvent& event) const {
    auto monitor = monitor_.lock();
    if (!monitor) return nullptr;

    const pid_t pid = event.processID.value_or(0);
    const std::int64_t code = deviceCode(event.device.get());
    // Any code other than the microphone's is worded as video.
    const std::string word = code == kDeviceMicrophone ? "Audio Device" : "Video Device";

    auto alert = std::make_shared<UserNotification>();
    alert->title = word + (event.status == 0 ? " became inactive" : " became active");
    alert->subtitle = event.device ? event.device->localizedName() : std::string();
    alert->identifier = newUUIDString();
    alert->otherButtonTitle = "ok";
    alert->hasActionButton = false;
    alert->userInfo[kAlertDevice] = code;
    alert->iconPath = alertIconPath();

    if (event.status == 0) {
        alert->userInfo[kAlertType] = std::int64_t(0);
        // Nothing to decide: it need not stand out like an activation.
        alert->urgency = platform::notifications::Urgency::Normal;
        return alert;
    }
    alert->userInfo[kAlertType] = std::int64_t(1);
    // Process id 0 stands for nobody named. Without an action button, didActivateNotification
    // stops before it could block or allow anything.
    if (pid == 0) return alert;

    const std::string name = monitor->processName(pid);
    // An unreadable path is stored as the unknown name, which didActivateNotification later
    // recognises and does not offer for the allow-list.
    const std::string path = monitor->processPath(pid).value_or(kUnknownName);
    alert->informativeText = sformat("process: %@ (%@)", name, pid);
    alert->otherButtonTitle = "allow";
    alert->actionButtonTitle = "block";
    alert->hasActionButton = true;
    alert->userInfo[kAlertProcessID] = std::int64_t(pid);
    alert->userInfo[kAlertProcessPath] = path;
    alert->userInfo[kAlertProcessName] = name;
    return alert;
}

// Must run on the main thread, because it touches the alert bookkeeping.
void AlertPresenter::showAlert(const ActivationEventPtr& event) {
    auto monitor = monitor_.lock();
    if (!monitor || !event) return;
    NotificationPtr alert = makeAlert(*event);
    if (!alert) return;

    // Logged before the centre is looked up, so the activity is recorded even when no alert can be
    // shown.
    if (monitor->preference(kPrefLogActivity)) {
        const std::string* name = stringValue(alert->userInfo, kAlertProcessName);
        const std::string* path = stringValue(alert->userInfo, kAlertProcessPath);
        // Names, paths and device names come from outside: one line each, always.
        std::string line;
        // Alerts without a process carry no name key, so they take the short form, such as "Video
        // Device became active (Cam)".
        if (!name || *name == kUnknownName) {
            line = sformat("%@ (%@)", displayText(alert->title), displayText(alert->subtitle));
        } else {
            line = sformat("%@ (%@, process: %@, %@)", displayText(alert->title),
                           displayText(alert->subtitle), displayText(*name),
                           displayText(path ? *path : std::string(kUnknownName)));
        }
        logMsg(kLevelActivity, line);
    }

    auto c = center();
    if (!c) {
        logMsg(LOG_ERR,
               sformat("no notification centre, so cannot show \"%@\"", displayText(alert->title)));
        return;
    }
    // The delegate has to be in place before delivery: didDeliverNotification starts the watcher,
    // and without it an alert that is closed would go unnoticed.
    c->setDelegate(this);
    delegating_ = c;
    c->deliverNotification(alert);

    if (event->status == 1) {
        // Filed under the alert's identifier, by which didActivateNotification finds it again. The
        // entry also lets the gate pass a later deactivation of the same device.
        monitor->alertBookkeeping().activationAlerts[alert->identifier] = event;
    } else {
        removeWhenAnswered(*monitor, *event, alert);
    }
}

void AlertPresenter::removeWhenAnswered(AVMonitor& monitor, const ActivationEvent& event,
                                        const NotificationPtr& alert) {
    // While an activation alert for this device is still unanswered, the deactivation alert is
    // left in the centre beside it.
    for (const auto& [identifier, stored] : monitor.alertBookkeeping().activationAlerts) {
        if (stored && stored->device == event.device && stored->eventClose != true) return;
    }
    std::weak_ptr<UserNotificationCenter> center = delegating_;
    // The timer keeps the alert but not the centre, so it does nothing if the centre has gone by
    // then.
    dispatch::mainQueue().after(kDeactivationAlertLifetime, [center, alert] {
        if (auto c = center.lock()) c->removeDeliveredNotification(alert);
    });
}

bool AlertPresenter::shouldPresentNotification(UserNotificationCenter&, const NotificationPtr&) {
    // Shown even while the agent's own window is in front.
    return true;
}

void AlertPresenter::didDeliverNotification(UserNotificationCenter& center,
                                            const NotificationPtr& notification) {
    if (!notification) return;
    std::weak_ptr<UserNotificationCenter> weakCenter;
    // The callback hands over a bare reference, while the watcher needs a weak pointer; it is
    // taken from whichever held centre has the same address.
    if (auto c = delegating_.lock(); c.get() == &center) {
        weakCenter = c;
    } else if (auto d = this->center(); d.get() == &center) {
        weakCenter = d;
    } else {
        return;  // a centre we do not hold cannot be watched safely
    }
    watch(weakCenter, notification);
}

// Polls the centre on the global queue until the alert is no longer listed, then reports it as
// activated on the main queue. Polling ends early when the centre or the presenter goes away.
void AlertPresenter::watch(std::weak_ptr<UserNotificationCenter> center,
                           NotificationPtr notification) {
    auto w = std::make_shared<Watch>(
        Watch{weak_from_this(), std::move(center), std::move(notification)});
    // A check that finds the alert still listed comes back after the interval, without
    // holding a thread of the pool while it waits.
    auto check = std::make_shared<std::function<void()>>();
    *check = [w, weakCheck = std::weak_ptr<std::function<void()>>(check)] {
        auto c = w->center.lock();
        if (!c || w->presenter.expired()) return;
        if (c->isDelivered(w->alert->identifier)) {
            // The function knows itself only weakly, since a strong capture would be a cycle that
            // never gets freed. The queued block holds it until the next round.
            if (auto next = weakCheck.lock())
                dispatch::globalQueue().after(kWatchInterval, [next] { (*next)(); });
            return;
        }
        // The bookkeeping belongs to the main thread, hence the hop. Both pointers are locked
        // again because either object may have gone in the meantime.
        dispatch::mainQueue().async([w] {
            auto presenter = w->presenter.lock();
            auto centre = w->center.lock();
            if (!presenter || !centre) return;
            // The mark tells the handler that the alert went away, as opposed to being clicked.
            // Alerts without an action button need none, as the handler returns before it reads
            // it.
            if (w->alert->hasActionButton) {
                plist::Dictionary info = w->alert->userInfo;
                info[kAlertActivationType] = kActivationTypeClosed;
                w->alert->userInfo = std::move(info);
            }
            presenter->didActivateNotification(*centre, w->alert);
        });
    };
    dispatch::globalQueue().async([check] { (*check)(); });
}

// Reached both from the centre and from the watcher. After "block" is clicked and the alert
// leaves, the watcher's call carries the identifier just recorded and is dropped, so no
// always-allow window follows the block.
void AlertPresenter::didActivateNotification(UserNotificationCenter&,
                                             const NotificationPtr& notification) {
    auto monitor = monitor_.lock();
    if (!monitor || !notification) return;
    const bool logActivity = monitor->preference(kPrefLogActivity);
    const std::string identifier = notification->identifier;
    const plist::Dictionary& info = notification->userInfo;

    AVMonitor::AlertBookkeeping& book = monitor->alertBookkeeping();

    // Each alert is answered once: a click, then the watcher's call when it leaves.
    if (book.lastNotification == identifier) return;

    if (integerValue(info, kAlertType).value_or(0) == 0) {
        const std::int64_t code = integerValue(info, kAlertDevice).value_or(0);
        // Forgets the activation alerts that share this device code. With no alert left for a
        // device, the gate drops its deactivations until a new activation has been shown.
        std::erase_if(book.activationAlerts, [code](const auto& entry) {
            return entry.second && deviceCode(entry.second->device.get()) == code;
        });
    } else if (auto it = book.activationAlerts.find(identifier);
               it != book.activationAlerts.end() && it->second) {
        // The entry is marked, not erased: the gate still needs it to pass the matching
        // deactivation, and removeWhenAnswered reads the mark.
        it->second->eventClose = true;
    }
    // Recorded before the return below, so alerts without buttons count as answered too.
    book.lastNotification = identifier;

    if (!notification->hasActionButton) return;

    const bool blocked = notification->activationType == ActivationType::ActionButtonClicked;
    // Whatever is not a click on "block" is logged as "allow", including an alert that was closed.
    if (logActivity) {
        logMsg(kLevelActivity,
               sformat(blocked ? "user clicked 'block' for %@" : "user clicked 'allow' for %@",
                       describeUserInfo(info)));
    }

    // A missing key gives an empty optional, which equals no number, so an ordinary click does not
    // enter this branch.
    if (integerValue(info, kAlertActivationType) == kActivationTypeClosed) {
        // Left the centre without "block": the user allowed it for now.
        const std::string* path = stringValue(info, kAlertProcessPath);
        // Nothing to put on the allow-list: no verified path, or one its property list
        // cannot hold.
        if (!path || *path == kUnknownName || !platform::utf8::isValid(*path)) return;
        // A process that has ended (or whose id went to another program) is not asked about.
        const auto pid = integerValue(info, kAlertProcessID);
        // An ended process yields no path and a reused id a different one; both compare unequal to
        // the stored path.
        if (!pid || monitor->processPath(static_cast<pid_t>(*pid)) != *path) {
            if (logActivity)
                logMsg(kLevelActivity,
                       sformat("no always-allow window: process %@ has ended", pid.value_or(0)));
            return;
        }
        openRememberWindow(*monitor, notification);
        return;
    }
    if (blocked) block(info);
    // A click on the body leaves the process allowed for now.
}

void AlertPresenter::openRememberWindow(AVMonitor& monitor, const NotificationPtr& alert) {
    if (!rememberWindows_) return;
    std::shared_ptr<RememberWindowController> window = rememberWindows_(alert, monitor);
    // The monitor takes over ownership; without that the window would lose its last reference
    // here.
    if (window) monitor.keepRememberWindow(std::move(window));
}

// Asks the service to kill the process and returns without waiting. The failure handler and the
// reply share one flag, so whichever comes first deals with the outcome and the other does
// nothing.
void AlertPresenter::block(const plist::Dictionary& info) {
    auto pidValue = integerValue(info, kAlertProcessID);
    if (!pidValue) {
        logMsg(LOG_ERR, sformat("failed to extract process id from notification, %@",
                                describeUserInfo(info)));
        return;
    }
    const auto pid = static_cast<std::int32_t>(*pidValue);
    std::shared_ptr<ServiceConnection> connection = service_ ? service_() : nullptr;
    if (!connection) {
        logMsg(LOG_ERR, sformat("failed to kill/block: %@", pid));
        return;
    }
    // A broken connection is a failed kill too, said once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The connection stores this handler, so a strong reference inside it would keep the
    // connection alive through itself.
    std::weak_ptr<ServiceConnection> weak = connection;
    connection->setFailureHandler([pid, answered, weak] {
        // The exchange sets the flag and returns its old value in one step, so two threads cannot
        // both find it unset.
        if (answered->exchange(true)) return;
        logMsg(LOG_ERR, sformat("failed to kill/block: %@", pid));
        if (auto c = weak.lock()) c->invalidate();
    });
    // The reply holds the connection until it has run; nobody waits for it.
    connection->proxy().killProcess(pid, [connection, pid, answered](bool killed) {
        if (answered->exchange(true)) return;
        if (!killed) logMsg(LOG_ERR, sformat("failed to kill/block: %@", pid));
        connection->invalidate();
    });
}

}  // namespace sentrel
