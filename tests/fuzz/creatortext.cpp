// Registry creator texts, one per input line, through the walk as the service runs it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Registry.h"
#include "SentrelXPC/UserClients.h"

namespace {

// A registry whose root has one child per line of the input. The root is handle 1 and line i,
// counted from 0, is handle i + 2, so creatorText() finds its text at child - 2. live_ goes up for
// each handle given out and down for each release.
class LinesRegistry : public platform::Registry {
  public:
    explicit LinesRegistry(std::string_view text) {
        std::size_t start = 0;
        // The bound includes text.size(), so empty input still gives one child without the
        // property, and "a\n" gives two children: "a" and one without it.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view line = text.substr(start, end - start);
            // An empty line stands for a child without the property.
            if (line.empty())
                lines_.push_back(std::nullopt);
            else
                lines_.emplace_back(std::string(line));
            start = end + 1;
        }
    }
    platform::RegistryHandle rootDomain() override { return ++live_, 1; }
    std::optional<std::vector<platform::RegistryHandle>> children(
        platform::RegistryHandle) override {
        std::vector<platform::RegistryHandle> handles;
        for (std::size_t i = 0; i < lines_.size(); ++i) handles.push_back(i + 2);
        live_ += lines_.size();
        return handles;
    }
    std::optional<std::string> creatorText(platform::RegistryHandle child) override {
        return lines_.at(child - 2);
    }
    void release(platform::RegistryHandle) override { --live_; }
    long live() const { return live_; }

  private:
    std::vector<std::optional<std::string>> lines_;
    long live_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    LinesRegistry registry(text);
    const sentrel::CountTable table = sentrel::enumDomainUserClients(registry);
    // Zero means the walk gave back as many handles as it took; above zero it kept some, below
    // zero it released too many.
    if (registry.live() != 0) __builtin_trap();
    for (const auto& [pid, count] : table)
        if (pid == 0 || count == 0) __builtin_trap();
    (void)sentrel::parseCreatorText(text);
    return 0;
}
