#pragma once
// The info window ("InfoWindow"): one message and a main button ("update" opens the product
// page, "close" only closes), and a second button that runs the update check in the window.

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Shared/gui/WindowController.h"

namespace sentrel::gui {

class InfoWindowController : public WindowController {
    Q_OBJECT

  public:
    // What the window reaches outside itself; tests replace them.
    struct Services {
        // The update check: 1 newer, 0 current, -1 failed; latest receives the version.
        std::function<int(std::string& latest)> isNewVersion;
        std::function<std::optional<std::string>()> appVersion;
        std::function<void(const QUrl&)> openURL;
    };
    static Services defaultServices();
    // The maker's product page.
    static QUrl productPage();

    explicit InfoWindowController(std::filesystem::path resources = {},
                                  Services services = defaultServices());

    // Before the window is shown.
    void configure(const QString& message, const QString& buttonTitle);

    QPointer<QLabel> infoLabel;
    QPointer<QAbstractButton> actionButton;
    QString infoLabelString;
    QPointer<QWidget> firstButton;
    QString actionButtonTitle;
    QPointer<QWidget> overlayView;
    QPointer<QProgressBar> progressIndicator;

    // The check-again button: runs the update check in the window.
    void updateBtnHandler(QAbstractButton* sender);
    // The main button.
    void buttonHandler(QAbstractButton* sender);

  protected:
    void awakeFromNib() override;
    void windowDidLoad() override;
    void windowWillClose() override;

  private:
    void showCheckResult(int result, const std::string& latest);

    Services services_;
};

}  // namespace sentrel::gui
