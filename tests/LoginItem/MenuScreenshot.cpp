// Opens the tray menu on the display (camera in use, microphone idle) and saves a picture of
// it: menu_screenshot <file.png> [resources folder].

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <iostream>

#include "LoginItem/StatusBarMenu.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: menu_screenshot <file.png> [resources folder]\n";
        return 2;
    }
    QApplication app(argc, argv);
    sentrel::StatusBarMenu menu(sentrel::StatusBarMenu::Actions{});
    menu.updateStatusItemMenu({{"FaceTime HD Camera", false, 1}, {"Built-in Microphone", true, 0}});

    // The tray icon as a bar would show it, above the menu.
    QLabel bar;
    bar.setWindowFlags(Qt::FramelessWindowHint);
    bar.setStyleSheet("background: #e8e8e8; padding: 4px;");
    bar.setPixmap(sentrel::StatusBarMenu::statusIcon(false, true, false, argc > 2 ? argv[2] : "")
                      .pixmap(22, 22));
    bar.setGeometry(10, 10, 300, 30);
    bar.show();
    menu.menu()->popup(QPoint(10, 40));

    QTimer::singleShot(800, [&] {
        QRect area = bar.geometry().united(menu.menu()->geometry()).adjusted(-4, -4, 4, 4);
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(),
                                                                    area.width(), area.height());
        if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
            std::cerr << "cannot write " << argv[1] << "\n";
            app.exit(1);
            return;
        }
        app.exit(0);
    });
    return app.exec();
}
