// The IPv4 lines of a hosts file (hosts(5)), looked up as the system resolver's "files"
// source does: the first line with the address gives the name, the first line naming the
// host (official name or alias, without regard to ASCII case) gives the address.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandril {

class HostsFile
{
public:
    // Reads path (a missing file is an empty table).
    void load(const std::string& path);
    // Reads the file again when it changed; looks at most once per second.
    void refresh(std::chrono::steady_clock::time_point now);

    // The official name for an address (network order), or nullptr.
    const char* nameFor(std::uint32_t address) const;
    // The line naming host: its official name and address. host may end in a dot.
    bool find(std::string_view host, const char** officialName, std::uint32_t* address) const;

private:
    struct Line
    {
        std::uint32_t address;
        std::string officialName;
    };

    std::string m_path;
    std::vector<Line> m_lines;
    std::vector<std::pair<std::uint32_t, std::size_t>> m_byAddress; // sorted, first line wins
    std::vector<std::pair<std::string, std::size_t>> m_byName;      // lower case, sorted
    std::chrono::steady_clock::time_point m_checkedAt{};
    struct timespec m_mtime
    {
    };
    long long m_size = -1;
    unsigned long m_inode = 0;
};

} // namespace tandril
