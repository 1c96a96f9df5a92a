#pragma once
// Windows come from the interface files in the bundle's Resources, loaded at run time.

#include <QWidget>
#include <filesystem>
#include <string>

namespace sentrel::installer {

// The top widget of <resources>/<name>.ui, or nullptr (with the reason on standard error).
QWidget* loadInterfaceFile(const std::filesystem::path& resources, const std::string& name,
                           QWidget* parent = nullptr);

// A named control inside a loaded window; nullptr when the file lacks it.
template <typename T>
T* outlet(QWidget* window, const char* name) {
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// A plain white background, as the installer's windows have.
void setWhiteBackground(QWidget* widget);

}  // namespace sentrel::installer
