// The service as the tests build it: an enumerator of the test's own (each test build links
// one), a socket folder named in its bundle and a log file there in place of the system log.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "Platform/UniqueFd.h"
#include "SentrelXPC/RunService.h"
#include "Shared/Logging.h"
#include "Shared/ProductPaths.h"

namespace sentrel::test {
EnumeratorInterface& serviceEnumerator();
}

int main() {
    sentrel::ServiceConfig config;
    config.enumerator = sentrel::test::serviceEnumerator;
    config.socketRoot = [](const platform::Bundle& bundle) {
        // Socket paths are short (108 bytes), so the tests name a folder of their own.
        std::ifstream in(bundle.resourcePath() / "socket-root");
        std::string root;
        std::getline(in, root);
        return std::filesystem::path(root);
    };
    config.redirectLog = [](const platform::Bundle& bundle) {
        const auto path = bundle.resourcePath() / sentrel::paths::kServiceLogName;
        auto log = std::make_shared<platform::UniqueFd>(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        sentrel::setSyslogSink([log](int, const std::string& prefix, const std::string& message) {
            const std::string line = prefix + ": " + message + "\n";
            [[maybe_unused]] auto n = ::write(log->get(), line.data(), line.size());
        });
    };
    return sentrel::runService(config);
}
