#include "SentrelXPC/EnumeratorProfile.h"

namespace sentrel {

EnumeratorProfile originalProfile() {
    EnumeratorProfile profile;
    profile.cameraAssistantPaths = {
        "/System/Library/Frameworks/CoreMediaIO.framework/Versions/A/Resources/VDC.plugin/"
        "Contents/Resources/VDCAssistant",
        "/Library/CoreMediaIO/Plug-Ins/DAL/AppleCamera.plugin/Contents/Resources/"
        "AppleCameraAssistant",
    };
    profile.audioDaemonPaths = {"/usr/sbin/coreaudiod"};
    profile.ignoredProcs = {
        "/sbin/launchd",
        "/usr/libexec/lsd",
        "/usr/sbin/notifyd",
        "/usr/sbin/syslogd",
        "/usr/sbin/cfprefsd",
        "/usr/libexec/avconferenced",
        "/usr/libexec/opendirectoryd",
        "/usr/libexec/UserEventAgent",
        "/System/Library/CoreServices/launchservicesd",
        "/System/Library/Frameworks/OpenGL.framework/Versions/A/Libraries/CVMServer",
        "/System/Library/Frameworks/CoreGraphics.framework/Versions/A/Resources/WindowServer",
        "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/"
        "CarbonCore.framework/Versions/A/Support/coreservicesd",
        "/System/Library/Frameworks/VideoToolbox.framework/Versions/A/XPCServices/"
        "VTDecoderXPCService.xpc/Contents/MacOS/VTDecoderXPCService",
    };
    profile.assistantDaemonPath =
        "/System/Library/PrivateFrameworks/AssistantServices.framework/assistantd";
    profile.faceTimePath = "/Applications/FaceTime.app/Contents/MacOS/FaceTime";
    profile.faceTimeUnsampledMinorVersion = 12;
    return profile;
}

// The Linux counterparts; docs/linux-signals.md says why each entry is there.
EnumeratorProfile linuxProfile() {
    EnumeratorProfile profile;
    // Camera clients reach the camera through the media server, or open the node directly.
    profile.cameraAssistantPaths = {"/usr/bin/pipewire"};
    // Pulse clients talk to the pulse server; native clients to the PipeWire server itself.
    profile.audioDaemonPaths = {"/usr/bin/pipewire-pulse", "/usr/bin/pulseaudio",
                                "/usr/bin/pipewire"};
    // Services that share objects with every client of the daemons.
    profile.ignoredProcs = {
        "/usr/lib/systemd/systemd",  // init, and each user's session manager
        "/usr/lib/systemd/systemd-journald",
        "/usr/lib/systemd/systemd-logind",
        "/usr/bin/dbus-daemon",
        "/usr/bin/dbus-broker",
        "/usr/bin/pipewire",  // the media server and its pulse server run this one executable
        "/usr/bin/pipewire-pulse",
        "/usr/bin/wireplumber",  // media session managers
        "/usr/bin/pipewire-media-session",
        "/usr/lib/xorg/Xorg",
    };
    // No counterpart on Linux: both rules stay off.
    profile.assistantDaemonPath = "";
    profile.faceTimePath = "";
    return profile;
}

}  // namespace sentrel
