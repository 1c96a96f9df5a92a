/*
 * Fetches the published version from the site's JSON manifest and compares it with the installed
 * one. The address comes from siteURL(), passes a scheme check, and is downloaded under time and
 * size limits; the body is then parsed without exceptions. A failure at one of these steps travels
 * up as nullopt, until isNewVersion turns it into -1 and a message. The calls block for as long as
 * the transfer takes, so a window should run them off its own thread.
 */
#include "Shared/VersionCheck.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Shared/ProcessQueries.h"
#include "Shared/SiteURL.h"

namespace sentrel {

namespace {

// Packs four characters big-endian: "sys1" gives 0x73797331. The array type admits only literals
// of four characters plus the terminator, and the unsigned casts keep a negative char from
// spreading its sign over the higher bytes.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

bool isLoopbackHost(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    // A URL's IPv6 host comes in brackets, as "[::1]", which inet_pton does not accept.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

// HTTPS anywhere; plain HTTP only to this machine, where nothing travels over a network.
bool schemeAllowed(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    bool allowed = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string s = scheme;
            // libcurl's parser supplies the host, so user info or a port in the URL is not
            // mistaken for part of it.
            allowed = s == "https" || (s == "http" && isLoopbackHost(host));
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return allowed;
}

struct Download {
    std::string body;
    bool tooLarge = false;
};

// libcurl may call this many times per transfer. The check comes before the append, so the body
// never grows past kMaxManifestBytes, even when the server announced no length.
size_t collect(char* data, size_t size, size_t count, void* context) {
    auto* download = static_cast<Download*>(context);
    size_t bytes = size * count;
    if (download->body.size() + bytes > kMaxManifestBytes) {
        download->tooLarge = true;
        return 0;  // ends the transfer with an error
    }
    download->body.append(data, bytes);
    return bytes;
}

std::optional<std::string> download(const std::string& url) {
    if (!schemeAllowed(url)) return std::nullopt;
    static std::once_flag once;
    // libcurl's global setup is to happen once, before the first handle, even if two threads check
    // at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    Download result;
    bool loopbackHttp = url.rfind("http://", 0) == 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, loopbackHttp ? "http" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // A redirect may lead only to HTTPS, so even a loopback HTTP start cannot be sent on to plain
    // HTTP elsewhere.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kManifestTimeoutSeconds);
    // Timeouts must not rely on signals, as the transfer may run on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Makes a status of 400 or above an error, so that an error page is not parsed as a manifest.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxManifestBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || result.tooLarge || result.body.empty()) return std::nullopt;
    return result.body;
}

}  // namespace

std::optional<std::string> versionFromManifest(const std::string& json) {
    // Only two levels matter; deeper values are checked for syntax but never kept.
    nlohmann::json::parser_callback_t keepShallow = [](int depth, nlohmann::json::parse_event_t,
                                                       nlohmann::json&) { return depth <= 2; };
    // The root's members arrive at depth 1 and those of "Sentrel" at depth 2, so "version" is
    // kept. With false as the last argument, bad syntax gives a discarded value instead of an
    // exception.
    nlohmann::json manifest = nlohmann::json::parse(json, keepShallow, false);
    if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
    auto product = manifest.find("Sentrel");
    if (product == manifest.end() || !product->is_object()) return std::nullopt;
    auto version = product->find("version");
    if (version == product->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

std::optional<std::string> getLatestVersion() {
    std::string site = siteURL();
    while (!site.empty() && site.back() == '/') site.pop_back();
    auto body = download(site + "/products.json");
    if (!body) return std::nullopt;
    return versionFromManifest(*body);
}

// Walks both strings together, taking digit runs as numbers and other characters as bytes. "1.10"
// against "1.9" matches "1" and ".", then finds two digits against one and returns 1.
int compareVersionStrings(const std::string& a, const std::string& b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            // Compare by value without converting, so any length of digits works.
            std::size_t startA = i;
            // Leading zeros are skipped but the last digit stays, so "02" equals "2" and "00" is
            // still "0".
            std::size_t startB = j;
            while (startA + 1 < endA && a[startA] == '0') ++startA;
            while (startB + 1 < endB && b[startB] == '0') ++startB;
            std::size_t lengthA = endA - startA;
            std::size_t lengthB = endB - startB;
            if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
            // At equal length, text order is numeric order.
            int order = a.compare(startA, lengthA, b, startB, lengthB);
            if (order != 0) return order < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // With all compared parts equal, the string that ends first is the older: "1.2" comes before
    // "1.2.0".
    bool aDone = i == a.size();
    bool bDone = j == b.size();
    if (aDone && bDone) return 0;
    return aDone ? -1 : 1;
}

int isNewVersion(std::string& latest) {
    return isNewVersion(latest, getAppVersion());
}

int isNewVersion(std::string& latest, const std::optional<std::string>& installed) {
    auto published = getLatestVersion();
    if (!published) {
        latest = "failed to get latest version";
        return -1;
    }
    // Set before the comparison, so the caller gets the published version even when the result is
    // 0.
    latest = *published;
    // Without a version of our own there is nothing to compare, so no update is claimed.
    if (!installed) return 0;
    return compareVersionStrings(*installed, *published) < 0 ? 1 : 0;
}

long getVersion(std::uint32_t selector) {
    auto version = getOSVersion();
    if (!version) return -1;
    if (selector == fourCharCode("sys1")) return version->majorVersion;
    if (selector == fourCharCode("sys2")) return version->minorVersion;
    return -1;
}

}  // namespace sentrel
