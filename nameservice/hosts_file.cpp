// Hosts-file table for the c-ares backend. Parsed once into sorted tables so that a lookup
// costs a binary search and allocates nothing; re-read when the file's identity, size or
// modification time changes (checked at most once per second, kRefreshInterval).
#include "nameservice/hosts_file.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <sys/stat.h>

namespace tandril {
namespace {

// Turns a hosts file's IPv4 lines into one vector of lines and two sorted indexes, by address and
// by folded name, whose entries hold positions in that vector. load rebuilds all three; refresh
// compares the file's stat values with the stored ones and calls load on a difference. The lookups
// depend on the order load's sorts leave behind, and they hand out pointers into the line vector,
// which the next load invalidates.
constexpr auto kRefreshInterval = std::chrono::seconds(1);

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// find must search by the same order that load sorts by, so both use this function. Two names are
// equal when neither is less than the other.
bool lessFolded(std::string_view a, std::string_view b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return fold(x) < fold(y); });
}

} // namespace

void HostsFile::load(const std::string& path)
{
    m_path = path;
    m_lines.clear();
    m_byAddress.clear();
    m_byName.clear();
    struct stat st
    {
    };
    // Taken before the file is opened, so that a change made during the reading can still show as
    // a difference at the next check.
    if (stat(path.c_str(), &st) == 0) {
        m_mtime = st.st_mtim;
        m_size = st.st_size;
        m_inode = st.st_ino;
    } else {
        // No real file has this size, so refresh loads the file as soon as it appears.
        m_size = -1;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::vector<std::string> fields;
        std::size_t pos = 0;
        while (pos < line.size()) {
            pos = line.find_first_not_of(" \t\r", pos);
            if (pos == std::string::npos) {
                break;
            }
            std::size_t end = line.find_first_of(" \t\r", pos);
            if (end == std::string::npos) {
                end = line.size();
            }
            fields.push_back(line.substr(pos, end - pos));
            pos = end;
        }
        in_addr addr{};
        // Blank lines, IPv6 lines and an address without a name end here.
        if (fields.size() < 2 || inet_pton(AF_INET, fields[0].c_str(), &addr) != 1) {
            continue;
        }
        const std::size_t index = m_lines.size();
        m_lines.push_back({addr.s_addr, fields[1]});
        m_byAddress.emplace_back(addr.s_addr, index);
        // Starts at the official name, so a line with an address and three names adds one entry to
        // m_byAddress and three to m_byName. Only these keys lose a final dot; m_lines keeps the
        // name as written.
        for (std::size_t i = 1; i < fields.size(); ++i) {
            std::string name = fields[i];
            if (name.size() > 1 && name.back() == '.') {
                name.pop_back();
            }
            m_byName.emplace_back(std::move(name), index);
        }
    }
    // Stable sorts keep file order among equal keys, so the first line wins.
    std::stable_sort(m_byAddress.begin(), m_byAddress.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(m_byName.begin(), m_byName.end(),
                     [](const auto& a, const auto& b) { return lessFolded(a.first, b.first); });
}

void HostsFile::refresh(std::chrono::steady_clock::time_point now)
{
    if (now - m_checkedAt < kRefreshInterval) {
        return;
    }
    m_checkedAt = now;
    struct stat st
    {
    };
    const bool exists = stat(m_path.c_str(), &st) == 0;
    // Missing before and still missing, so there is nothing to read. A file that has just vanished
    // goes on to load, which empties the tables.
    if (!exists && m_size < 0) {
        return;
    }
    if (exists && st.st_size == m_size && st.st_ino == m_inode
        && st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec) {
        return;
    }
    load(m_path);
}

const char* HostsFile::nameFor(std::uint32_t address) const
{
    auto it = std::lower_bound(m_byAddress.begin(), m_byAddress.end(), address,
                               [](const auto& entry, std::uint32_t a) { return entry.first < a; });
    if (it == m_byAddress.end() || it->first != address) {
        return nullptr;
    }
    return m_lines[it->second].officialName.c_str();
}

bool HostsFile::find(std::string_view host, const char** officialName, std::uint32_t* address) const
{
    if (host.size() > 1 && host.back() == '.') {
        host.remove_suffix(1);
    }
    auto it = std::lower_bound(
        m_byName.begin(), m_byName.end(), host,
        [](const auto& entry, std::string_view h) { return lessFolded(entry.first, h); });
    // lower_bound stops at the first key not less than host; when host is less than that key, no
    // key equals it.
    if (it == m_byName.end() || lessFolded(host, it->first)) {
        return false;
    }
    // Equal keys are in file order; the earliest line among them wins.
    std::size_t best = it->second;
    for (; it != m_byName.end() && !lessFolded(host, it->first); ++it) {
        best = std::min(best, it->second);
    }
    *officialName = m_lines[best].officialName.c_str();
    *address = m_lines[best].address;
    return true;
}

} // namespace tandril
