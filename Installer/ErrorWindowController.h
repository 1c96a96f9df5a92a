#pragma once
// The error window: shows an error-window record, a help button that opens a help page and,
// when the record says so, ends the installer once it closes.

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "Installer/InstallerServices.h"
#include "Shared/Exception.h"

namespace sentrel::installer {

class ErrorWindowController : public QObject {
    Q_OBJECT
  public:
    explicit ErrorWindowController(InstallerServices services, QObject* parent = nullptr);
    ~ErrorWindowController() override;

    bool loaded() const { return window_ != nullptr; }
    QWidget* window() const { return window_; }

    void display();
    void configure(const ErrorWindowRecord& record);
    void help();
    void close();

    const std::optional<std::string>& errorURL() const { return errorURL_; }
    bool shouldExit() const { return shouldExit_; }

    QLabel* errMsg = nullptr;
    QLabel* errSubMsg = nullptr;
    QPushButton* infoButton = nullptr;
    QPushButton* closeButton = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    InstallerServices services_;
    QWidget* window_ = nullptr;
    std::optional<std::string> errorURL_;
    bool shouldExit_ = false;
    bool delegateSet_ = false;
};

}  // namespace sentrel::installer
