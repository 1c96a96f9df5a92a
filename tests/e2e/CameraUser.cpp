// A stand-in camera user for the end-to-end tests: it connects to the media server, as a
// camera application reaches the camera through it, then opens the capture node and maps it,
// as a V4L2 client maps its streaming buffers. It prints "ready" once it holds both, and
// stays until it is killed.
//
//   sentrel-e2e-camera-user [--argv0 <name>] <media server socket> <capture node> [--undumpable]
//
// --argv0 runs the program again with that argv[0] (as "exec -a" does); --undumpable makes the
// process non-dumpable, so other programs of the same user cannot read its executable link.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--argv0") == 0) {
        std::vector<char*> again = {argv[2]};
        for (int i = 3; i <= argc; ++i) again.push_back(argv[i]);
        // By its own path, so the kernel's name stays the program's.
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) > 0) ::execv(self, again.data());
        std::fprintf(stderr, "cannot run again as %s: %s\n", argv[2], std::strerror(errno));
        return 71;
    }
    const bool undumpable = argc == 4 && std::strcmp(argv[3], "--undumpable") == 0;
    if (argc != 3 && !undumpable) {
        std::fprintf(stderr,
                     "usage: sentrel-e2e-camera-user [--argv0 <name>] <media server socket> "
                     "<node> [--undumpable]\n");
        return 64;
    }
    if (undumpable && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::fprintf(stderr, "cannot become non-dumpable: %s\n", std::strerror(errno));
        return 71;
    }
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
        std::fprintf(stderr, "cannot reach the media server at %s: %s\n", argv[1],
                     std::strerror(errno));
        return 69;
    }
    // The server accepts on its own loop; give it a moment so the connection is in its table
    // before the camera turns on.
    ::usleep(300 * 1000);
    int node = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (node < 0) node = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (node < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[2], std::strerror(errno));
        return 66;
    }
    void* buffer = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, node, 0);
    if (buffer == MAP_FAILED) {
        std::fprintf(stderr, "cannot map %s: %s\n", argv[2], std::strerror(errno));
        return 71;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
