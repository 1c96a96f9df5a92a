#pragma once
// The record both kernel iterator programs write, one per shareable object a process holds;
// read by the port lister. Plain C, as the programs include it too.

#include <linux/types.h>

enum sentrel_walk_kind {
    SENTREL_WALK_SOCKET = 1,  // a socket descriptor: inode of the socket
    SENTREL_WALK_PIPE,        // a pipe descriptor: inode of the pipe
    SENTREL_WALK_EVENTFD,     // an eventfd descriptor: the eventfd's id in ino
    SENTREL_WALK_FILE,        // a descriptor of a tmpfs, hugetlbfs or dma-buf file
    SENTREL_WALK_MAPPED,      // a shared mapping of such a file
};

struct sentrel_walk_record {
    __u32 tgid;  // the kernel's global process id
    __u32 kind;  // enum sentrel_walk_kind
    __u64 dev;   // the super block's device in the kernel's encoding (major << 20 | minor)
    __u64 ino;
};

// The programs' names, which the lister checks on the links it is handed.
#define SENTREL_WALK_FILES_PROGRAM "sentrel_files"
#define SENTREL_WALK_MAPS_PROGRAM "sentrel_maps"
