#pragma once
// Windows come from the interface files in the bundle's Resources, loaded at run time; their
// controls are found with SENTREL_OUTLET (Shared/gui/Outlet.h), checked against the files
// when the installer builds.

#include <QWidget>
#include <filesystem>
#include <string>

namespace sentrel::installer {

// The top widget of <resources>/<name>.ui, or nullptr (with the reason on standard error).
QWidget* loadInterfaceFile(const std::filesystem::path& resources, const std::string& name,
                           QWidget* parent = nullptr);

// A plain white background, as the installer's windows have.
void setWhiteBackground(QWidget* widget);

}  // namespace sentrel::installer
