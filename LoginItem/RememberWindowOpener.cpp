#include "LoginItem/RememberWindowOpener.h"

#include <QWidget>
#include <algorithm>

#include "LoginItem/RememberWindowController.h"

namespace sentrel {

RememberWindowFactory makeRememberWindowFactory(ServiceConnectionFactory connect,
                                                std::filesystem::path resources) {
    return [connect = std::move(connect), resources = std::move(resources)](
               const platform::notifications::NotificationPtr& alert,
               AVMonitor& monitor) -> std::shared_ptr<RememberWindowController> {
        if (!alert) return nullptr;
        auto controller = std::make_shared<RememberWindowController>(connect, resources);
        QWidget* window = controller->window();
        if (!window) return nullptr;  // the loader said why
        controller->center();
        controller->showWindow();

        std::weak_ptr<AVMonitor> weak = monitor.weak_from_this();
        RememberWindowMonitor hooks;
        hooks.loadWhitelist = [weak] {
            if (auto m = weak.lock()) m->loadWhitelist();
        };
        // The monitor owns its windows, so this lock outlives every one of them.
        hooks.lock = &monitor.lock();
        hooks.unregister = [weak](RememberWindowController* closed) {
            auto m = weak.lock();
            if (!m) return;
            std::erase_if(m->rememberPopups,
                          [closed](const auto& open) { return open.get() == closed; });
        };
        controller->configure(*alert, std::move(hooks));
        window->raise();
        window->activateWindow();
        return controller;
    };
}

}  // namespace sentrel
