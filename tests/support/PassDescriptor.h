#pragma once
// One descriptor passed over a Unix socket (SCM_RIGHTS), for tests and the test tools that
// hand connections on.

#include <sys/socket.h>

#include <cstring>

namespace sentrel::test {

// Sends `size` bytes with `fd` riding along; what sendmsg returns.
inline ssize_t sendWithDescriptor(int via, const void* bytes, std::size_t size, int fd,
                                  int flags = 0) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{const_cast<void*>(bytes), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(via, &msg, flags);
}

// The descriptor that came with the next message (one byte read), or -1.
inline int receiveDescriptor(int via) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(via, &msg, 0) <= 0) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

}  // namespace sentrel::test
