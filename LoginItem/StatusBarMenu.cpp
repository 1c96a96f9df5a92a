#include "LoginItem/StatusBarMenu.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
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
        if (!executable) return;
        platform::SpawnOptions options;
        options.detach = true;
        platform::spawnProgram(executable->string(), {}, options);
    };
    actions.terminate = [] { QCoreApplication::quit(); };
    return actions;
}

bool trayIsDark() {
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128;
}

}  // namespace

StatusBarMenu::StatusBarMenu() : StatusBarMenu(defaultActions()) {}

StatusBarMenu::StatusBarMenu(Actions actions) : actions_(std::move(actions)) {}

StatusBarMenu::~StatusBarMenu() {
    if (statusItem_) statusItem_->setContextMenu(nullptr);
}

QIcon StatusBarMenu::statusIcon(bool darkTray, const std::filesystem::path& resources) {
    std::filesystem::path folder = resources;
    if (folder.empty()) {
        const auto& bundle = platform::Bundle::main();
        if (!bundle) return QIcon();
        folder = bundle->resourcePath();
    }
    const auto file = folder / (darkTray ? "statusIcon-dark.png" : "statusIcon.png");
    if (!std::filesystem::exists(file)) return QIcon();
    return QIcon(QString::fromStdString(file.string()));
}

void StatusBarMenu::setupStatusItem() {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setIcon(statusIcon(trayIsDark()));
    statusItem_->setToolTip(QStringLiteral("Sentrel"));
    updateStatusItemMenu();
    statusItem_->show();
}

QAction* StatusBarMenu::initializeMenuItem(QMenu& menu, const QString& title,
                                           void (StatusBarMenu::*action)()) {
    QAction* item = menu.addAction(title);
    item->setEnabled(true);
    if (action) connect(item, &QAction::triggered, this, action);
    return item;
}

void StatusBarMenu::updateStatusItemMenu(const std::vector<DeviceLine>& records) {
    auto menu = std::make_unique<QMenu>();
    menu->addAction(QString::fromUtf8(kTitle));
    menu->addSeparator();

    QStringList active;
    QStringList inactive;
    for (const auto& record : records) {
        QString line = QString::fromUtf8(record.isAudio ? kMicrophonePrefix : kCameraPrefix) +
                       QString::fromStdString(platform::utf8::displayText(record.localizedName));
        (record.status == 1 ? active : inactive).append(line);
    }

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

    if (statusItem_) statusItem_->setContextMenu(menu.get());
    // The old menu may be on screen, or be the sender of the action that got us here.
    if (menu_) menu_.release()->deleteLater();
    menu_ = std::move(menu);
}

void StatusBarMenu::updateStatusItemMenu(const std::vector<DeviceStateRecord>& records) {
    std::vector<DeviceLine> lines;
    for (const auto& record : records) {
        if (!record.device) continue;
        lines.push_back({record.device->localizedName(), record.device->isAudioDevice(),
                         record.status ? 1 : 0});
    }
    updateStatusItemMenu(lines);
}

void StatusBarMenu::preferences() {
    if (actions_.launchPreferences) actions_.launchPreferences();
}

void StatusBarMenu::quit() {
    if (actions_.sendExit) actions_.sendExit();
    std::this_thread::sleep_for(actions_.exitGrace);
    // Linux pkill spares only itself: without --ignore-ancestors it would signal this agent
    // too, before its normal termination could run.
    execTask(actions_.pkillPath, std::vector<std::string>{"--ignore-ancestors", "Sentrel"}, true);
    if (actions_.terminate) actions_.terminate();
}

}  // namespace sentrel
