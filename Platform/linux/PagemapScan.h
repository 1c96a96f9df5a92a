#pragma once
// The page scan of Linux 6.7 and later (PAGEMAP_SCAN on /proc/<pid>/pagemap): the kernel walks
// a range's page tables and reports only the pages of the asked-for kinds, instead of one
// 64-bit entry per page copied out. Declared here because the system headers of older releases
// lack it; the kernel checks the size it is given, so this layout is its own ABI. Older kernels
// answer ENOTTY (or EINVAL).

#include <sys/ioctl.h>

#include <cstdint>

namespace platform::proc {

struct PageRegion {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t categories;
};

struct PagemapScan {
    std::uint64_t size;
    std::uint64_t flags;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t walkEnd;  // where the walk stopped, set by the kernel
    std::uint64_t vec;      // PageRegion array
    std::uint64_t vecLength;
    std::uint64_t maxPages;  // 0: no limit
    std::uint64_t categoryInverted;
    std::uint64_t categoryMask;
    std::uint64_t categoryAnyOfMask;
    std::uint64_t returnMask;
};
static_assert(sizeof(PagemapScan) == 96);

inline constexpr unsigned long kPagemapScan = _IOWR('f', 16, PagemapScan);
// Page kinds.
inline constexpr std::uint64_t kPageIsFile = 1 << 2;  // file-backed or shared, as pagemap's bit 61
inline constexpr std::uint64_t kPageIsPresent = 1 << 3;
inline constexpr std::uint64_t kPageIsSwapped = 1 << 4;

}  // namespace platform::proc
