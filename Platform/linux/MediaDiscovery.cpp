/*
 * Finds cameras and sound inputs by reading sysfs, procfs and udev files under configurable roots,
 * and tells whether they are in use. discoverVideo and discoverAudio walk numbered folder entries
 * and build one device from each that can capture. An object id is a base plus the kernel's
 * number, so findDevice can get from an id back to the entry without a stored table. Use is judged
 * from ALSA status files by readAudioState, or by someProcessHolds, which looks for a process with
 * the node open.
 */
#include "Platform/linux/MediaDiscovery.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "Platform/UniqueDir.h"
#include "Platform/linux/MediaParsers.h"

namespace fs = std::filesystem;

namespace platform::media::linux_detail {

namespace {

// Names in a folder, at most kMaxListing of them; empty when it cannot be read.
std::vector<std::string> listFolder(const fs::path& folder, int* error = nullptr) {
    std::vector<std::string> names;
    UniqueDir dir = openDirectory(folder.c_str());
    if (!dir) {
        if (error) *error = errno;
        return names;
    }
    // The end of the folder and a read error look alike here; either way the names gathered so far
    // are returned.
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
        if (names.size() >= kMaxListing) break;
    }
    return names;
}

// Entries "<prefix>N" of a folder, ordered by N.
std::vector<std::pair<int, std::string>> numberedEntries(const fs::path& folder,
                                                         std::string_view prefix,
                                                         std::string_view suffix = {}) {
    std::vector<std::pair<int, std::string>> entries;
    for (auto& name : listFolder(folder)) {
        std::string_view view = name;
        if (!suffix.empty()) {
            // A name that is only the suffix is refused as well. With prefix "pcm" and suffix "c",
            // "pcm0c" is cut to "pcm0" and gives 0, while "pcm0p" is skipped.
            if (view.size() <= suffix.size() || view.substr(view.size() - suffix.size()) != suffix)
                continue;
            view.remove_suffix(suffix.size());
        }
        // The full name is kept beside the number, suffix included, because callers build paths
        // from it.
        if (auto n = numberAfterPrefix(view, prefix)) entries.emplace_back(*n, name);
    }
    // Sorted by number rather than text, so "video2" comes before "video10".
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A missing file and an empty one both give an empty string, which callers take as a cue to use
// another name.
std::string readLine(const fs::path& path) {
    auto text = readTextFile(path);
    return text ? firstLine(*text) : std::string();
}

// The manufacturer string of the USB device above a sysfs device folder, if there is one.
// The walk stays inside the sysfs root.
std::string usbManufacturer(const fs::path& sysfs, const fs::path& deviceLink) {
    std::error_code ec;
    // Both paths are resolved first, since class entries in sysfs are symbolic links and the
    // comparison below works on real locations.
    fs::path root = fs::canonical(sysfs, ec);
    if (ec) return {};
    fs::path at = fs::canonical(deviceLink, ec);
    if (ec) return {};
    for (int depth = 0; depth < 64 && at != root && at.has_relative_path(); ++depth) {
        // Compares whole path components, so "/sys2" does not pass as lying inside "/sys".
        auto [rootEnd, atIt] = std::mismatch(root.begin(), root.end(), at.begin(), at.end());
        if (rootEnd != root.end()) break;  // left the sysfs root
        // The folder of a USB device has this file, while those of its interfaces below do not.
        // Going upwards, the first match is the nearest device.
        if (fs::exists(at / "idVendor", ec)) return readLine(at / "manufacturer");
        at = at.parent_path();
    }
    return {};
}

// udev names its records for character devices by number: "81:0" in the dev file leads to "c81:0".
// An empty result means there is no record.
std::string udevRecordFor(const ResolvedRoots& roots, const fs::path& classEntry) {
    auto dev = parseDevNumber(readLine(classEntry / "dev"));
    if (!dev) return {};
    auto text = readTextFile(roots.udevData /
                             ("c" + std::to_string(dev->major) + ":" + std::to_string(dev->minor)));
    return text.value_or(std::string());
}

std::shared_ptr<LinuxCaptureDevice> videoDevice(const ResolvedRoots& roots, int number,
                                                const std::string& entry) {
    fs::path classEntry = roots.sysfs / "class" / "video4linux" / entry;
    // udev's record says which nodes capture (it asked the driver when the node appeared).
    // Without a record, the first node of a device is taken: drivers register the capture
    // node before their metadata nodes.
    std::string record = udevRecordFor(roots, classEntry);
    if (auto capture = udevSaysCapture(record)) {
        if (!*capture) return nullptr;
    } else {
        auto index = readTextFile(classEntry / "index");
        // Only an index that is present and not 0 rules the node out; a missing file does not.
        if (index && firstLine(*index) != "0") return nullptr;
    }
    // A node the user may not read is left out of the list.
    if (::access((roots.dev / entry).c_str(), R_OK) != 0) return nullptr;
    auto device = std::make_shared<LinuxCaptureDevice>();
    device->type = MediaType::Video;
    // video3 gets the base plus 3; findDevice subtracts the same base to find the entry again.
    device->id = kVideoObjectBase + ObjectID(number);
    device->unique = "video4linux:" + entry;
    device->name = readLine(classEntry / "name");
    if (device->name.empty()) device->name = entry;
    device->maker = usbManufacturer(roots.sysfs, classEntry / "device");
    device->nodes.push_back({roots.dev / entry, {}});
    return device;
}

// Gathers all capture streams of one card into a single device. Returns null for a card that has
// none, such as one that only plays.
std::shared_ptr<LinuxCaptureDevice> audioDevice(const ResolvedRoots& roots, const AlsaCard& card) {
    auto device = std::make_shared<LinuxCaptureDevice>();
    fs::path cardFolder = roots.asound / ("card" + std::to_string(card.number));
    // The suffix "c" marks capture streams; playback folders end in "p" and are not listed.
    for (auto& [pcmNumber, pcmEntry] : numberedEntries(cardFolder, "pcm", "c")) {
        fs::path pcmFolder = cardFolder / pcmEntry;
        auto info = readTextFile(pcmFolder / "info");
        auto pcm = info ? parsePcmInfo(*info) : std::nullopt;
        // An info file that cannot be read does not rule the stream out, as the folder name
        // already marks it as capture.
        if (pcm && pcm->stream != "CAPTURE") continue;
        CaptureNode node;
        // Card 1, stream 0 gives "pcmC1D0c".
        node.node = roots.dev / "snd" /
                    ("pcmC" + std::to_string(card.number) + "D" + std::to_string(pcmNumber) + "c");
        for (auto& sub : numberedEntries(pcmFolder, "sub"))
            node.substreamStatus.push_back(pcmFolder / sub.second / "status");
        // Without substreams there would be no status file for readAudioState to read.
        if (node.substreamStatus.empty()) continue;
        // Existence is enough here, where videoDevice asks for read permission: the state of an
        // audio stream comes from its status files, not from the node.
        if (::access(node.node.c_str(), F_OK) != 0) continue;
        // The first capture PCM is the card's active input; its id is what the hardware
        // calls that input.
        if (!device->source && pcm && !pcm->id.empty())
            device->source = InputSource{pcm->id, pcm->name.empty() ? pcm->id : pcm->name};
        device->nodes.push_back(std::move(node));
    }
    if (device->nodes.empty()) return nullptr;
    device->type = MediaType::Audio;
    device->card = card.number;
    device->id = kAudioObjectBase + ObjectID(card.number);
    device->unique = "alsa:card" + std::to_string(card.number);
    device->name = !card.name.empty() ? card.name : card.id;
    device->maker =
        usbManufacturer(roots.sysfs, roots.sysfs / "class" / "sound" /
                                         ("card" + std::to_string(card.number)) / "device");
    return device;
}

std::vector<AlsaCard> listCards(const ResolvedRoots& roots) {
    auto text = readTextFile(roots.asound / "cards");
    std::vector<AlsaCard> cards = text ? parseAsoundCards(*text) : std::vector<AlsaCard>{};
    // A card folder missing from the list still counts; its id file names it.
    for (auto& [number, entry] : numberedEntries(roots.asound, "card")) {
        bool listed = std::any_of(cards.begin(), cards.end(),
                                  [n = number](const AlsaCard& c) { return c.number == n; });
        if (!listed) cards.push_back({number, readLine(roots.asound / entry / "id"), {}, {}});
    }
    std::sort(cards.begin(), cards.end(),
              [](const AlsaCard& a, const AlsaCard& b) { return a.number < b.number; });
    // unique only drops neighbours, so it depends on the sort just above. A card number thus
    // yields one device, and one object id.
    cards.erase(
        std::unique(cards.begin(), cards.end(),
                    [](const AlsaCard& a, const AlsaCard& b) { return a.number == b.number; }),
        cards.end());
    return cards;
}

}  // namespace

ResolvedRoots resolveRoots(const MediaSettings& settings) {
    // Filled by position, so the order must follow the declaration of ResolvedRoots. An asound
    // folder left empty falls back to the one under procfs.
    return {settings.sysfs, settings.procfs,
            settings.asound.empty() ? settings.procfs / "asound" : settings.asound, settings.dev,
            settings.udevData};
}

std::vector<std::shared_ptr<LinuxCaptureDevice>> discoverVideo(const ResolvedRoots& roots) {
    std::vector<std::shared_ptr<LinuxCaptureDevice>> devices;
    for (auto& [number, entry] : numberedEntries(roots.sysfs / "class" / "video4linux", "video"))
        if (auto device = videoDevice(roots, number, entry)) devices.push_back(device);
    return devices;
}

std::vector<std::shared_ptr<LinuxCaptureDevice>> discoverAudio(const ResolvedRoots& roots) {
    std::vector<std::shared_ptr<LinuxCaptureDevice>> devices;
    for (auto& card : listCards(roots))
        if (auto device = audioDevice(roots, card)) devices.push_back(device);
    return devices;
}

// Builds the device afresh from the files on each call, so the result reflects what is there now.
// Null if it has gone or no longer passes the checks used in discovery.
std::shared_ptr<LinuxCaptureDevice> findDevice(const ResolvedRoots& roots, MediaType type,
                                               ObjectID id) {
    if (type == MediaType::Video) {
        // The lower bound is tested first so that the subtraction cannot go below zero, and the
        // upper one keeps the number well within an int.
        if (id < kVideoObjectBase || id - kVideoObjectBase > INT_MAX / 2) return nullptr;
        int number = int(id - kVideoObjectBase);
        std::string entry = "video" + std::to_string(number);
        std::error_code ec;
        // videoDevice lets an entry without an index file pass, so a node that has left sysfs has
        // to be turned away here.
        if (!fs::exists(roots.sysfs / "class" / "video4linux" / entry, ec)) return nullptr;
        return videoDevice(roots, number, entry);
    }
    if (id < kAudioObjectBase || id - kAudioObjectBase > INT_MAX / 2) return nullptr;
    int number = int(id - kAudioObjectBase);
    for (auto& card : listCards(roots))
        if (card.number == number) return audioDevice(roots, card);
    return nullptr;
}

// nullopt, with error set, means the process list could not be opened at all. False means only
// that no process we could look into has the node open.
std::optional<bool> someProcessHolds(const fs::path& procfs, const fs::path& node, int& error) {
    std::error_code ec;
    // The links under /proc/<pid>/fd show resolved paths, so the node is resolved too before
    // comparing. The weak form also accepts a path that does not exist.
    fs::path target = fs::weakly_canonical(node, ec);
    if (ec) target = node;
    const std::string wanted = target.string();
    UniqueDir processes = openDirectory(procfs.c_str());
    if (!processes) {
        error = errno;
        return std::nullopt;
    }
    bool held = false;
    char link[PATH_MAX];
    // Streams the listings instead of collecting them: the kernel bounds both (pid_max and
    // each process's descriptor limit), and the first holder ends the search.
    while (!held) {
        dirent* process = ::readdir(processes.get());
        if (!process) break;
        std::string_view pid = process->d_name;
        // Only the all-digit names in procfs are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        fs::path fdFolder = procfs / pid / "fd";
        // Other users' processes cannot be looked into; the open count from the node's
        // events covers those while we watch.
        UniqueDir fds = openDirectory(fdFolder.c_str());
        if (!fds) continue;
        while (dirent* fd = ::readdir(fds.get())) {
            if (fd->d_name[0] == '.') continue;
            // readlinkat adds no terminator, so the comparison uses the returned length. A
            // descriptor closed since it was listed gives -1 and is passed over.
            ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, link, sizeof link - 1);
            if (n > 0 && std::string_view(link, std::size_t(n)) == wanted) {
                held = true;
                break;
            }
        }
    }
    return held;
}

// Combines all substreams of a device: it is running or open if any one of them is. When open is
// given, descriptors are kept there and read again on the next call instead of being reopened.
std::optional<AudioState> readAudioState(const LinuxCaptureDevice& device, int& error,
                                         OpenStatusFiles* open) {
    AudioState state;
    bool anyRead = false;
    // Numbers the status files across all nodes, and so picks the slot in open. The cache must
    // therefore stay with one device whose files keep their order.
    std::size_t index = 0;
    for (auto& node : device.nodes) {
        for (auto& status : node.substreamStatus) {
            int readError = 0;
            std::optional<std::string> text;
            if (open) {
                if (open->size() <= index) open->resize(index + 1);
                OpenStatusFile& file = (*open)[index];
                UniqueFd& fd = file.fd;
                // A file replaced under its name (unlinked, so no longer the one the name
                // leads to) is opened afresh; procfs files never are.
                struct stat info {};
                if (fd && file.mayBeReplaced && ::fstat(fd.get(), &info) == 0 && info.st_nlink == 0)
                    fd.reset();
                if (!fd) {
                    fd = openTextFile(status, &readError);
                    struct statfs where {};
                    // Assume the file may be replaced unless its filesystem is known to be procfs.
                    // The test for a failed open comes first, so fstatfs never gets an invalid
                    // descriptor.
                    file.mayBeReplaced =
                        !fd || ::fstatfs(fd.get(), &where) != 0 || where.f_type != PROC_SUPER_MAGIC;
                }
                if (fd) text = readTextFrom(fd.get(), &readError);
                // A descriptor that failed to read is dropped, so the next call opens the file
                // anew.
                if (!text) fd.reset();
            } else {
                text = readTextFile(status, &readError);
            }
            // Advanced before the failure check, so a file that cannot be read still keeps its
            // slot and later ones do not shift.
            ++index;
            if (!text) {
                // Holds the last failure and may be set even when other files were read and a
                // state is returned. The return value, not error, tells whether the call
                // succeeded.
                error = readError;
                continue;
            }
            anyRead = true;
            auto parsed = parseSubstreamStatus(*text);
            state.running = state.running || parsed.running;
            state.anyOpen = state.anyOpen || parsed.open;
        }
    }
    // With no file read, "not running" would be a guess, so the caller gets no state at all.
    if (!anyRead) return std::nullopt;
    return state;
}

}  // namespace platform::media::linux_detail
