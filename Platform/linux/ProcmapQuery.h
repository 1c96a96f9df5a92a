#pragma once
// The maps ioctl of Linux 6.11 and later (PROCMAP_QUERY on /proc/<pid>/maps): one mapping at or
// after an address, with its device and inode, and no text formatted. Declared here because the
// system headers of older releases lack it; the kernel checks the size it is given, so this
// layout is its own ABI. Older kernels answer ENOTTY (or EINVAL).

#include <sys/ioctl.h>

#include <cstdint>

namespace platform::proc {

struct ProcmapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t flags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t devMajor;
    std::uint32_t devMinor;
    std::uint32_t nameSize;
    std::uint32_t buildIdSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);

inline constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
// Which mappings a query may answer with.
inline constexpr std::uint64_t kQueryExecutable = 0x04;
inline constexpr std::uint64_t kQueryShared = 0x08;
inline constexpr std::uint64_t kQueryCoveringOrNext = 0x10;
inline constexpr std::uint64_t kQueryFileBacked = 0x20;

}  // namespace platform::proc
