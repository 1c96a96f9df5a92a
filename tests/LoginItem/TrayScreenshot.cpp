// Not a test: shows the tray image of each device state in the display's system tray (an
// XEmbed tray or a StatusNotifierItem host) and saves one labelled picture of them:
// tray_screenshot <file.png> <resources folder> [dark]

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <iostream>
#include <memory>
#include <vector>

#include "LoginItem/StatusBarMenu.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: tray_screenshot <file.png> <resources folder> [dark]\n";
        return 2;
    }
    QApplication app(argc, argv);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::cerr << "no system tray on this display\n";
        return 1;
    }
    // Any other third word, or none, gives the light version.
    const bool dark = argc > 3 && std::string(argv[3]) == "dark";
    struct State {
        const char* label;
        bool camera, microphone;
    };
    const State states[] = {{"idle", false, false},
                            {"camera in use", true, false},
                            {"microphone in use", false, true},
                            {"both in use", true, true}};
    // Kept in the order of states, since the index later pairs each icon with its label. The icons
    // must stay alive until the picture is taken.
    std::vector<std::unique_ptr<QSystemTrayIcon>> icons;
    for (const auto& s : states) {
        auto icon = std::make_unique<QSystemTrayIcon>(
            sentrel::StatusBarMenu::statusIcon(dark, s.camera, s.microphone, argv[2]));
        icon->show();
        icons.push_back(std::move(icon));
    }

    // Two seconds for the tray to place the icons. Capturing by reference works because exec()
    // below keeps main's variables alive while the timer runs.
    QTimer::singleShot(2000, [&] {
        const int cell = 120;
        // One cell of 120 pixels for each state, so four states give an image of 480 by 64.
        QImage out(cell * int(icons.size()), 64, QImage::Format_ARGB32);
        out.fill(dark ? QColor("#2b2b2b") : QColor("#f0f0f0"));
        QPainter painter(&out);
        painter.setPen(dark ? Qt::white : Qt::black);
        for (std::size_t i = 0; i < icons.size(); ++i) {
            const QRect area = icons[i]->geometry();
            // Without a place on the screen there is nothing to copy, so the run ends with 1 and
            // no file is written.
            if (area.isEmpty()) {
                std::cerr << "the tray did not place icon " << i << "\n";
                app.exit(1);
                return;
            }
            // Window 0 stands for the whole screen, so this copies what the tray really drew,
            // background included.
            QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
                0, area.x(), area.y(), area.width(), area.height());
            // Centres the shot in its cell. A 24 pixel wide shot of icon 1 starts at 120 + (120 -
            // 24) / 2 = 168.
            const int x = int(i) * cell + (cell - shot.width()) / 2;
            painter.drawPixmap(x, 6, shot);
            painter.drawText(QRect(int(i) * cell, 40, cell, 22), Qt::AlignCenter,
                             QString::fromUtf8(states[i].label));
        }
        // Painting has to be finished before the image is saved.
        painter.end();
        if (!out.save(QString::fromLocal8Bit(argv[1]))) {
            std::cerr << "cannot write " << argv[1] << "\n";
            app.exit(1);
            return;
        }
        app.exit(0);
    });
    return app.exec();
}
