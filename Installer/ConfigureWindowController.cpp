/*
 * Drives the configure window through an install or uninstall, from the click to the outcome. A
 * click reaches buttonHandler, which picks the action from the button's title and queues
 * lifeCycleEvent in the background; that runs beginEvent on the main thread, does the job, then
 * posts completeEvent back to the main thread. closeEnabled_ and jobRunning_ are switched when a
 * job is queued and restored when it completes, so the window can't close and a second job can't
 * start in between. Closing the window quits the installer.
 */
#include "Installer/ConfigureWindowController.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontInfo>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <thread>

#include "Installer/UiFile.h"
#include "Platform/Dispatch.h"
#include "Shared/Format.h"
#include "Shared/gui/Outlet.h"
#include "ui_ConfigureWindowController.h"

namespace sentrel::installer {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

void centre(QWidget* window) {
    QScreen* screen = window->screen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    window->move(area.center() - window->rect().center());
}

void setColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace

QFont outcomeFont() {
    QFont font(QStringLiteral("Menlo"), 13, QFont::Bold);
    font.setStyleHint(QFont::Monospace);
    // Menlo is not on Linux: the monospace bold that fontconfig gives stands in for it.
    if (!QFontInfo(font).fixedPitch()) font.setFamily(QStringLiteral("monospace"));
    return font;
}

ConfigureWindowController::ConfigureWindowController(InstallerServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    window_ = loadInterfaceFile(services_.resources, "ConfigureWindowController");
    if (!window_) return;
    statusMsg = SENTREL_OUTLET(window_, Ui::ConfigureWindow, statusMsg);
    moreInfoButton = SENTREL_OUTLET(window_, Ui::ConfigureWindow, moreInfoButton);
    activityIndicator = SENTREL_OUTLET(window_, Ui::ConfigureWindow, activityIndicator);
    installButton = SENTREL_OUTLET(window_, Ui::ConfigureWindow, installButton);
    uninstallButton = SENTREL_OUTLET(window_, Ui::ConfigureWindow, uninstallButton);
    supportButton = SENTREL_OUTLET(window_, Ui::ConfigureWindow, supportButton);
    noButton = SENTREL_OUTLET(window_, Ui::ConfigureWindow, noButton);
    aboutButton = SENTREL_OUTLET(window_, Ui::ConfigureWindow, aboutButton);
    supportView = SENTREL_OUTLET(window_, Ui::ConfigureWindow, supportView);

    // What the interface file leaves for the code: hidden until needed.
    if (moreInfoButton) moreInfoButton->hide();
    if (activityIndicator) {
        activityIndicator->setRange(0, 0);  // indeterminate: it spins while shown
        activityIndicator->hide();
    }
    if (supportView) supportView->hide();

    // The more-info and about buttons are wired separately below, because buttonHandler takes a
    // title it doesn't know for an uninstall.
    for (QPushButton* button : {installButton, uninstallButton, supportButton, noButton}) {
        if (!button) continue;
        connect(button, &QPushButton::clicked, this, [this, button] { buttonHandler(button); });
    }
    if (moreInfoButton) connect(moreInfoButton, &QPushButton::clicked, this, [this] { info(); });
    if (aboutButton) {
        connect(aboutButton, &QPushButton::clicked, this, [this] { emit aboutRequested(); });
    }
    // The filter lets this object see the window's close event without subclassing the window.
    window_->installEventFilter(this);
    centre(window_);  // awakeFromNib
}

// The flag is lowered first, so beginEvent and completeEvent blocks still waiting on the main
// queue do nothing. The filter comes off before the delete, so events sent while the window is
// torn down don't reach eventFilter and quit the application.
ConfigureWindowController::~ConfigureWindowController() {
    *alive_ = false;
    if (window_) {
        window_->removeEventFilter(this);
        delete window_;
    }
}

void ConfigureWindowController::display() {
    if (!window_) return;
    centre(window_);
    window_->show();
    window_->raise();
    window_->activateWindow();
    setWhiteBackground(window_);
}

void ConfigureWindowController::configure(bool installed) {
    if (!window_) return;
    std::string version =
        services_.appVersion ? services_.appVersion().value_or("") : std::string();
    window_->setWindowTitle(text(sformat("version %@", version)));
    // The pictographs where the system can draw them, never as empty boxes.
    const bool pictographs = services_.canDraw && services_.canDraw(kEmojiSubtitle);
    if (statusMsg)
        statusMsg->setText(QString::fromUtf8(pictographs ? kEmojiSubtitle : kPlainSubtitle));
    // Uninstall is offered only when something is installed; Install stays available for a
    // reinstall.
    if (uninstallButton) uninstallButton->setEnabled(installed);
    // The button may be gone when the timer fires, and QPointer turns null in that case.
    QPointer<QPushButton> install = installButton;
    QTimer::singleShot(250, this, [install] {
        if (install) install->setFocus();
    });
}

// Chooses by the button's current title, not its identity, because completeEvent renames the job
// buttons: the same button can start an install and later lead to the support view. A title
// changed in the interface file must therefore change in the constants too.
void ConfigureWindowController::buttonHandler(QPushButton* button) {
    if (!button || !window_) return;
    const QString title = button->text();
    if (title == QString::fromUtf8(kCloseTitle) || title == QString::fromUtf8(kNoTitle)) {
        window_->close();
        return;
    }
    if (title == QString::fromUtf8(kNextTitle)) {
        window_->setWindowTitle(QString::fromUtf8(kBlankWindowTitle));
        if (supportView) {
            // Covers the window but for a 5-point strip along the bottom edge.
            supportView->setParent(window_);
            supportView->setGeometry(0, 0, window_->width(), window_->height() - 5);
            setWhiteBackground(supportView);
            QThread::msleep(100);
            supportView->raise();
            supportView->show();
            if (supportButton) supportButton->setFocus();
        }
        return;
    }
    if (title == QString::fromUtf8(kYesTitle)) {
        if (services_.openURL) services_.openURL(services_.supportPageURL);
        window_->close();
        return;
    }
    // Checked after the closing and support titles, so only a further job is refused.
    if (jobRunning_) return;
    if (moreInfoButton) moreInfoButton->hide();
    const unsigned long action = title == QString::fromUtf8(kInstallTitle) ? 1 : 0;
    closeEnabled_ = false;
    if (statusMsg) {
        statusMsg->setText(QString());
        statusMsg->update();
    }
    // Set on the main thread before queueing, so a second click that arrives before beginEvent has
    // disabled the buttons is dropped.
    jobRunning_ = true;
    std::shared_ptr<bool> alive = alive_;
    platform::dispatch::globalQueue().async([this, alive, action] {
        if (!*alive) return;
        lifeCycleEvent(action);
    });
}

void ConfigureWindowController::lifeCycleEvent(unsigned long action) {
    std::shared_ptr<bool> alive = alive_;
    // Waits for the main thread, so the window shows the job as started before the work begins.
    // The main thread must not itself be waiting for this job, or neither could go on.
    platform::dispatch::mainQueue().sync([this, alive, action] {
        if (*alive) beginEvent(action);
    });
    std::this_thread::sleep_for(services_.jobPause);
    // Without a job callback the run counts as failed.
    bool success = services_.runJob ? services_.runJob(action) : false;
    // Posted without waiting, since nothing is left to do here afterwards.
    platform::dispatch::mainQueue().async([this, alive, success, action] {
        if (*alive) completeEvent(success, action);
    });
}

void ConfigureWindowController::beginEvent(unsigned long action) {
    if (statusMsg) {
        statusMsg->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        statusMsg->setText(
            QString::fromUtf8(action == 1 ? "\t  Installing..." : "\t  Uninstalling..."));
    }
    // Both buttons go off whichever job runs; completeEvent turns on only the one that started it.
    if (uninstallButton) uninstallButton->setEnabled(false);
    if (installButton) installButton->setEnabled(false);
    if (activityIndicator) activityIndicator->show();
}

// Builds the text from the verb: action 1 with success gives "Sentrel installed!" plus the status
// bar hint, action 0 with failure gives "error: uninstall failed". A failure also reveals the
// more-info button, which the next job hides again.
void ConfigureWindowController::completeEvent(bool success, unsigned long action) {
    const std::string verb = action == 1 ? "install" : "uninstall";
    std::string message;
    QColor colour;
    if (success) {
        message = sformat("Sentrel %@ed!", verb);
        if (action == 1) message += kStatusBarHint;
        colour = Qt::black;
    } else {
        message = sformat("error: %@ failed", verb);
        colour = Qt::red;
        if (moreInfoButton) moreInfoButton->show();
    }
    if (activityIndicator) activityIndicator->hide();
    if (statusMsg) {
        statusMsg->setAlignment(Qt::AlignCenter);
        statusMsg->setFont(outcomeFont());
        setColour(statusMsg, colour);
        statusMsg->setText(QString::fromStdString(message));
    }
    QPushButton* jobButton = action == 1 ? installButton : uninstallButton;
    if (jobButton) {
        // The new title changes what the next click does: "Next »" opens the support view and
        // "Close" closes the window.
        jobButton->setText(QString::fromUtf8(action == 1 ? kNextTitle : kCloseTitle));
        jobButton->setEnabled(true);
        jobButton->setFocus();
    }
    // Both flags are restored on failure as well, so the window can be closed after either
    // outcome.
    closeEnabled_ = true;
    jobRunning_ = false;
    if (window_) {
        window_->raise();
        window_->activateWindow();
    }
}

void ConfigureWindowController::info() {
    if (services_.openURL) services_.openURL(sformat("%@#errors", services_.productPageURL));
}

bool ConfigureWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) {
        // A disabled close box: the window stays while a job runs.
        if (!closeEnabled_) {
            event->ignore();
            // Returning true ends delivery here, so the window never handles the close and
            // windowWillClose isn't reached.
            return true;
        }
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

void ConfigureWindowController::windowWillClose() {
    if (services_.quit) services_.quit();
}

}  // namespace sentrel::installer
