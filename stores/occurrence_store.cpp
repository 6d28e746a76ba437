// Occurrence counts in the count file ("~td-cnt.NNN") and the item file ("~td-adr.NNN").
// The number NNN is claimed by creating both files exclusively, so two copies of the program
// in one directory never share a pair and no file or link planted in advance is written
// through. Counts are kept in a table of the run's own; the count file mirrors them when the
// operation ends (writeCounts, just before the profile's flush).
//
// While a copy runs it holds an open-file-description lock (F_OFD_SETLK, write) on each of
// its two files; the kernel drops them when the copy ends, however it ends. A number whose
// files exist but whose locks can all be taken belongs to a copy that is gone: its files are
// removed and the number is used again. A pair counts as in use when either lock is held, so
// the moment the count file is replaced by a new one (it is rewritten by rename) the item
// file still speaks for it. These locks are not flock locks, which the profile engine takes
// on the count file for its merges; on Linux the two kinds never conflict. New files are
// made unnamed (O_TMPFILE), locked, and only then linked under their names, so no other copy
// ever sees one of them unlocked.
#include "stores/occurrence_store.h"

#include "stores/address_key.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "window/lock_guarded.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tandril {
namespace {

constexpr const char* kCountFileName = "~td-cnt.000";
constexpr const char* kItemFileName = "~td-adr.000";
constexpr const char* kEmptyFile = "\r\n\r\n";
constexpr int kHighestNumber = 998;

bool lockFile(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Locks the regular file that path names now (never through a link); -1 when there is no
// such file or its lock is held.
int lockExisting(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat held
    {
    };
    struct stat named
    {
    };
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || !lockFile(fd)
        || ::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev
        || named.st_ino != held.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool exists(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0;
}

// The files of a number that another copy left behind: removed when every one that exists
// is a regular file whose lock could be taken (its owner is gone). False when any is in use,
// is not a regular file, or cannot be examined.
bool reclaimAbandoned(const std::string& countPath, const std::string& itemPath)
{
    int fds[2] = {-1, -1};
    const std::string* paths[2] = {&countPath, &itemPath};
    bool abandoned = true;
    for (int i = 0; i < 2 && abandoned; ++i) {
        if (exists(*paths[i])) {
            fds[i] = lockExisting(*paths[i]);
            abandoned = fds[i] >= 0 || !exists(*paths[i]);
        } else if (errno != ENOENT) {
            abandoned = false;
        }
    }
    if (abandoned) {
        // The interrupted save of a count file leaves its temporary beside it.
        const std::string temp = countPath + ".tmp";
        struct stat st
        {
        };
        if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ::unlink(temp.c_str());
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                ::unlink(paths[i]->c_str());
            }
        }
    }
    for (int& fd : fds) {
        closeFd(fd);
    }
    return abandoned;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// True when a file, a directory or a link (even a dangling one) has the name.
bool nameTaken(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool writeEmpty(int fd)
{
    const std::size_t n = std::strlen(kEmptyFile);
    return ::write(fd, kEmptyFile, n) == static_cast<ssize_t>(n);
}

// Creates path exclusively, locked and holding the empty text; -1 when the name is taken or
// the file cannot be made. Made unnamed and linked under its name once locked where the
// file system can; elsewhere created and then locked.
int createLocked(const std::string& path)
{
    int fd = ::open(directoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (lockFile(fd) && writeEmpty(fd)) {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                return fd;
            }
            if (errno == EEXIST) {
                ::close(fd);
                return -1;
            }
        }
        ::close(fd); // no /proc, say: made the plain way below
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    if (!lockFile(fd) || !writeEmpty(fd)) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

// The counts of the running batch. The scan increments once per item found (millions per
// second), so the counts live in a table of their own instead of the profile index, and the
// count file is written from it whole when the operation's changes are flushed. The keys are
// the count file's section names, compared as the profile compares them (blanks trimmed, ASCII
// case folded); a canonical dotted quad of groups 0..255 is kept as its 32-bit value, which is
// equal exactly when its text is.
class CountTable
{
public:
    // incrementAddress for each text in turn, fetched ahead (addressesAhead).
    void incrementAddresses(const char* const* texts, std::size_t n, long* counts)
    {
        addressesAhead(texts, n, [&](std::size_t i, bool quad, std::uint32_t value) {
            counts[i] = quad ? bump(value) : incrementAddress(texts[i]);
        });
    }

    long incrementAddress(const char* text)
    {
        std::uint32_t value = 0;
        const std::size_t n = std::strlen(text);
        if (parseQuad(text, n, value)) {
            return bump(value); // the usual case: no copy, no normalising
        }
        char key[kAddressKeyCapacity];
        return incrementText(addressKey(text, key));
    }

    // address() for each text in turn, fetched ahead.
    void addresses(const char* const* texts, std::size_t n, long* counts) const
    {
        addressesAhead(texts, n, [&](std::size_t i, bool quad, std::uint32_t value) {
            counts[i] = quad ? number(value) : address(texts[i]);
        });
    }

    long address(const char* text) const
    {
        std::uint32_t value = 0;
        if (parseQuad(text, std::strlen(text), value)) {
            return number(value);
        }
        char key[kAddressKeyCapacity];
        return name(addressKey(text, key));
    }

    // incrementText for each text in turn, fetched ahead (textsAhead).
    void incrementTexts(const char* const* texts, std::size_t n, long* counts)
    {
        textsAhead(texts, n, [&](std::size_t i) { counts[i] = incrementText(texts[i]); });
    }

    // name() for each text in turn, fetched ahead.
    void names(const char* const* texts, std::size_t n, long* counts) const
    {
        textsAhead(texts, n, [&](std::size_t i) { counts[i] = texts[i] ? name(texts[i]) : 0; });
    }

    long incrementText(const char* text)
    {
        const std::string_view key = trimmed(text);
        std::uint32_t value = 0;
        if (parseQuad(key.data(), key.size(), value)) {
            return bump(value);
        }
        const std::uint32_t h = foldedHash(key);
        if (m_textSlots.empty() || (m_texts.size() + 1) * 2 > m_textSlots.size()) {
            growTexts();
        }
        const std::size_t mask = m_textSlots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            TextSlot& slot = m_textSlots[i];
            if (slot.index == 0) {
                slot = {h, static_cast<std::uint32_t>(m_texts.size() + 1)};
                m_texts.push_back({static_cast<std::uint32_t>(m_chars.size()),
                                   static_cast<std::uint32_t>(key.size()), h, 1});
                m_chars.insert(m_chars.end(), key.begin(), key.end());
                m_order.push_back(kTextBit | (m_texts.size() - 1));
                m_dirty = true;
                return 1;
            }
            if (slot.hash == h && sameText(m_texts[slot.index - 1], key)) {
                return raise(m_texts[slot.index - 1].count);
            }
        }
    }

    long name(const char* text) const
    {
        const std::string_view key = trimmed(text);
        std::uint32_t value = 0;
        if (parseQuad(key.data(), key.size(), value)) {
            return number(value);
        }
        if (m_textSlots.empty()) {
            return 0;
        }
        const std::uint32_t h = foldedHash(key);
        const std::size_t mask = m_textSlots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const TextSlot& slot = m_textSlots[i];
            if (slot.index == 0) {
                return 0;
            }
            if (slot.hash == h && sameText(m_texts[slot.index - 1], key)) {
                return m_texts[slot.index - 1].count;
            }
        }
    }

    // Empties the table; its room stays for the next run unless release is asked.
    void clear(bool release)
    {
        if (release) {
            m_numbers = {};
            m_textSlots = {};
            m_texts = {};
            m_chars = {};
            m_order = {};
        } else {
            std::fill(m_numbers.begin(), m_numbers.end(), NumberSlot{});
            std::fill(m_textSlots.begin(), m_textSlots.end(), TextSlot{});
            m_texts.clear();
            m_chars.clear();
            m_order.clear();
        }
        m_numberCount = 0;
        m_dirty = false;
    }

    bool dirty() const { return m_dirty; }
    void markWritten() { m_dirty = false; }

    // The count file's text: the empty file's two line ends, then one section per item in
    // order of first occurrence. A text the profile could not hold as a section name (a line
    // end or a ']' in it) is counted but left out of the file, where it would read back as
    // another section.
    std::string fileText() const
    {
        std::string out = kEmptyFile;
        out.reserve(out.size() + m_order.size() * 32 + m_chars.size());
        char digits[24];
        for (const std::uint64_t item : m_order) {
            long count = 0;
            if (item & kTextBit) {
                const TextEntry& e = m_texts[static_cast<std::size_t>(item & ~kTextBit)];
                const std::string_view text(m_chars.data() + e.offset, e.length);
                if (text.find_first_of("\r\n]") != std::string_view::npos) {
                    continue;
                }
                out += '[';
                out += text;
                count = e.count;
            } else {
                const auto value = static_cast<std::uint32_t>(item);
                out += '[';
                for (int shift = 24; shift >= 0; shift -= 8) {
                    const auto r =
                        std::to_chars(digits, digits + sizeof digits, (value >> shift) & 255u);
                    out.append(digits, r.ptr);
                    if (shift > 0) {
                        out += '.';
                    }
                }
                count = number(value);
            }
            out += "]\r\ncount=";
            const auto r = std::to_chars(digits, digits + sizeof digits, count);
            out.append(digits, r.ptr);
            out += "\r\n";
        }
        return out;
    }

private:
    struct NumberSlot
    {
        std::uint64_t tag = 0; // the value + 1; 0 is an empty slot
        long count = 0;
    };
    struct TextSlot
    {
        std::uint32_t hash = 0;
        std::uint32_t index = 0; // into m_texts + 1; 0 is an empty slot
    };
    struct TextEntry
    {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t hash;
        long count;
    };
    static constexpr std::uint64_t kTextBit = std::uint64_t{1} << 63;
    static constexpr std::size_t kFirstRoom = 4096;
    static constexpr std::size_t kAhead = 16; // texts whose table reads are asked for at once

    static long raise(long& count)
    {
        count = count == LONG_MAX ? count : count + 1;
        return count;
    }

    // Multiplicative hashing: the product's top bits mix every bit of the value.
    std::size_t numberHash(std::uint32_t value) const
    {
        return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> m_numberShift);
    }

    long bump(std::uint32_t value)
    {
        if (m_numbers.empty() || (m_numberCount + 1) * 2 > m_numbers.size()) {
            growNumbers();
        }
        const std::size_t mask = m_numbers.size() - 1;
        const std::uint64_t tag = std::uint64_t{value} + 1;
        for (std::size_t i = numberHash(value);; i = (i + 1) & mask) {
            NumberSlot& slot = m_numbers[i];
            if (slot.tag == tag) {
                return raise(slot.count);
            }
            if (slot.tag == 0) {
                slot = {tag, 1};
                ++m_numberCount;
                m_order.push_back(value);
                m_dirty = true;
                return 1;
            }
        }
    }

    long number(std::uint32_t value) const
    {
        if (m_numbers.empty()) {
            return 0;
        }
        const std::size_t mask = m_numbers.size() - 1;
        const std::uint64_t tag = std::uint64_t{value} + 1;
        for (std::size_t i = numberHash(value);; i = (i + 1) & mask) {
            const NumberSlot& slot = m_numbers[i];
            if (slot.tag == tag) {
                return slot.count;
            }
            if (slot.tag == 0) {
                return 0;
            }
        }
    }

    void growNumbers()
    {
        std::vector<NumberSlot> old(m_numbers.empty() ? kFirstRoom : m_numbers.size() * 2);
        old.swap(m_numbers);
        m_numberShift = 64 - std::countr_zero(m_numbers.size());
        const std::size_t mask = m_numbers.size() - 1;
        for (const NumberSlot& slot : old) {
            if (slot.tag != 0) {
                std::size_t i = numberHash(static_cast<std::uint32_t>(slot.tag - 1));
                while (m_numbers[i].tag != 0) {
                    i = (i + 1) & mask;
                }
                m_numbers[i] = slot;
            }
        }
    }

    void growTexts()
    {
        std::vector<TextSlot> old(m_textSlots.empty() ? kFirstRoom : m_textSlots.size() * 2);
        old.swap(m_textSlots);
        const std::size_t mask = m_textSlots.size() - 1;
        for (const TextSlot& slot : old) {
            if (slot.index != 0) {
                std::size_t i = slot.hash & mask;
                while (m_textSlots[i].index != 0) {
                    i = (i + 1) & mask;
                }
                m_textSlots[i] = slot;
            }
        }
    }

    static unsigned char folded(char c)
    {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
    }

    // A run's table is larger than the caches: f(i, quad, value) is called for each text in
    // turn (quad: it is a dotted quad of that value) once the slots of the quads among the
    // next kAhead have been asked for.
    template <class F>
    void addressesAhead(const char* const* texts, std::size_t n, const F& f) const
    {
        std::uint32_t values[kAhead];
        bool quads[kAhead];
        for (std::size_t from = 0; from < n; from += kAhead) {
            const std::size_t m = std::min(kAhead, n - from);
            for (std::size_t i = 0; i < m; ++i) {
                quads[i] = parseQuad(texts[from + i], std::strlen(texts[from + i]), values[i]);
                if (quads[i] && !m_numbers.empty()) {
                    __builtin_prefetch(&m_numbers[numberHash(values[i])]);
                }
            }
            for (std::size_t i = 0; i < m; ++i) {
                f(from + i, quads[i], values[i]);
            }
        }
    }

    // f(i) for each text in turn, the next kAhead fetched ahead first. A name's count sits
    // three reads away (its slot, its entry, its characters), each likely a cache miss.
    template <class F> void textsAhead(const char* const* texts, std::size_t n, const F& f) const
    {
        std::uint32_t slots[kAhead];
        for (std::size_t from = 0; from < n; from += kAhead) {
            const std::size_t m = std::min(kAhead, n - from);
            prefetchTexts(texts + from, m, slots);
            for (std::size_t i = 0; i < m; ++i) {
                f(from + i);
            }
        }
    }

    // Brings the slot, the entry and the characters of each text's first probe into the
    // cache, one step for all before the next (slots holds the slot numbers meanwhile). Only
    // reads: the counting that follows probes as ever.
    void prefetchTexts(const char* const* texts, std::size_t m, std::uint32_t* slots) const
    {
        if (m_textSlots.empty()) {
            return;
        }
        const std::size_t mask = m_textSlots.size() - 1;
        for (std::size_t i = 0; i < m; ++i) {
            slots[i] =
                texts[i] ? static_cast<std::uint32_t>(foldedHash(trimmed(texts[i])) & mask) : 0;
            __builtin_prefetch(&m_textSlots[slots[i]]);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t index = m_textSlots[slots[i]].index;
            slots[i] = index;
            if (index != 0) {
                __builtin_prefetch(&m_texts[index - 1]);
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            if (slots[i] != 0) {
                __builtin_prefetch(m_chars.data() + m_texts[slots[i] - 1].offset);
            }
        }
    }

    static std::uint32_t foldedHash(std::string_view s)
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const char c : s) {
            h = (h ^ folded(c)) * 0x100000001b3ull;
        }
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    bool sameText(const TextEntry& e, std::string_view key) const
    {
        if (e.length != key.size()) {
            return false;
        }
        const char* stored = m_chars.data() + e.offset;
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (folded(stored[i]) != folded(key[i])) {
                return false;
            }
        }
        return true;
    }

    // As the profile reads a section name: blanks and tabs around it do not count.
    static std::string_view trimmed(const char* text)
    {
        std::string_view s(text);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
            s.remove_prefix(1);
        }
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
            s.remove_suffix(1);
        }
        return s;
    }

    // Four groups, each "0" or 1 to 3 digits without a leading zero and at most 255, taking
    // exactly n characters: the only texts kept as numbers.
    static bool parseQuad(const char* p, std::size_t n, std::uint32_t& out)
    {
        if (n < 7 || n > 15) {
            return false;
        }
        const char* end = p + n;
        std::uint32_t value = 0;
        for (int group = 0; group < 4; ++group) {
            if (p == end || *p < '0' || *p > '9') {
                return false;
            }
            unsigned g = static_cast<unsigned>(*p++ - '0');
            if (g != 0) {
                for (int more = 0; more < 2 && p != end && *p >= '0' && *p <= '9'; ++more) {
                    g = g * 10 + static_cast<unsigned>(*p++ - '0');
                }
            }
            if (g > 255) {
                return false;
            }
            value = (value << 8) | g;
            if (group < 3) {
                if (p == end || *p != '.') {
                    return false;
                }
                ++p;
            }
        }
        if (p != end) {
            return false; // a fourth digit, a leading zero or anything after the last group
        }
        out = value;
        return true;
    }

    std::vector<NumberSlot> m_numbers;
    std::size_t m_numberCount = 0;
    int m_numberShift = 64;
    std::vector<TextSlot> m_textSlots;
    std::vector<TextEntry> m_texts;
    std::vector<char> m_chars;
    std::vector<std::uint64_t> m_order; // first occurrences: a value, or kTextBit | text index
    bool m_dirty = false;
};

} // namespace

// Only the running batch's worker counts, but a flush or a reset may come from another thread.
struct OccurrenceStore::Counts
{
    LockGuarded<CountTable> table;
};

OccurrenceStore::OccurrenceStore() : m_counts(std::make_unique<Counts>()) {}

// The locks go with the store: its files, if still there, are then free to be taken back.
OccurrenceStore::~OccurrenceStore()
{
    closeFd(m_countLock);
    closeFd(m_itemLock);
}

// The count file is replaced by rename: the lock moves to the new file (the item file's lock
// covers the pair meanwhile).
void OccurrenceStore::relockCountFile()
{
    if (m_countLock < 0) {
        return;
    }
    const int fd = ::open(m_countPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && lockFile(fd)) {
        closeFd(m_countLock);
        m_countLock = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
}

bool OccurrenceStore::writeCounts()
{
    auto table = m_counts->table.lock();
    if (!table->dirty() || m_countPath.empty()) {
        return true;
    }
    if (!profileReplaceFile(m_countPath.c_str(), table->fileText())) {
        return false;
    }
    relockCountFile();
    table->markWritten();
    return true;
}

bool OccurrenceStore::createWorkFiles()
{
    if (m_countPath.empty()) {
        m_countPath = makeFullPath(kCountFileName);
        m_itemPath = makeFullPath(kItemFileName);
    }
    for (int n = 0; n <= kHighestNumber; ++n) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", n);
        m_countPath.replace(m_countPath.size() - 3, 3, number);
        m_itemPath.replace(m_itemPath.size() - 3, 3, number);
        if ((nameTaken(m_countPath) || nameTaken(m_itemPath))
            && !reclaimAbandoned(m_countPath, m_itemPath)) {
            continue;
        }
        const int count = createLocked(m_countPath);
        if (count < 0) {
            continue;
        }
        const int items = createLocked(m_itemPath);
        if (items < 0) {
            // Ours and empty: take it away again rather than leave a number blocked.
            ::unlink(m_countPath.c_str());
            ::close(count);
            continue;
        }
        closeFd(m_countLock);
        closeFd(m_itemLock);
        m_countLock = count;
        m_itemLock = items;
        return true;
    }
    return false;
}

void OccurrenceStore::resetCounts()
{
    auto table = m_counts->table.lock();
    table->clear(false);
    if (!m_countPath.empty() && profileReplaceFile(m_countPath.c_str(), kEmptyFile)) {
        relockCountFile();
    }
}

void OccurrenceStore::incrementAddressCounts(const char* const* addresses,
                                             std::size_t n,
                                             long* counts)
{
    m_counts->table.lock()->incrementAddresses(addresses, n, counts);
}

void OccurrenceStore::incrementNameCounts(const char* const* names, std::size_t n, long* counts)
{
    m_counts->table.lock()->incrementTexts(names, n, counts);
}

long OccurrenceStore::incrementAddressCount(const char* address)
{
    if (!address) {
        return 1;
    }
    return m_counts->table.lock()->incrementAddress(address);
}

long OccurrenceStore::addressCount(const char* address) const
{
    if (!address) {
        return 0;
    }
    return m_counts->table.lock()->address(address);
}

long OccurrenceStore::incrementNameCount(const char* name)
{
    if (!name) {
        return 1;
    }
    return m_counts->table.lock()->incrementText(name);
}

void OccurrenceStore::addressCounts(const char* const* addresses, std::size_t n, long* counts) const
{
    m_counts->table.lock()->addresses(addresses, n, counts);
}

void OccurrenceStore::nameCounts(const char* const* names, std::size_t n, long* counts) const
{
    m_counts->table.lock()->names(names, n, counts);
}

long OccurrenceStore::nameCount(const char* name) const
{
    if (!name) {
        return 0;
    }
    return m_counts->table.lock()->name(name);
}

long long fileLength(const char* path)
{
    // Non-blocking, so that a named pipe does not hang the caller.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    struct stat st
    {
    };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? static_cast<long long>(st.st_size) : 0;
}

void OccurrenceStore::deleteWorkFiles()
{
    // Unlinked before their locks go, so no other copy takes them for abandoned meanwhile.
    if (!m_countPath.empty()) {
        profileDeleteFile(m_countPath.c_str());
    }
    if (!m_itemPath.empty()) {
        ::unlink(m_itemPath.c_str());
    }
    closeFd(m_countLock);
    closeFd(m_itemLock);
}

} // namespace tandril
