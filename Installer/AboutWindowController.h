#pragma once
// The about window: the installer's version, the maker's supporters, and two link buttons
// told apart by their tags (100 support page, 101 product page).

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include "Installer/InstallerServices.h"

namespace sentrel::installer {

inline constexpr int kSupportTag = 100;
inline constexpr int kProductTag = 101;

class AboutWindowController : public QObject {
    Q_OBJECT
  public:
    explicit AboutWindowController(InstallerServices services, QObject* parent = nullptr);
    ~AboutWindowController() override;

    bool loaded() const { return window_ != nullptr; }
    QWidget* window() const { return window_; }

    void windowDidLoad();
    void buttonHandler(QPushButton* button);
    void showCentred();

    QLabel* versionLabel = nullptr;
    QTextEdit* patrons = nullptr;

  private:
    InstallerServices services_;
    QWidget* window_ = nullptr;
};

}  // namespace sentrel::installer
