#pragma once
// The configure window: Install and Uninstall, the job on a background queue with a spinning
// indicator, the outcome, and after an install the support view.

#include <QFont>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <memory>

#include "Installer/InstallerServices.h"

namespace sentrel::installer {

// Fixed texts of the window.
inline constexpr const char* kInstallTitle = "Install";
inline constexpr const char* kNextTitle = "Next \u00bb";
inline constexpr const char* kCloseTitle = "Close";
inline constexpr const char* kYesTitle = "Yes!";
inline constexpr const char* kNoTitle = "No";
inline constexpr const char* kEmojiSubtitle = "monitor \U0001F3A4 and \U0001F4F8 access";
inline constexpr const char* kPlainSubtitle = "monitor audio & video access";
// The support view's title. Qt shows the application's name for an empty title, so the title
// that renders empty is one blank.
inline constexpr const char* kBlankWindowTitle = " ";
inline constexpr const char* kStatusBarHint = "\nconfig via \u2614\ufe0f in status bar";

// The outcome line's font: Menlo-Bold at 13 points, or the monospace bold in its place.
QFont outcomeFont();

class ConfigureWindowController : public QObject {
    Q_OBJECT
  public:
    explicit ConfigureWindowController(InstallerServices services, QObject* parent = nullptr);
    ~ConfigureWindowController() override;

    bool loaded() const { return window_ != nullptr; }
    QWidget* window() const { return window_; }

    void display();
    void configure(bool installed);
    void buttonHandler(QPushButton* button);
    void info();
    // On the background queue.
    void lifeCycleEvent(unsigned long action);
    void beginEvent(unsigned long action);
    void completeEvent(bool success, unsigned long action);

    bool closeEnabled() const { return closeEnabled_; }
    // True while a job is queued or running.
    bool jobRunning() const { return jobRunning_; }

    // Outlets.
    QLabel* statusMsg = nullptr;
    QPushButton* moreInfoButton = nullptr;
    QProgressBar* activityIndicator = nullptr;
    QPushButton* installButton = nullptr;
    QPushButton* uninstallButton = nullptr;
    QPushButton* supportButton = nullptr;
    QPushButton* noButton = nullptr;
    QPushButton* aboutButton = nullptr;
    QWidget* supportView = nullptr;

  signals:
    // The about button stands in for the application menu's About item.
    void aboutRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void windowWillClose();

    InstallerServices services_;
    QWidget* window_ = nullptr;
    bool closeEnabled_ = true;
    std::atomic<bool> jobRunning_{false};
    // Kept alive for the background job, which may outlast a closed window.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sentrel::installer
