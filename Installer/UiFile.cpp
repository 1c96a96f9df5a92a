/*
 * Builds a window's widgets from a .ui file at run time and gives a widget a white background.
 */
#include "Installer/UiFile.h"

#include <QFile>
#include <QPalette>
#include <QUiLoader>
#include <cstdio>

namespace sentrel::installer {

QWidget* loadInterfaceFile(const std::filesystem::path& resources, const std::string& name,
                           QWidget* parent) {
    const std::filesystem::path path = resources / (name + ".ui");
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open the interface file %s\n", path.c_str());
        return nullptr;
    }
    QUiLoader loader;
    // With a parent, Qt's ownership applies and the parent deletes the widget; without one, the
    // caller must.
    QWidget* widget = loader.load(&file, parent);
    if (!widget) {
        std::fprintf(stderr, "cannot load the interface file %s: %s\n", path.c_str(),
                     loader.errorString().toLocal8Bit().constData());
    }
    return widget;
}

void setWhiteBackground(QWidget* widget) {
    if (!widget) return;
    // Changing a copy of the widget's own palette keeps its other colours. Auto-fill is needed
    // too, as a child widget otherwise leaves its background unpainted.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

}  // namespace sentrel::installer
