#pragma once
// Walking every process through the two kernel iterator links the lister makes for itself
// (IteratorMaking.h): the kernel runs a small program over each process's files and mappings
// and hands back fixed-size records, with none of the per-process /proc work.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SentrelXPC/tools/iterators/WalkRecord.h"

namespace sentrel::signals {

// The descriptors of the two links, borrowed.
struct IteratorLinks {
    int files = -1;
    int mappings = -1;
};

using WalkRecord = sentrel_walk_record;

// nullopt when fd is a link of a task-file (files) or task-vma (mappings) iterator running the
// lister's own program of that kind; otherwise what it is instead.
std::optional<std::string> notOurIteratorLink(int fd, bool files);

// The records carry the kernel's global process ids, which only match /proc's in the initial
// pid namespace: nullopt there, otherwise why not.
std::optional<std::string> notInInitialPidNamespace();

// Runs the iterator behind the link once to its end, appending its records to out. False, with
// the reason in error, when it cannot be created or read, or gives more than maxRecords.
bool readIterator(int linkFd, std::vector<WalkRecord>& out, std::size_t maxRecords,
                  std::string& error);

// A super block's device as the kernel keeps it (major << 20 | minor), as stat() gives it.
std::uint64_t userDevice(std::uint64_t kernelDevice);

}  // namespace sentrel::signals
