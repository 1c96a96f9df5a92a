// Not a test: sends a camera's activation alert and, after it, its deactivation alert, as the
// agent sends them, to the session's notification server, and saves a picture of the screen
// area where the server shows them: alert_screenshot <file.png> <icon file> [x y w h]

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <iostream>
#include <memory>

#include "Platform/linux/qt/DesktopNotificationCenter.h"

namespace notifications = platform::notifications;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: alert_screenshot <file.png> <icon file> [x y w h]\n";
        return 2;
    }
    QApplication app(argc, argv);
    auto center = std::make_shared<notifications::DesktopNotificationCenter>(
        QDBusConnection::sessionBus(), QStringLiteral("Sentrel Helper"));

    auto on = std::make_shared<notifications::UserNotification>();
    on->title = "Video Device became active";
    on->subtitle = "Integrated Camera";
    on->informativeText = "process: cheese (4711)";
    on->otherButtonTitle = "allow";
    on->actionButtonTitle = "block";
    on->identifier = "6F0D9C52-5B1E-4D7A-9A3C-1E2B3C4D5E6F";
    on->iconPath = argv[2];
    auto off = std::make_shared<notifications::UserNotification>();
    off->title = "Audio Device became inactive";
    off->subtitle = "Built-in Audio Analog Stereo";
    off->otherButtonTitle = "ok";
    off->hasActionButton = false;
    off->urgency = notifications::Urgency::Normal;
    off->identifier = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
    off->iconPath = argv[2];
    center->deliverNotification(on);
    QTimer::singleShot(300, [&] { center->deliverNotification(off); });

    QTimer::singleShot(2000, [&] {
        QScreen* screen = QGuiApplication::primaryScreen();
        QRect area = screen->geometry();
        if (argc >= 7)
            area = QRect(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                         std::atoi(argv[6]));
        QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
            std::cerr << "cannot write " << argv[1] << "\n";
            app.exit(1);
            return;
        }
        center->withdrawAllDeliveredNotifications();
        app.exit(0);
    });
    return app.exec();
}
