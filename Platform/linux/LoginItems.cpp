/*
 * Keeps login items as .desktop files in an autostart folder, each tied to its bundle by a URL
 * stored in the entry. insertLast decodes the URL, opens the bundle and writes the entry; snapshot
 * lists the folder; resolve reads the URL back and checks that the bundle folder still exists. An
 * item is just the path of its file, so the folder on disk is the list. Values are escaped when
 * written and unescaped when read, which lets a stored URL be compared with the one passed in.
 */
#include "Platform/LoginItems.h"
#include "Platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Platform/Bundle.h"
#include "Platform/Users.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Links an entry to its bundle for both the duplicate search in insertLast and for resolve.
// Entries already on disk carry this name, so changing it would cut them off from their bundles.
constexpr const char* kBundleKey = "X-Sentrel-Bundle";
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "file:///a%20b/" or "file://localhost/a%20b/" -> "/a b/".
std::optional<std::string> pathFromFileUrl(const std::string& url) {
    const std::string scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        // Unescaped, these begin a query or fragment, which a file path has no use for. In a file
        // name they must come as "%3F" and "%23".
        if (c == '?' || c == '#') return std::nullopt;
        if (c != '%') {
            path += c;
            continue;
        }
        // Both digits must be present: in "/a%2" the percent sign is at 2 and the size is 4, so
        // the URL is refused.
        if (i + 2 >= rest.size()) return std::nullopt;
        int high = hexValue(rest[i + 1]);
        int low = hexValue(rest[i + 2]);
        // "%00" is refused along with bad digits, because a zero byte would end the path early in
        // system calls.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        // "%20" gives 2 * 16 + 0 = 32, a space. The two digits are skipped here and the loop steps
        // past the percent sign's own position.
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

// Escapes of the desktop-entry "string" type.
std::string escapeValue(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                // Only a leading space needs the escape, since readers drop spaces after the
                // equals sign; readEntryKey does so too.
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Undoes escapeValue. An unknown escape such as "\q" is kept whole, and so is a lone backslash at
// the end, so no text is lost.
std::string unescapeValue(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

// One Exec argument: always quoted, with the characters that stay special inside quotes
// escaped and percent signs doubled so none reads as a field code.
std::string quoteExecArgument(const std::string& argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Turns an identifier into a file name that cannot leave the folder or be hidden. Slashes become
// underscores and leading dots are dropped, as snapshot skips dot files: "../a b" becomes "_a_b".
// A text with nothing left, such as "...", gets the fixed name.
std::string safeFileStem(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    while (!out.empty() && out.front() == '.') out.erase(0, 1);
    return out.empty() ? std::string("login-item") : out;
}

// Gives the first value of the key in the "[Desktop Entry]" group, unescaped. The same key in
// another group is passed over. A file that cannot be read and a key that is absent both give
// nullopt.
std::optional<std::string> readEntryKey(const fs::path& entry, const std::string& key) {
    // O_NONBLOCK keeps a FIFO in the folder from stalling the open.
    UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto read =
        fd ? readChecked(fd.get(), {kMaxEntryBytes, std::nullopt, false, false}) : std::nullopt;
    if (!read) return std::nullopt;
    const std::string text = std::move(*read);

    std::istringstream lines(text);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name != key) continue;
        std::string value = line.substr(equals + 1);
        // Drops the spaces after the equals sign, so "Key =  v" reads as "v". A value of nothing
        // but spaces becomes empty.
        value.erase(0, value.find_first_not_of(' ') == std::string::npos
                           ? value.size()
                           : value.find_first_not_of(' '));
        return unescapeValue(value);
    }
    return std::nullopt;
}

// Writes the entry to a fresh file in the folder and moves it into place: over `replace`,
// or under the first free name from `stem`.
std::optional<fs::path> writeEntry(const fs::path& folder, const std::string& stem,
                                   const std::string& text,
                                   const std::optional<fs::path>& replace) {
    ReplaceOptions options;
    options.mode = 0644;
    if (replace) {
        if (!replaceFile(*replace, text, options)) return std::nullopt;
        return replace;
    }
    // Another entry is never overwritten.
    options.keepExisting = true;
    // Tries "stem.desktop", then "stem-2.desktop" and so on up to "stem-999.desktop".
    for (int i = 1; i < 1000; ++i) {
        fs::path candidate =
            folder / (stem + (i == 1 ? std::string() : "-" + std::to_string(i)) + ".desktop");
        if (replaceFile(candidate, text, options)) return candidate;
        // Only a taken name is worth another try; any other failure would likely meet the next
        // name too. This relies on replaceFile leaving the cause in errno.
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

}  // namespace

// The home folder comes from the account of the effective user, not from $HOME. If the account is
// not found, folder_ stays empty, which insertLast and snapshot treat as having no list.
LoginItemList::LoginItemList(std::optional<std::filesystem::path> folder) {
    if (folder) {
        folder_ = std::move(*folder);
    } else if (auto account = accountForUid(::geteuid())) {
        folder_ = fs::path(account->home) / ".config" / "autostart";
    }
}

// The URL and the bundle are checked before anything is created, so a bad request leaves the disk
// untouched.
std::optional<LoginItemList::Item> LoginItemList::insertLast(const std::string& bundleFileUrl) {
    if (folder_.empty()) return std::nullopt;
    auto path = pathFromFileUrl(bundleFileUrl);
    if (!path) return std::nullopt;
    auto bundle = Bundle::open(*path);
    if (!bundle) return std::nullopt;
    auto executable = bundle->executablePath();
    if (!executable) return std::nullopt;

    std::error_code ec;
    fs::create_directories(folder_, ec);
    // This test decides, not the error from create_directories, so a folder that was already there
    // is as good as a new one.
    if (!fs::is_directory(folder_, ec)) return std::nullopt;

    // A path ending in a slash has an empty last component and would give an empty stem. Trimmed,
    // "/a/Foo.app/" gives "Foo".
    std::string trimmed = *path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string folderStem = fs::path(trimmed).stem().string();
    std::string displayName = bundle->infoString("CFBundleName").value_or(folderStem);
    std::string stem = safeFileStem(bundle->identifier().value_or(folderStem));

    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + escapeValue(displayName) + "\n";
    // Two layers, in this order: quoting for the command line, then escaping for the file. A
    // dollar sign becomes "\$" in the first and "\\$" in the second, and a reader undoes them in
    // reverse.
    text += "Exec=" + escapeValue(quoteExecArgument(executable->string())) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    text += std::string(kBundleKey) + "=" + escapeValue(bundleFileUrl) + "\n";

    // The same bundle added again keeps its one entry, as a list of login items would.
    std::optional<fs::path> existing;
    for (const auto& item : snapshot()) {
        // Entries without the key give nullopt, which equals no URL, so those of other programs
        // are not taken over.
        if (readEntryKey(item.entry, kBundleKey) == bundleFileUrl) {
            existing = item.entry;
            break;
        }
    }
    // An existing entry keeps its file name even if the bundle's identifier would now give another
    // stem.
    auto entry = writeEntry(folder_, stem, text, existing);
    if (!entry) return std::nullopt;
    return Item{*entry};
}

std::vector<LoginItemList::Item> LoginItemList::snapshot() const {
    std::vector<Item> items;
    std::error_code ec;
    if (folder_.empty()) return items;
    // The error_code forms do not throw. If the listing breaks off, the entries found so far are
    // returned.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        std::string name = entry.filename().string();
        if (name.front() == '.' || entry.extension() != ".desktop") continue;
        items.push_back(Item{entry});
    }
    // Directory order is unspecified, so sorting gives callers the same sequence each time for the
    // same files.
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.entry < b.entry; });
    return items;
}

// Returns the URL as stored, not the decoded path. An entry whose bundle folder has gone gives
// nullopt but stays on disk.
std::optional<std::string> LoginItemList::resolve(const Item& item) const {
    auto url = readEntryKey(item.entry, kBundleKey);
    if (!url) return std::nullopt;
    auto path = pathFromFileUrl(*url);
    std::error_code ec;
    if (!path || !fs::is_directory(*path, ec)) return std::nullopt;
    return url;
}

// Deletes only the entry, never the bundle. False also when the file is already gone.
bool LoginItemList::remove(const Item& item) {
    return ::unlink(item.entry.c_str()) == 0;
}

}  // namespace platform
