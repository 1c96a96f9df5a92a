#pragma once
// The installer application's delegate: start-up, the configure window, the about window and
// the error window that crash reports are turned into.

#include <QObject>
#include <memory>

#include "Installer/AboutWindowController.h"
#include "Installer/ConfigureWindowController.h"
#include "Installer/ErrorWindowController.h"
#include "Installer/InstallerServices.h"
#include "Shared/Exception.h"

namespace sentrel::installer {

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    explicit AppDelegate(InstallerServices services, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void displayConfigureWindow(bool installed);
    // Any thread.
    void displayErrorWindow(const ErrorWindowRecord& record);
    void about();

    ConfigureWindowController* configureWindowController() const { return configure_.get(); }
    ErrorWindowController* errorWindowController() const { return error_.get(); }
    AboutWindowController* aboutWindowController() const { return about_.get(); }

  private:
    void showError(const ErrorWindowRecord& record);

    InstallerServices services_;
    std::unique_ptr<AboutWindowController> about_;
    std::unique_ptr<ConfigureWindowController> configure_;
    std::unique_ptr<ErrorWindowController> error_;
};

}  // namespace sentrel::installer
