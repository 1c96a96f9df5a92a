/*
 * Finds a picture for an executable by trying sources from the most particular to the least: the
 * bundle's icon file, the theme's icon for the file type, a generic program icon, and finally a
 * transparent square. A null QImage is the sign for "nothing found" between the theme helpers.
 * Only the theme path is brought to kIconSide; a bundle's icon is returned at its own size.
 */
#include "Shared/gui/IconForProcess.h"

#include <QApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <filesystem>
#include <mutex>

#include "Shared/ProcessQueries.h"

namespace sentrel {

namespace {

constexpr int kIconSide = 128;

QImage imageOf(const QIcon& icon) {
    if (icon.isNull()) return {};
    return icon.pixmap(kIconSide, kIconSide).toImage();
}

// Has to run before the first theme lookup, above all before documentIcon() stores its image for
// good.
void ensureIconTheme() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Outside a desktop (no platform theme) fall back on the theme Debian installs.
        if (QIcon::themeName().isEmpty() && QIcon::fallbackThemeName().isEmpty()) {
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        }
    });
}

QImage styleImage(QStyle::StandardPixmap which) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Widget styles need a QApplication; under a plainer application object the result is a null
    // image.
    if (!app) return {};
    return imageOf(QApplication::style()->standardIcon(which));
}

QImage themedImage(const char* name, QStyle::StandardPixmap fallback) {
    QImage image = imageOf(QIcon::fromTheme(QString::fromLatin1(name)));
    return image.isNull() ? styleImage(fallback) : image;
}

// The generic document icon, made once: comparing against it tells a file the theme knows
// nothing particular about.
const QImage& documentIcon() {
    static std::once_flag once;
    // Allocated and never freed, so no destructor runs on it during program exit.
    static QImage* icon = nullptr;
    std::call_once(once,
                   [] { icon = new QImage(themedImage("text-x-generic", QStyle::SP_FileIcon)); });
    return *icon;
}

QImage fileIcon(const std::string& path) {
    QMimeDatabase mimes;
    QMimeType type = mimes.mimeTypeForFile(QString::fromStdString(path));
    // The type's own icon is tried first, then the icon of its broader family.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    return imageOf(icon);
}

std::optional<QImage> bundleIcon(const std::string& path) {
    auto bundle = findAppBundle(path);
    if (!bundle) return std::nullopt;
    auto iconFile = bundle->infoString("CFBundleIconFile");
    if (!iconFile || iconFile->empty()) return std::nullopt;
    std::filesystem::path file(*iconFile);
    std::string extension = file.extension().string();
    // The name may come without an extension: "App" is looked up as "App" of type "icns",
    // "App.png" as "App" of type "png".
    std::string type = extension.empty() ? "icns" : extension.substr(1);
    std::string name = iconFile->substr(0, iconFile->size() - extension.size());
    auto resource = bundle->pathForResource(name, type);
    if (!resource) return std::nullopt;
    QImage image(QString::fromStdString(resource->string()));
    if (image.isNull()) return std::nullopt;
    return image;
}

}  // namespace

QImage getIconForProcess(const std::string& path) {
    if (auto icon = bundleIcon(path)) return *icon;

    ensureIconTheme();
    QImage image = fileIcon(path);
    // QImage compares contents, so this also catches a type whose own icon looks just like the
    // generic document.
    if (image.isNull() || image == documentIcon()) {
        image = themedImage("application-x-executable", QStyle::SP_FileIcon);
    }
    if (image.isNull()) {
        image = QImage(kIconSide, kIconSide, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (image.width() != kIconSide || image.height() != kIconSide) {
        // Keeping the proportions can leave one side short: a 256 x 128 icon becomes 128 x 64 and
        // is then drawn 32 pixels down on the square.
        image = image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (image.width() != kIconSide || image.height() != kIconSide) {
            // Centre a non-square icon on a square canvas.
            QImage square(kIconSide, kIconSide, QImage::Format_ARGB32_Premultiplied);
            square.fill(Qt::transparent);
            QPainter painter(&square);
            painter.drawImage((kIconSide - image.width()) / 2, (kIconSide - image.height()) / 2,
                              image);
            // Drawing must be finished before the canvas is handed over to image.
            painter.end();
            image = square;
        }
    }
    return image;
}

}  // namespace sentrel
