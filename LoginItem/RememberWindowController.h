#pragma once
// The always-allow window ("RememberPopup"): asks whether a process the user just allowed may
// always use the device; its confirming button (tag 100) has the service add the process to
// the allow-list, and the monitor reloads the list.

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <string>

#include "LoginItem/RememberWindowMonitor.h"
#include "LoginItem/ServiceConnection.h"
#include "Platform/UserNotifications.h"
#include "Shared/gui/WindowController.h"

namespace sentrel {

class RememberWindowController : public gui::WindowController {
    Q_OBJECT

  public:
    // The tag of the button that confirms.
    static constexpr int kConfirmTag = 100;

    explicit RememberWindowController(ServiceConnectionFactory connect,
                                      std::filesystem::path resources = {});

    // After the window is shown: reads "processName", "processPath" and "device" from the
    // alert's user info and asks the question.
    void configure(const platform::notifications::UserNotification& alert,
                   RememberWindowMonitor monitor);

    std::string processPath;
    std::int64_t device = 0;
    RememberWindowMonitor avMonitor;
    QPointer<QLabel> windowText;

    // Either button; its "tag" property says what it does.
    void buttonHandler(QAbstractButton* sender);

  protected:
    void awakeFromNib() override;
    void windowDidLoad() override;
    void windowWillClose() override;

  private:
    void whitelist();

    ServiceConnectionFactory connect_;
};

}  // namespace sentrel
