/*
 * Covers version checking from the comparison of two strings up to a complete download. The
 * download tests point the global site URL at a small HTTP server on a thread in this process,
 * choose its next response, call isNewVersion and look at the result and the paths requested. The
 * site URL is shared by the whole process, so tests that change it set it back afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Shared/BuildSettings.h"
#include "Shared/ProcessQueries.h"
#include "Shared/SiteURL.h"
#include "Shared/VersionCheck.h"

namespace sentrel {
namespace {

// Answers every request on 127.0.0.1 with one fixed response and remembers the paths asked.
class LoopbackServer {
  public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back for url(). The
    // socket listens before the thread starts, so a client can connect as soon as the constructor
    // returns.
    LoopbackServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutdown wakes a thread blocked in accept, join waits until it has left
    // serve(), and only then is the descriptor closed. Closed earlier, its number could be reused
    // while the thread still held it.
    ~LoopbackServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    void respond(int status, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so the caller can walk it while the server thread goes
    // on adding.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    // Handles one connection at a time and ends when accept fails or stopping_ is seen.
    void serve() {
        while (!stopping_) {
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // A request may arrive in pieces, so reading goes on to the blank line that ends the
            // headers. A body would not be waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string response;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Takes the text between the first two spaces. In "GET /products.json HTTP/1.1"
                // start is 4 and the next space is at 18, so 14 characters are kept.
                auto start = request.find(' ') + 1;
                requests_.push_back(request.substr(start, request.find(' ', start) - start));
                response = "HTTP/1.1 " + std::to_string(status_) +
                           " X\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
            }
            std::size_t sent = 0;
            // send may accept just part of the data. MSG_NOSIGNAL turns a client that hung up
            // early into an error return; otherwise SIGPIPE could end the whole test program.
            while (sent < response.size()) {
                ssize_t n =
                    send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            close(client);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    // Written by the destructor while the server thread reads it, without the mutex.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards status_, body_ and requests_, which the test and the server thread both use.
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::vector<std::string> requests_;
};

// "Other" comes first and has a higher version, so a parser that took the first "version" it met
// would be caught.
std::string manifest(const std::string& version) {
    return R"({"Other": {"version": "9.9"}, "Sentrel": {"version": ")" + version + R"("}})";
}

// Digit runs compare as numbers: 1.9 is below 1.10 because 9 < 10, and 1.01 equals 1.1. They may
// be too long for a 64-bit integer. When one string continues where the other ends, the longer is
// greater, so "1.0.0-beta" ranks above "1.0.0".
TEST(VersionCheck, NumericComparison) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.0.0", "1.0.0", 0},
        {"1.9", "1.10", -1},
        {"1.0", "1.0.1", -1},
        {"1.0.9", "1.0.10", -1},
        {"1.2.0", "1.1.9", 1},
        {"2", "10", -1},
        {"1.01", "1.1", 0},
        {"", "1", -1},
        {"", "", 0},
        {"1.0a", "1.0b", -1},
        {"1.0", "1.0a", -1},
        {"a1", "a01", 0},
        {"99999999999999999999999", "100000000000000000000000", -1},
        {"1.0.0-beta", "1.0.0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareVersionStrings(c.a, c.b), c.order);
        // Swapping the arguments must flip the sign, so each row tests both directions.
        EXPECT_EQ(compareVersionStrings(c.b, c.a), -c.order);
    }
}

// The version counts only as a string inside a "Sentrel" object at the top level of a complete
// document. The last case nests 100000 arrays, where a parser recursing without a limit could
// exhaust the stack; it must simply yield no version.
TEST(VersionCheck, ManifestParsing) {
    struct Case {
        std::string json;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {manifest("1.2.0"), "1.2.0"},
        {R"({"Sentrel": {"version": "1.0", "notes": [[[[{"a": [1, {"b": 2}]}]]]]}})", "1.0"},
        {R"({"Other": {"version": "1.0"}})", std::nullopt},
        {R"({"Sentrel": "1.0"})", std::nullopt},
        {R"({"Sentrel": {"version": 1.0}})", std::nullopt},
        {R"({"Sentrel": {}})", std::nullopt},
        {R"([{"Sentrel": {"version": "1.0"}}])", std::nullopt},
        {R"({"Sentrel": {"version": "1.0"})", std::nullopt},  // unterminated
        {"not json", std::nullopt},
        {"", std::nullopt},
        {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        EXPECT_EQ(versionFromManifest(c.json), c.version);
    }
}

// Each test gets a fresh server, already listening when SetUp runs. The address ends in a slash,
// yet the path requested must still be "/products.json" with a single one.
class VersionDownload : public ::testing::Test {
  protected:
    void SetUp() override { setSiteURL(server.url() + "/"); }
    void TearDown() override { setSiteURL(settings::kSiteURL); }
    LoopbackServer server;
};

// 1 means the published version is newer, 0 that it is equal or older. The published version is
// handed back in latest either way.
TEST_F(VersionDownload, ComparesTheInstalledVersionWithTheManifest) {
    struct Case {
        const char* installed;
        const char* published;
        int result;
    };
    const Case cases[] = {
        {"1.0.0", "1.0.0", 0},
        {"1.0.9", "1.0.10", 1},
        {"1.2.0", "1.1.9", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed);
        server.respond(200, manifest(c.published));
        std::string latest;
        EXPECT_EQ(isNewVersion(latest, std::string(c.installed)), c.result);
        EXPECT_EQ(latest, c.published);
    }
    for (const auto& path : server.requests()) EXPECT_EQ(path, "/products.json");
}

TEST_F(VersionDownload, AFailedDownloadOrABadManifestIsMinusOne) {
    struct Case {
        int status;
        std::string body;
    };
    // The 404 row carries a valid, newer manifest, so ignoring the status would give 1. In the
    // last row the version alone is kMaxManifestBytes long, so the JSON around it pushes the body
    // over the limit.
    const Case cases[] = {
        {200, R"({"Other": {"version": "1.0"}})"},
        {200, "<html>moved</html>"},
        {200, ""},
        {404, manifest("2.0")},
        {200, manifest(std::string(kMaxManifestBytes, '1'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.respond(c.status, c.body);
        std::string latest;
        EXPECT_EQ(isNewVersion(latest, std::string("1.0")), -1);
        EXPECT_EQ(latest, "failed to get latest version");
    }
}

// The scheme and the whole host both count: ftp is refused even for the loopback address, and
// "127.0.0.1.example.invalid" merely begins like it.
TEST(VersionCheck, PlainHttpIsRefusedBeyondThisMachine) {
    // Refused before any connection is tried, so no network is needed.
    for (const char* site : {"http://192.0.2.1", "http://example.invalid", "ftp://127.0.0.1",
                             "http://127.0.0.1.example.invalid", "file:///etc"}) {
        SCOPED_TRACE(site);
        setSiteURL(site);
        EXPECT_EQ(getLatestVersion(), std::nullopt);
    }
    setSiteURL(settings::kSiteURL);
    EXPECT_EQ(siteURL(), settings::kSiteURL);
}

TEST(VersionCheck, SystemVersionSelectors) {
    auto version = getOSVersion();
    ASSERT_TRUE(version);
    // Packs four characters into one number, first character highest: "sys1" becomes 0x73797331.
    // Going through uint8_t keeps a negative char from spreading its sign bits over the other
    // bytes.
    auto code = [](const char* c) {
        return (std::uint32_t(std::uint8_t(c[0])) << 24) |
               (std::uint32_t(std::uint8_t(c[1])) << 16) |
               (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
    };
    EXPECT_EQ(getVersion(code("sys1")), version->majorVersion);
    EXPECT_EQ(getVersion(code("sys2")), version->minorVersion);
    // A selector that is not recognised gives -1.
    EXPECT_EQ(getVersion(code("sys3")), -1);
}

}  // namespace
}  // namespace sentrel
