#include "tests/support/MediaFixtureTree.h"

#include <unistd.h>

#include <string>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace sentrel::test {

namespace {

void addVideo(const fs::path& root, int n, const fs::path& parent, const std::string& name,
              const char* udevCaps) {
    std::string entry = "video" + std::to_string(n);
    fs::path folder = parent / "video4linux" / entry;
    writeFile(folder / "name", name + "\n");
    writeFile(folder / "index", n == 1 ? "1\n" : "0\n");
    writeFile(folder / "dev", "81:" + std::to_string(n) + "\n");
    fs::create_directory_symlink(parent, folder / "device");
    fs::create_directories(root / "sys/class/video4linux");
    fs::create_directory_symlink(folder, root / "sys/class/video4linux" / entry);
    if (udevCaps)
        writeFile(root / "run/udev/data" / ("c81:" + std::to_string(n)),
                  std::string("E:ID_V4L_CAPABILITIES=") + udevCaps + "\n");
    writeFile(root / "dev" / entry, "");
}

}  // namespace

void MediaFixtureTree::writeAtomically(const fs::path& path, const std::string& text) {
    fs::path next = path;
    next += ".new";
    writeFile(next, text);
    fs::rename(next, path);
}

fs::path MediaFixtureTree::plugCamera(int n, const std::string& name) const {
    std::string entry = "video" + std::to_string(n);
    fs::path usb = root / ("sys/devices/pci0000:00/usb2/2-" + std::to_string(n));
    writeFile(usb / "idVendor", "046d\n");
    writeFile(usb / "manufacturer", "Webcam Maker\n");
    fs::path folder = usb / (std::to_string(n) + ":1.0") / "video4linux" / entry;
    writeFile(folder / "name", name + "\n");
    writeFile(folder / "index", "0\n");
    writeFile(folder / "dev", "81:" + std::to_string(n) + "\n");
    fs::create_directory_symlink(folder.parent_path().parent_path(), folder / "device");
    fs::create_directory_symlink(folder, root / "sys/class/video4linux" / entry);
    writeAtomically(root / "run/udev/data" / ("c81:" + std::to_string(n)),
                    "E:ID_V4L_CAPABILITIES=:capture:\n");
    fs::path node = root / "dev" / entry;
    writeFile(node, "");
    return node;
}

void MediaFixtureTree::unplugCamera(int n) const {
    std::string entry = "video" + std::to_string(n);
    fs::remove(root / "dev" / entry);
    fs::remove(root / "sys/class/video4linux" / entry);
    fs::remove_all(root / ("sys/devices/pci0000:00/usb2/2-" + std::to_string(n)));
    fs::remove(root / "run/udev/data" / ("c81:" + std::to_string(n)));
}

MediaFixtureTree::MediaFixtureTree(const fs::path& treeRoot) : root(treeRoot) {
    fs::path usb = root / "sys/devices/pci0000:00/usb1/1-1";
    writeFile(usb / "idVendor", "05ac\n");
    writeFile(usb / "manufacturer", "Apple Inc.\n");
    addVideo(root, 0, usb / "1-1:1.0", "FaceTime HD Camera", ":capture:");
    addVideo(root, 1, usb / "1-1:1.0", "FaceTime HD Camera", ":");  // metadata node
    addVideo(root, 2, root / "sys/devices/platform/vivid.0", "vivid-000-vid-cap", nullptr);

    fs::path asound = root / "proc/asound";
    writeFile(asound / "cards",
              " 0 [Audio          ]: USB-Audio - Built-in Microphone\n"
              "                      Apple Inc. Built-in Microphone at usb-1-1\n"
              " 1 [HDMI           ]: HDA-Intel - HDA Intel HDMI\n"
              "                      HDA Intel HDMI at 0xf7f10000 irq 33\n"
              " 2 [Headset        ]: USB-Audio - USB Headset\n"
              "                      Headset Maker USB Headset at usb-2-9\n");
    writeFile(asound / "card0/pcm0c/info",
              "card: 0\ndevice: 0\nstream: CAPTURE\nid: imic\nname: Internal Microphone\n");
    writeFile(asound / "card0/pcm0c/sub0/status", "closed\n");
    writeFile(asound / "card0/pcm0p/info", "card: 0\ndevice: 0\nstream: PLAYBACK\nid: out\n");
    writeFile(asound / "card0/pcm0p/sub0/status", "closed\n");
    writeFile(asound / "card1/pcm3p/info", "card: 1\ndevice: 3\nstream: PLAYBACK\nid: HDMI\n");
    writeFile(asound / "card1/pcm3p/sub0/status", "closed\n");
    fs::create_directories(root / "sys/class/sound/card0");
    fs::create_directories(usb / "1-1:1.1");
    fs::create_directory_symlink(usb / "1-1:1.1", root / "sys/class/sound/card0/device");
    writeFile(root / "dev/snd/pcmC0D0c", "");
    writeFile(asound / "card2/pcm0c/info",
              "card: 2\ndevice: 0\nstream: CAPTURE\nid: USB Audio\nname: USB Audio\n");
    writeFile(asound / "card2/pcm0c/sub0/status", "closed\n");
    writeFile(root / "dev/snd/pcmC2D0c", "");

    settings.sysfs = root / "sys";
    settings.procfs = "/proc";
    settings.asound = asound;
    settings.dev = root / "dev";
    settings.udevData = root / "run/udev/data";
    cameraNode = root / "dev/video0";
    micNode = root / "dev/snd/pcmC0D0c";
    micStatus = asound / "card0/pcm0c/sub0/status";
    otherCameraNode = root / "dev/video2";
    headsetNode = root / "dev/snd/pcmC2D0c";
    headsetStatus = asound / "card2/pcm0c/sub0/status";
}

}  // namespace sentrel::test
