// The shipped service: the real enumerator, the socket folder built into it and the system
// log. It takes nothing from the environment or its arguments.

#include "SentrelXPC/RunService.h"
#include "Shared/BuildSettings.h"

int main() {
    sentrel::ServiceConfig config;
    config.enumerator = []() -> sentrel::EnumeratorInterface& { return sentrel::sharedManager(); };
    config.socketRoot = [](const platform::Bundle&) {
        return std::filesystem::path(sentrel::settings::kSocketRoot);
    };
    return sentrel::runService(config);
}
