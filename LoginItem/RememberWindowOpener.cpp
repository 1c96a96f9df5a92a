/*
 * Builds the function that turns an alert into a visible always-allow window.
 */
#include "LoginItem/RememberWindowOpener.h"

#include <QWidget>

#include "LoginItem/RememberWindowController.h"

namespace sentrel {

RememberWindowFactory makeRememberWindowFactory(ServiceConnectionFactory connect,
                                                std::filesystem::path resources) {
    // The factory and folder are captured by value, so the returned function can outlive this call
    // and be used for many alerts.
    return [connect = std::move(connect), resources = std::move(resources)](
               const platform::notifications::NotificationPtr& alert,
               AVMonitor& monitor) -> std::shared_ptr<RememberWindowController> {
        if (!alert) return nullptr;
        auto controller = std::make_shared<RememberWindowController>(connect, resources);
        QWidget* window = controller->window();
        if (!window) return nullptr;  // the loader said why
        controller->center();
        controller->showWindow();

        // The question is set once the window exists, and the hooks let it unregister itself on
        // closing.
        controller->configure(*alert, monitor.rememberWindowHooks());
        window->raise();
        window->activateWindow();
        return controller;
    };
}

}  // namespace sentrel
