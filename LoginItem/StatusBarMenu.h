#pragma once
// The agent's tray item: which watched devices are active and which are not, and the
// "Preferences" and "Quit" commands.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LoginItem/StatusMenuSink.h"
#include "Shared/ProductPaths.h"

namespace sentrel {

class StatusBarMenu : public QObject, public StatusMenuSink {
    Q_OBJECT

  public:
    // What one menu line needs of a device-state record.
    struct DeviceLine {
        std::string localizedName;
        bool isAudio = false;
        std::optional<std::int64_t> status;  // 1 in use; anything else, or absent, idle
    };

    // The commands' outside effects; the defaults act on the installed product.
    struct Actions {
        std::function<void()> sendExit;           // `exit` to the service
        std::function<void()> launchPreferences;  // the preferences application
        std::function<void()> terminate;          // the application's normal termination
        std::string pkillPath = "/usr/bin/pkill";
        std::chrono::milliseconds exitGrace{100};
        // Where the tray images are; empty: the agent bundle's Resources.
        std::filesystem::path resources;
    };

    static constexpr const char* kTitle = "SENTREL: monitoring \U0001F3A4 + \U0001F4F8";
    static constexpr const char* kMicrophonePrefix = " \U0001F3A4 ";
    static constexpr const char* kCameraPrefix = " \U0001F4F8 ";
    // The product's main executable, inside /Applications/Sentrel.app.
    static constexpr const char* kProductApp = paths::kInstalledProduct;

    StatusBarMenu();
    explicit StatusBarMenu(Actions actions);
    ~StatusBarMenu() override;

    // The tray item with the "statusIcon" image and the first menu.
    void setupStatusItem();
    // Builds a fresh menu from the records, in their order, and sets it on the item.
    void updateStatusItemMenu(const std::vector<DeviceLine>& records = {});
    // The monitor's device-state records.
    void updateStatusItemMenu(const std::vector<DeviceStateRecord>& records) override;

    QAction* initializeMenuItem(QMenu& menu, const QString& title, void (StatusBarMenu::*action)());

    void quit();
    void preferences();

    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    QMenu* menu() const { return menu_.get(); }
    bool isEnabled() const { return isEnabled_; }

    // The "statusIcon" image for a light or a dark tray, from the resources folder (by
    // default the agent bundle's); with a device in use, its variant that shows which.
    static QIcon statusIcon(bool darkTray, const std::filesystem::path& resources = {});
    static QIcon statusIcon(bool darkTray, bool cameraInUse, bool microphoneInUse,
                            const std::filesystem::path& resources = {});
    // "statusIcon", "statusIcon-camera-dark", ...: the image for a state.
    static std::string statusIconName(bool darkTray, bool cameraInUse, bool microphoneInUse);
    // The image the tray item shows now.
    const std::string& currentStatusIconName() const { return iconName_; }

    // A menu text as the screen can show it: where no installed font draws the pictographs,
    // each becomes a word in brackets, so the menu still reads.
    static QString menuText(const char* text);
    static QString menuText(const char* text, bool pictographsRender);
    // Whether some installed font has the menu's two pictographs (looked up once).
    static bool pictographsRender();

  private:
    void showStateIcon(bool cameraInUse, bool microphoneInUse);
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    Actions actions_;
    std::string iconName_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<QMenu> menu_;
    bool isEnabled_ = true;
};

}  // namespace sentrel
