#pragma once
// The always-allow window as the alert code opens it: loaded from "RememberPopup", centred,
// shown, asked its question, brought to the front, and tied to the monitor that keeps it.

#include <filesystem>

#include "LoginItem/AlertPresenter.h"
#include "LoginItem/ServiceConnection.h"

namespace sentrel {

// connect: the connection the window's confirming button uses; resources: the folder of the
// interface file (default: the agent bundle's Resources).
RememberWindowFactory makeRememberWindowFactory(ServiceConnectionFactory connect,
                                                std::filesystem::path resources = {});

}  // namespace sentrel
