#pragma once
// The picture shown for a process in alerts and windows.

#include <QImage>
#include <string>

namespace sentrel {

// The bundle's own icon file, unchanged, when the executable belongs to an application
// bundle whose "CFBundleIconFile" loads; otherwise the icon theme's icon for the file (the
// generic application icon in place of the generic document one), 128 x 128.
QImage getIconForProcess(const std::string& path);

}  // namespace sentrel
