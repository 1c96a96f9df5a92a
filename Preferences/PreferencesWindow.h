#pragma once
// The product's own window: one checkbox per preference key, each change written to the
// preferences file straight away; "Start at login" also adds or removes the agent's login
// item. Below them, the programs always allowed to use a device, each removable.

#include <sys/types.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "LoginItem/Preferences.h"
#include "LoginItem/Records.h"

namespace sentrel {

class PreferencesWindow : public QWidget {
    Q_OBJECT

  public:
    // What the window acts on besides the preferences file; empty paths switch a part off.
    struct Services {
        // The agent's bundle, whose file URL its login item records.
        std::filesystem::path agentBundle;
        // The login items' folder; nullopt: the user's own.
        std::optional<std::filesystem::path> loginItemsFolder;
        // The allow-list file, and the user whose view of it counts (the agent ignores a file
        // that user could change).
        std::filesystem::path allowList;
        uid_t user = 0;
        // Run with a path and a device code to have the service remove that entry.
        std::filesystem::path agentExecutable;
        // How long a removal may take, the service's start on demand included.
        std::chrono::milliseconds removalDeadline{35000};
    };
    // The installed product's, for the user the program runs as.
    static Services servicesForCurrentUser();

    explicit PreferencesWindow(Preferences file, QWidget* parent = nullptr);
    PreferencesWindow(Preferences file, Services services, QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    // Sets the boxes and the list from the files as they are now.
    void reload();
    QCheckBox* checkBox(const std::string& key) const;
    // The last failure to write, or empty.
    QString statusText() const;

    QTreeWidget* allowList() const { return allowList_; }
    QPushButton* removeButton() const { return remove_; }
    // What the list part says: why it is empty, a removal under way, or why one failed.
    QString allowListText() const;
    // Removes the selected entry; the result shows in allowListText() once it is known.
    void removeSelected();
    bool removalPending() const { return removal_.has_value(); }

  private:
    struct Removal {
        WhitelistEntry entry;
        pid_t pid = -1;
        bool exited = false;
        int exitCode = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    void store(const std::string& key, bool value);
    bool setStartAtLogin(bool on);
    bool loginItemPresent() const;
    std::string agentBundleUrl() const;
    void reloadAllowList();
    bool listed(const WhitelistEntry& entry) const;
    void checkRemoval();
    void finishRemoval(const QString& text);

    Preferences file_;
    Services services_;
    std::map<std::string, QCheckBox*> boxes_;
    QLabel* status_ = nullptr;
    QTreeWidget* allowList_ = nullptr;
    QPushButton* remove_ = nullptr;
    QLabel* allowListStatus_ = nullptr;
    std::vector<WhitelistEntry> entries_;
    std::optional<Removal> removal_;
    QTimer removalTimer_;
};

// "Camera", "Microphone", or the code for any other device.
QString deviceTitle(std::int64_t device);

}  // namespace sentrel
