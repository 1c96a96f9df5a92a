// Shows the agent's windows as the user sees them and saves a picture of each, for the docs:
//     xvfb-run -s "-screen 0 1024x768x24" window_screenshots <folder>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <functional>

#include "LoginItem/RememberWindowController.h"
#include "Shared/gui/InfoWindowController.h"

int main(int argc, char** argv) {
    // Built before the count is checked, because QApplication takes the toolkit's own options out
    // of argc and argv. Called with "-platform xcb shots", the program is left with two words.
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshots <folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const std::filesystem::path resources = SENTREL_HELPER_RESOURCES;

    // Fixed answers in place of the real services, so the pictures come out the same each time:
    // 1.2.0 as the latest version, 1.1.0 as the installed one, and a link that does nothing.
    sentrel::gui::InfoWindowController::Services offline{
        [](std::string& latest) {
            latest = "1.2.0";
            return 1;
        },
        [] { return std::optional<std::string>("1.1.0"); },
        [](const QUrl&) {},
    };
    sentrel::gui::InfoWindowController update(resources, offline);
    update.configure("a new version (1.2.0) is available!", "update");
    sentrel::gui::InfoWindowController current(resources, offline);
    current.configure("your version, (1.1.0), is current", "close");

    sentrel::RememberWindowController remember({}, resources);
    platform::notifications::UserNotification alert;
    // Sample values for the popup, not a real process.
    alert.userInfo = {{"processName", "zoom"}, {"processPath", "/usr/bin/zoom"}, {"device", 2}};

    struct Shot {
        sentrel::gui::WindowController* controller;
        const char* file;
    } shots[] = {{&update, "info-window-update.png"},
                 {&current, "info-window-current.png"},
                 {&remember, "remember-popup.png"}};
    // Checked once here, because showNext uses window() without looking.
    for (const auto& shot : shots) {
        if (!shot.controller->window()) return 1;
    }
    remember.configure(alert, {});

    // One window at a time: they all open in the middle of the screen.
    int status = 0;
    std::size_t next = 0;
    // One step of a chain: show a window, take its picture after 600 ms, hide it, and call
    // showNext again 100 ms later. After the third window, next equals 3 and the application
    // quits, about 2.1 s after the start.
    std::function<void()> showNext = [&] {
        if (next == std::size(shots)) {
            app.quit();
            return;
        }
        const Shot& shot = shots[next++];
        shot.controller->showWindow();
        // The shot is copied because the timer fires after this call has returned.
        QTimer::singleShot(600, [&, shot] {
            QWidget* w = shot.controller->window();
            QPixmap picture = w->screen()->grabWindow(w->winId());
            // A picture that cannot be written makes the exit code 1, but the remaining windows
            // are still done.
            if (!picture.save(out.filePath(shot.file))) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(out.filePath(shot.file)));
                status = 1;
            }
            w->hide();
            QTimer::singleShot(100, showNext);
        });
    };
    // Runs the first step once exec() is handling events, since quit() has no effect before that.
    QTimer::singleShot(0, showNext);
    app.exec();
    return status;
}
