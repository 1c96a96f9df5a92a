/* A stand-in camera user for the demo: it connects to the media server, as a camera program
 * does, opens the camera node and maps a capture buffer from it, then holds them. Run under
 * another name with a microphone node, it is the demo's recording client.
 *   demo-camera <media server socket or -> <capture node> <seconds> */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: demo-camera <socket or -> <camera node> <seconds>\n");
        return 64;
    }
    if (strcmp(argv[1], "-") != 0) {
        struct sockaddr_un address = {.sun_family = AF_UNIX};
        if (strlen(argv[1]) >= sizeof address.sun_path) return 64;
        strcpy(address.sun_path, argv[1]);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, (struct sockaddr*)&address, sizeof address) != 0) {
            perror("demo-camera: media server");
            return 1;
        }
    }
    int node = open(argv[2], O_RDWR | O_CLOEXEC);
    if (node < 0) {
        perror("demo-camera: capture node");
        return 1;
    }
    /* When the node was opened, on the clock the demo's driver reads, for its timings. */
    struct timespec opened;
    clock_gettime(CLOCK_MONOTONIC, &opened);
    printf("opened %lld.%09ld\n", (long long)opened.tv_sec, opened.tv_nsec);
    fflush(stdout);
    if (mmap(NULL, 4096, PROT_READ, MAP_SHARED, node, 0) == MAP_FAILED) {
        perror("demo-camera: capture buffer");
        return 1;
    }
    sleep((unsigned)atoi(argv[3]));
    return 0;
}
