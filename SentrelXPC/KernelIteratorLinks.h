#pragma once
// The port lister's two kernel iterator links, held by the service for its life and handed to
// every lister run that walks the whole process table. The lister makes them in a run of its
// own (`--make-iterators`): the service loads nothing into the kernel, it only keeps and passes
// the two descriptors.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/UniqueFd.h"
#include "SentrelXPC/EnumeratorSystem.h"

namespace sentrel {

struct IteratorLinkPair {
    platform::UniqueFd files;
    platform::UniqueFd mappings;
};

// The lister's one message on socketFd, read without waiting: the two links, or nullopt with
// the reason in why (the lister's own words when it sent them). Whatever else came is closed.
std::optional<IteratorLinkPair> receiveIteratorLinks(int socketFd, std::string& why);

// Runs `<lister> --make-iterators 3`, one end of a socket pair as its descriptor 3, for at most
// limit, and receives the links.
std::optional<IteratorLinkPair> makeIteratorLinks(const std::string& listerPath,
                                                  std::chrono::milliseconds limit,
                                                  std::string& why);

class KernelIteratorLinks {
  public:
    using Log = std::function<void(int level, const std::string& message)>;
    KernelIteratorLinks(std::string listerPath, Log log);
    // The links, made on the first call. nullptr when they could not be made: that is logged
    // once and never tried again, and the lister walks /proc.
    const IteratorLinkPair* get();

  private:
    std::string listerPath_;
    Log log_;
    std::once_flag made_;
    std::optional<IteratorLinkPair> links_;
};

// runTool for the service: runs of the lister that walk the whole process table get the links
// as descriptors 3 and 4 and "--iterators 3,4"; everything else goes to base unchanged.
decltype(EnumeratorSystem::runTool) withIteratorLinks(std::string listerPath,
                                                      decltype(EnumeratorSystem::runTool) base,
                                                      std::shared_ptr<KernelIteratorLinks> links);

}  // namespace sentrel
