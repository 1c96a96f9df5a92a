/*
 * Shows the state of the watched devices as a tray image and a menu, and carries out the menu's
 * two commands. Device records are reduced to plain lines, sorted into active and inactive, and
 * built into a new menu that replaces the old one; the same pass picks the image. Until
 * setupStatusItem has run there is no tray item, so an update then only builds the menu. Effects
 * outside the process go through the Actions given at construction, apart from the pkill run, of
 * which only the program path can be replaced. All of it belongs on the Qt main thread.
 */
#include "LoginItem/StatusBarMenu.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QRawFont>
#include <thread>

#include "LoginItem/AgentService.h"
#include "Platform/Bundle.h"
#include "Platform/Task.h"
#include "Platform/Utf8.h"
#include "Shared/TaskRunner.h"

namespace sentrel {

namespace {

StatusBarMenu::Actions defaultActions() {
    StatusBarMenu::Actions actions;
    actions.sendExit = [] { sendExitToService(); };
    actions.launchPreferences = [] {
        auto bundle = platform::Bundle::open(StatusBarMenu::kProductApp);
        auto executable = bundle ? bundle->executablePath() : std::nullopt;
        // Without a bundle or an executable in it, the command does nothing.
        if (!executable) return;
        platform::SpawnOptions options;
        options.detach = true;
        platform::spawnProgram(executable->string(), {}, options);
    };
    actions.terminate = [] { QCoreApplication::quit(); };
    return actions;
}

// Judges the tray by the application's window colour. Lightness runs from 0 to 255, so a window
// colour of 40 counts as dark and one of 128 as light.
bool trayIsDark() {
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128;
}

}  // namespace

StatusBarMenu::StatusBarMenu() : StatusBarMenu(defaultActions()) {}

StatusBarMenu::StatusBarMenu(Actions actions) : actions_(std::move(actions)) {}

StatusBarMenu::~StatusBarMenu() {
    // Members are destroyed in reverse order, so menu_ goes before statusItem_. Detaching it here
    // keeps the tray item from pointing at a deleted menu.
    if (statusItem_) statusItem_->setContextMenu(nullptr);
}

QIcon StatusBarMenu::statusIcon(bool darkTray, const std::filesystem::path& resources) {
    return statusIcon(darkTray, false, false, resources);
}

// The device part comes before the tray part, and the names must match the image files: a camera
// in use on a dark tray gives "statusIcon-camera-dark", an idle light tray plain "statusIcon".
std::string StatusBarMenu::statusIconName(bool darkTray, bool cameraInUse, bool microphoneInUse) {
    std::string name = "statusIcon";
    if (cameraInUse && microphoneInUse)
        name += "-both";
    else if (cameraInUse)
        name += "-camera";
    else if (microphoneInUse)
        name += "-microphone";
    return darkTray ? name + "-dark" : name;
}

QIcon StatusBarMenu::statusIcon(bool darkTray, bool cameraInUse, bool microphoneInUse,
                                const std::filesystem::path& resources) {
    std::filesystem::path folder = resources;
    if (folder.empty()) {
        const auto& bundle = platform::Bundle::main();
        if (!bundle) return QIcon();
        folder = bundle->resourcePath();
    }
    const auto file = folder / (statusIconName(darkTray, cameraInUse, microphoneInUse) + ".png");
    // A missing image gives a null icon, which callers can test with isNull, instead of an icon
    // object for a path that has no file.
    if (!std::filesystem::exists(file)) return QIcon();
    return QIcon(QString::fromStdString(file.string()));
}

bool StatusBarMenu::pictographsRender() {
    // The lambda runs on the first call and its answer is kept for the life of the process, so
    // fonts installed later are not noticed. It asks for the application font, so the
    // QGuiApplication must exist by then.
    static const bool render = [] {
        // The menu's own font, without the toolkit's fallback families.
        const QRawFont font = QRawFont::fromFont(QGuiApplication::font());
        // Both glyphs are required, because a menu can show the microphone and the camera
        // together.
        if (font.supportsCharacter(0x1F3A4U) && font.supportsCharacter(0x1F4F8U)) return true;
        // The toolkit falls back to another family for glyphs the menu's font lacks; a colour
        // emoji font has both. Named, not loaded: loading every family costs the agent memory.
        for (const QString& family : QFontDatabase::families()) {
            if (family.contains(QLatin1String("emoji"), Qt::CaseInsensitive)) return true;
        }
        return false;
    }();
    return render;
}

QString StatusBarMenu::menuText(const char* text) {
    return menuText(text, pictographsRender());
}

QString StatusBarMenu::menuText(const char* text, bool pictographsRender) {
    QString out = QString::fromUtf8(text);
    // With pictographs the text passes unchanged; without them " \U0001F3A4 " becomes " [mic] ",
    // with the spaces around it kept.
    if (pictographsRender) return out;
    out.replace(QString::fromUtf8("\U0001F3A4"), QStringLiteral("[mic]"));
    out.replace(QString::fromUtf8("\U0001F4F8"), QStringLiteral("[camera]"));
    return out;
}

void StatusBarMenu::setupStatusItem() {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    // The item must exist before this call, which otherwise returns without setting an image.
    // Image and menu are both in place before show().
    showStateIcon(false, false);
    statusItem_->setToolTip(QStringLiteral("Sentrel"));
    // A left click opens the same menu as a right click.
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, &StatusBarMenu::onActivated);
    // Only the DeviceLine overload has a default argument, so this picks it with an empty list:
    // both sections say that there are no devices.
    updateStatusItemMenu();
    statusItem_->show();
}

void StatusBarMenu::showStateIcon(bool cameraInUse, bool microphoneInUse) {
    if (!statusItem_) return;
    const bool dark = trayIsDark();
    const std::string name = statusIconName(dark, cameraInUse, microphoneInUse);
    // The name encodes tray shade and device state together, so comparing it is enough to skip
    // loading an image that is already shown. A change of theme is picked up at the next menu
    // update, as nothing here listens for it.
    if (name == iconName_) return;
    iconName_ = name;
    statusItem_->setIcon(statusIcon(dark, cameraInUse, microphoneInUse, actions_.resources));
}

void StatusBarMenu::onActivated(QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click. The right click is left to the context menu set on the item, so
    // handling it here too would open the menu twice.
    if (reason != QSystemTrayIcon::Trigger || !menu_) return;
    menu_->popup(QCursor::pos());
}

QAction* StatusBarMenu::initializeMenuItem(QMenu& menu, const QString& title,
                                           void (StatusBarMenu::*action)()) {
    QAction* item = menu.addAction(title);
    item->setEnabled(true);
    // Headings and device lines pass a null action: they look enabled but do nothing when clicked.
    if (action) connect(item, &QAction::triggered, this, action);
    return item;
}

void StatusBarMenu::updateStatusItemMenu(const std::vector<DeviceLine>& records) {
    // The menu is built in full before anything is swapped, so the tray never shows a half-filled
    // one.
    auto menu = std::make_unique<QMenu>();
    menu->addAction(menuText(kTitle));
    menu->addSeparator();

    QStringList active;
    QStringList inactive;
    bool cameraInUse = false;
    bool microphoneInUse = false;
    for (const auto& record : records) {
        QString line = menuText(record.isAudio ? kMicrophonePrefix : kCameraPrefix) +
                       QString::fromStdString(platform::utf8::displayText(record.localizedName));
        (record.status == 1 ? active : inactive).append(line);
        // An absent status does not equal 1 and so counts as idle. One active record is enough to
        // set its flag, whatever idle records of the same kind follow.
        if (record.status == 1) (record.isAudio ? microphoneInUse : cameraInUse) = true;
    }
    showStateIcon(cameraInUse, microphoneInUse);

    // Adds one block of the menu: the heading and its lines, or just the "none" text when the list
    // is empty.
    auto section = [&](const QStringList& lines, const char* title, const char* none) {
        if (lines.isEmpty()) {
            initializeMenuItem(*menu, QString::fromUtf8(none), nullptr);
            return;
        }
        initializeMenuItem(*menu, QString::fromUtf8(title), nullptr);
        for (const auto& line : lines) initializeMenuItem(*menu, line, nullptr);
    };
    section(active, "Active Devices", "No Active Devices");
    menu->addSeparator();
    section(inactive, "Inactive Devices", "No Inactive Devices");
    menu->addSeparator();
    initializeMenuItem(*menu, QStringLiteral("Preferences"), &StatusBarMenu::preferences);
    menu->addSeparator();
    initializeMenuItem(*menu, QStringLiteral("Quit"), &StatusBarMenu::quit);

    // The tray item gets the new menu before the old one is given up, so it holds a valid pointer
    // throughout.
    if (statusItem_) statusItem_->setContextMenu(menu.get());
    // The old menu may be on screen, or be the sender of the action that got us here.
    if (menu_) menu_.release()->deleteLater();
    menu_ = std::move(menu);
}

void StatusBarMenu::updateStatusItemMenu(const std::vector<DeviceStateRecord>& records) {
    std::vector<DeviceLine> lines;
    for (const auto& record : records) {
        // A record without a device has no name or kind to show and is left out. Of a camera with
        // status 1 and a microphone with status 0, the camera lands under active and the
        // microphone under inactive.
        if (!record.device) continue;
        lines.push_back({record.device->localizedName(), record.device->isAudioDevice(),
                         record.status ? 1 : 0});
    }
    updateStatusItemMenu(lines);
}

void StatusBarMenu::preferences() {
    if (actions_.launchPreferences) actions_.launchPreferences();
}

// The order matters: the service is asked to exit first, then given exitGrace (100 ms by default)
// before pkill runs, and this process ends last because it has to carry out the earlier steps. The
// wait blocks the main thread, so the menu does not respond meanwhile.
void StatusBarMenu::quit() {
    if (actions_.sendExit) actions_.sendExit();
    std::this_thread::sleep_for(actions_.exitGrace);
    // Linux pkill spares only itself: without --ignore-ancestors it would signal this agent
    // too, before its normal termination could run.
    execTask(actions_.pkillPath, std::vector<std::string>{"--ignore-ancestors", "Sentrel"}, true);
    if (actions_.terminate) actions_.terminate();
}

}  // namespace sentrel
