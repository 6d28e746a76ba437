// Profile files: the classic section/key/value calls over one in-memory index per file.
//
// Each file is read once (in pieces cut at line ends) into an index shared by every thread
// (one mutex per file):
//   - sections and keys are records of variable size in one node space, each holding its
//     text; a section and the keys written or read with it sit side by side, so a lookup in
//     a large file costs one table slot and the lines of one record,
//   - one open-addressing table maps a section name (ASCII case folded) to its record; the
//     keys of a section form a short list, and a section with more than kListedKeys keys
//     also gets its keys into a second table, so every call is O(1) amortised,
//   - key names are interned per file ("name", "time", "count" are stored once),
//   - every key read from or written to the file knows where its value lies there and how
//     many bytes its line has for it.
// Writes change the index at once and are remembered as a dirty list. They reach the disk
// when an operation ends (profileFlushAll) or on a direct flush, at a cost that follows the
// change:
//   - a changed value that fits its line's room: patched in place (files of kPatchFrom
//     bytes and more; see patch() for why this is crash safe);
//   - new sections: appended at the end of the file;
//   - anything else (a longer value, a key added to a section on disk): the file is
//     rewritten line by line into "<file>.tmp" (comments, unknown keys and other lines
//     kept), synced, and renamed over the file.
// Another process's changes are merged under an advisory flock: the file's device, inode,
// size and modification time are compared with those of the last sync. A file that only
// grew is read from the old end on; a file replaced or changed in place since (a reset,
// another copy's rewrite or patch) is read anew and only this process's unsynced writes are
// put back on top of it, so a reset is never undone. The last synced file stays open, so its
// inode number cannot be reused by a later file and mistaken for it.
#include "stores/profile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tandril {
namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
// Sections with more keys than this also index their keys in a hash table.
constexpr std::uint32_t kListedKeys = 8;
constexpr std::size_t kArenaChunk = 64 * 1024;
constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr std::size_t kTailFingerprint = 64;
// Values are cut to this on write; nothing in the program comes near it.
constexpr std::size_t kMaxValue = (1 << 24) - 1;
// Files at least this large have changed values patched in place rather than rewritten.
constexpr std::size_t kPatchFrom = 64 * 1024;

// Values longer than 16 characters (host names, long texts) are written with blanks up to a
// multiple of 16, so that a later change of a few characters still fits in place. Shorter
// ones (times, counts, addresses, flags) keep their own length.
inline std::size_t paddedLength(std::size_t n) { return n > 16 ? (n + 15) & ~std::size_t{15} : n; }

struct LowerTable
{
    unsigned char map[256];
    constexpr LowerTable() : map()
    {
        for (int c = 0; c < 256; ++c) {
            map[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
    }
};
constexpr LowerTable kLower;

inline std::uint32_t foldedHash(const char* s, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= kLower.map[static_cast<unsigned char>(s[i])];
        h *= 0x100000001b3ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
}

inline std::uint32_t pairHash(std::uint32_t a, std::uint32_t b)
{
    std::uint64_t h = (static_cast<std::uint64_t>(a) << 32 | b) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 31;
    return static_cast<std::uint32_t>(h);
}

inline bool foldedEqual(const char* a, std::size_t an, const char* b, std::size_t bn)
{
    if (an != bn) {
        return false;
    }
    for (std::size_t i = 0; i < an; ++i) {
        if (kLower.map[static_cast<unsigned char>(a[i])]
            != kLower.map[static_cast<unsigned char>(b[i])]) {
            return false;
        }
    }
    return true;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Large blocks (the bulk of a big file's index) are 2 MiB aligned and asked to be backed by
// huge pages: random lookups over a million entries are then not bound by TLB misses.
constexpr std::size_t kHugePage = 2u << 20;

struct BlockDeleter
{
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<char[], BlockDeleter>;

// File contents read in are plain memory: asking for huge pages there costs more in
// compaction than their single pass gains.
Block allocBlock(std::size_t bytes, bool huge = true)
{
    if (huge && bytes >= kHugePage) {
        bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, bytes);
        if (!p) {
            throw std::bad_alloc();
        }
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
        return Block(static_cast<char*>(p));
    }
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return Block(static_cast<char*>(p));
}

// Bump allocation of text; chunks never move, so pointers into them stay valid. Chunks
// grow from 64 KiB to 2 MiB as the file grows.
class Arena
{
public:
    char* alloc(std::size_t n)
    {
        if (n > kArenaChunk / 4) {
            m_blocks.push_back(allocBlock(n));
            return m_blocks.back().get();
        }
        if (n > m_left) {
            const std::size_t size = m_blocks.size() < 32 ? kArenaChunk : kHugePage;
            m_blocks.push_back(allocBlock(size));
            m_cur = m_blocks.back().get();
            m_left = size;
        }
        char* p = m_cur;
        m_cur += n;
        m_left -= n;
        return p;
    }
    const char* copy(std::string_view s)
    {
        char* p = alloc(s.size() ? s.size() : 1);
        std::memcpy(p, s.data(), s.size());
        return p;
    }
    void adopt(Block block) { m_blocks.push_back(std::move(block)); }
    void clear()
    {
        m_blocks.clear();
        m_blocks.shrink_to_fit();
        m_cur = nullptr;
        m_left = 0;
    }

private:
    std::vector<Block> m_blocks;
    char* m_cur = nullptr;
    std::size_t m_left = 0;
};

// Open addressing with linear probing: each slot holds a 32-bit hash and a record index.
class SlotTable
{
public:
    template <class Match> std::uint32_t find(std::uint32_t hash, Match&& match) const
    {
        if (m_capacity == 0) {
            return kNone;
        }
        for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            const Slot& s = slots()[i];
            if (s.index == kNone) {
                return kNone;
            }
            if (s.hash == hash && match(s.index)) {
                return s.index;
            }
        }
    }
    void insert(std::uint32_t hash, std::uint32_t index)
    {
        if ((m_count + 1) * 10 > m_capacity * 7) {
            grow();
        }
        place(hash, index);
        ++m_count;
    }
    void clear()
    {
        m_block.reset();
        m_capacity = 0;
        m_count = 0;
        m_mask = 0;
    }

private:
    struct Slot
    {
        std::uint32_t hash;
        std::uint32_t index;
    };
    Slot* slots() const { return reinterpret_cast<Slot*>(m_block.get()); }
    void place(std::uint32_t hash, std::uint32_t index)
    {
        std::size_t i = hash & m_mask;
        while (slots()[i].index != kNone) {
            i = (i + 1) & m_mask;
        }
        slots()[i] = Slot{hash, index};
    }
    void grow()
    {
        Block old = std::move(m_block);
        const std::size_t oldCapacity = m_capacity;
        m_capacity = oldCapacity ? oldCapacity * 2 : 16;
        m_mask = m_capacity - 1;
        m_block = allocBlock(m_capacity * sizeof(Slot));
        std::fill_n(slots(), m_capacity, Slot{0, kNone});
        const Slot* from = reinterpret_cast<const Slot*>(old.get());
        for (std::size_t i = 0; i < oldCapacity; ++i) {
            if (from[i].index != kNone) {
                place(from[i].hash, from[i].index);
            }
        }
    }
    Block m_block;
    std::size_t m_capacity = 0;
    std::size_t m_count = 0;
    std::size_t m_mask = 0;
};

enum : std::uint32_t {
    kOnDisk = 1u,  // the section or key is in the file as last synced
    kDirty = 2u,   // written since the last sync
    kEmitted = 4u, // already written by the rewrite in progress
    kIndexed = 8u, // (section) its keys are in the key table too
};

// Texts up to this long live in their record; a longer one is an arena copy that the
// record points at.
constexpr std::size_t kInlineMax = 1024;

inline std::size_t roomFor(std::size_t n)
{
    return n > kInlineMax ? sizeof(const char*)
                          : std::max<std::size_t>(8, (n + 7) & ~std::size_t{7});
}

// Sections and keys are records of variable size in one node space, each followed by its
// text: a section read from the file or written by a store sits together with its keys and
// their values, so a lookup in a large file touches one slot and then two or three adjacent
// cache lines (one miss each, where separate arrays and texts cost four).
struct Section
{
    std::uint32_t nameLength;
    std::uint32_t firstKey;
    std::uint32_t keyCount;
    std::uint32_t flags;
    // the name's room follows

    const char* nameText() const
    {
        const char* room = reinterpret_cast<const char*>(this + 1);
        if (nameLength <= kInlineMax) {
            return room;
        }
        const char* p;
        std::memcpy(&p, room, sizeof p);
        return p;
    }
};

struct Key
{
    std::uint32_t valueLength : 24; // writes are cut to kMaxValue
    std::uint32_t flags : 8;
    std::uint32_t nameId;
    std::uint32_t next;
    std::uint32_t section;
    std::uint64_t diskAt;   // where the value starts in the file (kOnDisk)
    std::uint32_t diskRoom; // bytes from there to the line's end: what a patch may fill
    std::uint32_t room;     // text bytes after the record
    // the value's room follows: the text itself, or a pointer when it does not fit

    char* roomText() { return reinterpret_cast<char*>(this + 1); }
    const char* valueText() const
    {
        const char* r = reinterpret_cast<const char*>(this + 1);
        if (valueLength <= room) {
            return r;
        }
        const char* p;
        std::memcpy(&p, r, sizeof p);
        return p;
    }
};
static_assert(sizeof(Section) == 16 && sizeof(Key) == 32);

// The node space: records addressed by their offset in 8-byte units, in chunks that never
// move. The first 4 MiB come in 64 KiB chunks (small files stay small), the rest in chunks of
// one huge page each. A record never straddles two chunks.
class NodeSpace
{
public:
    static constexpr std::size_t kSmallBytes = 64 * 1024;
    static constexpr std::size_t kSmallChunks = 64;
    static constexpr std::size_t kSmallTotal = kSmallBytes * kSmallChunks;

    void* at(std::uint32_t index) const
    {
        const std::uint64_t off = static_cast<std::uint64_t>(index) * 8;
        if (off < kSmallTotal) {
            return m_chunks[off / kSmallBytes].get() + off % kSmallBytes;
        }
        const std::uint64_t big = off - kSmallTotal;
        return m_chunks[kSmallChunks + big / kHugePage].get() + big % kHugePage;
    }
    std::uint32_t alloc(std::size_t bytes)
    {
        bytes = (bytes + 7) & ~std::size_t{7};
        if (m_cursor + bytes > m_end) {
            // The rest of this chunk stays unused; the next one starts at its boundary.
            const std::uint64_t next = m_end;
            const std::size_t size = next < kSmallTotal ? kSmallBytes : kHugePage;
            if (next / 8 + size / 8 > 0xfffffff0ull) {
                throw std::bad_alloc();
            }
            m_chunks.push_back(allocBlock(size, size >= kHugePage));
            m_cursor = next;
            m_end = next + size;
        }
        const std::uint32_t index = static_cast<std::uint32_t>(m_cursor / 8);
        m_cursor += bytes;
        return index;
    }
    void clear()
    {
        m_chunks.clear();
        m_chunks.shrink_to_fit();
        m_cursor = 0;
        m_end = 0;
    }

private:
    std::vector<Block> m_chunks;
    std::uint64_t m_cursor = 0;
    std::uint64_t m_end = 0;
};

template <class T> struct NodeView
{
    const NodeSpace* nodes;
    T& operator[](std::uint32_t i) const { return *static_cast<T*>(nodes->at(i)); }
};

struct KeyName
{
    const char* text;
    std::uint32_t length;
};

struct Signature
{
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
};

Signature signatureOf(const struct stat& st)
{
    Signature s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

bool sameFile(const Signature& a, const struct stat& st)
{
    return a.exists && a.dev == st.st_dev && a.ino == st.st_ino;
}

bool unchanged(const Signature& a, const struct stat& st)
{
    return sameFile(a, st) && a.size == st.st_size && a.mtime.tv_sec == st.st_mtim.tv_sec
           && a.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Opens the path and takes the advisory lock on the inode that the path names once the
// lock is held (another copy may rename a new file into place while this one waits).
Fd openLocked(const std::string& path, bool exclusive, int* error)
{
    const int flags = (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC;
    for (int attempt = 0; attempt < 64; ++attempt) {
        Fd fd(::open(path.c_str(), flags, 0666));
        if (!fd.valid()) {
            *error = errno;
            return Fd();
        }
        int rc;
        do {
            rc = ::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            *error = errno;
            return Fd();
        }
        struct stat a
        {
        };
        struct stat b
        {
        };
        if (::fstat(fd.get(), &a) != 0) {
            *error = errno;
            return Fd();
        }
        if (::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            return fd;
        }
    }
    *error = EAGAIN;
    return Fd();
}

bool readAt(int fd, char* out, std::size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

bool writeAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Buffered output of a rewrite; remembers the last bytes written (the next sync's
// fingerprint).
class Writer
{
public:
    explicit Writer(int fd) : m_fd(fd) { m_buffer.reserve(kWriteBuffer); }
    void put(const char* p, std::size_t n)
    {
        if (n == 0) {
            return;
        }
        m_total += n;
        m_last = p[n - 1];
        if (m_buffer.size() + n > kWriteBuffer) {
            flush();
        }
        if (n >= kWriteBuffer) {
            keepTail(p, n);
            m_ok = m_ok && writeAll(m_fd, p, n);
            return;
        }
        m_buffer.append(p, n);
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    bool flush()
    {
        if (!m_buffer.empty()) {
            keepTail(m_buffer.data(), m_buffer.size());
            m_ok = m_ok && writeAll(m_fd, m_buffer.data(), m_buffer.size());
            m_buffer.clear();
        }
        return m_ok;
    }
    std::size_t total() const { return m_total; }
    char last() const { return m_last; }
    // The last bytes written; complete after flush().
    const std::string& tail() const { return m_tail; }

private:
    void keepTail(const char* p, std::size_t n)
    {
        if (n >= kTailFingerprint) {
            m_tail.assign(p + n - kTailFingerprint, kTailFingerprint);
        } else {
            m_tail.append(p, n);
            if (m_tail.size() > kTailFingerprint) {
                m_tail.erase(0, m_tail.size() - kTailFingerprint);
            }
        }
    }
    int m_fd;
    std::string m_buffer;
    std::string m_tail;
    std::size_t m_total = 0;
    char m_last = '\n';
    bool m_ok = true;
};

// One line of a profile file as the parser sees it.
struct Line
{
    enum Kind { Other, Header, KeyLine } kind = Other;
    std::string_view name;  // section name, or key
    std::string_view value; // key lines
    std::size_t start = 0;  // offset of the line
    std::size_t end = 0;    // offset after the line's last content byte (before its end)
    std::size_t next = 0;   // offset of the next line
    std::size_t equals = 0; // offset of '=' (key lines)
};

// Splits at LF, CR LF or a lone CR; a CR never becomes part of a value.
bool nextLine(const char* data, std::size_t n, std::size_t at, Line& line)
{
    if (at >= n) {
        return false;
    }
    std::size_t e = at;
    while (e < n && data[e] != '\n' && data[e] != '\r') {
        ++e;
    }
    line.start = at;
    line.end = e;
    std::size_t nx = e;
    if (nx < n && data[nx] == '\r') {
        ++nx;
    }
    if (nx < n && data[nx] == '\n' && (nx == e || data[nx - 1] == '\r')) {
        ++nx;
    }
    line.next = nx;
    line.kind = Line::Other;
    std::string_view text = trimmed(std::string_view(data + at, e - at));
    if (text.empty() || text.front() == ';') {
        return true;
    }
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        line.kind = Line::Header;
        line.name =
            trimmed(text.substr(1, close == std::string_view::npos ? text.npos : close - 1));
        return true;
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return true;
    }
    line.kind = Line::KeyLine;
    line.name = trimmed(text.substr(0, eq));
    line.value = trimmed(text.substr(eq + 1));
    if (line.value.size() > kMaxValue) {
        line.value = line.value.substr(0, kMaxValue);
    }
    line.equals = static_cast<std::size_t>(text.data() + eq - data);
    return true;
}

std::size_t copyOut(const char* text, std::size_t length, char* buffer, std::size_t size)
{
    if (size == 0 || buffer == nullptr) {
        return 0;
    }
    const std::size_t n = std::min(length, size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return n;
}

struct SavedWrite
{
    std::string section;
    std::string key;
    std::string value;
};

std::atomic<bool> gFailNextRename{false};
// Generations are unique across files, so a verdict kept for one file never matches another.
std::atomic<std::uint64_t> gGenerations{0};

class ProfileFile
{
public:
    explicit ProfileFile(std::string path) : m_path(std::move(path)), m_temp(m_path + ".tmp")
    {
        bumpGeneration();
    }

    std::mutex mutex;
    // Changes whenever a value already in the index may have changed: the index rebuilt
    // (a load, another process's file, a reset, a deletion) or a stored value replaced.
    // Adding sections and keys leaves it, as no value that was read changes then.
    std::atomic<std::uint64_t> generation{0};

    // --- calls (mutex held) ---

    bool lookup(const char* section, const char* key, const char*& value, std::size_t& length)
    {
        ensureLoaded();
        const std::uint32_t k = existingKey(trimmed(section), trimmed(key));
        if (k == kNone) {
            return false;
        }
        value = m_keys[k].valueText();
        length = m_keys[k].valueLength;
        return true;
    }

    // Several keys of one section: one section lookup, its records read together.
    void readKeys(const char* section, ProfileKeyRead* reads, std::size_t n)
    {
        ensureLoaded();
        const std::string_view name = trimmed(section);
        const std::uint32_t s = findSection(name.data(), name.size());
        for (std::size_t i = 0; i < n; ++i) {
            ProfileKeyRead& r = reads[i];
            const char* def = r.def ? r.def : "";
            std::uint32_t k = kNone;
            if (s != kNone && r.key) {
                const std::uint32_t id = cachedKeyName(r.key);
                k = id == kNone ? kNone : findKey(s, id);
            }
            r.count = k != kNone
                          ? copyOut(m_keys[k].valueText(), m_keys[k].valueLength, r.buffer, r.size)
                          : copyOut(def, std::strlen(def), r.buffer, r.size);
        }
    }

    bool write(const char* section, const char* key, std::string_view value)
    {
        ensureLoaded();
        std::string_view sec = trimmed(section);
        std::string_view k = trimmed(key);
        value = trimmed(value);
        if (!acceptable(sec, k, value) || !writable()) {
            return false;
        }
        set(sec, k, value);
        return true;
    }

    void beginOperation()
    {
        m_writeState = WriteState::Unknown;
        if (m_state == State::Unloaded) {
            return;
        }
        struct stat st
        {
        };
        if (::stat(m_path.c_str(), &st) == 0) {
            if (m_state == State::Present && unchanged(m_sig, st)) {
                return;
            }
        } else if (errno == ENOENT) {
            if (m_state == State::Absent) {
                return;
            }
            // Deleted by someone else: start from an empty file, keeping unsynced writes.
            reloadEmpty();
            m_state = State::Absent;
            m_sig = Signature{};
            m_held.reset();
            return;
        }
        refresh();
    }

    bool flush()
    {
        if (m_dirty.empty()) {
            return true;
        }
        int error = 0;
        Fd fd = openLocked(m_path, true, &error);
        if (!fd.valid()) {
            return false;
        }
        if (!syncFrom(fd.get())) {
            return false;
        }
        compactDirty();
        if (m_dirty.empty()) {
            return true;
        }
        // A changed value that fits the room its line has is patched in place; new sections
        // are appended; only a change that does neither (a longer value, a new key in a
        // section the file has) rewrites the file. Small files are always rewritten whole:
        // that costs nothing there and leaves them without padding.
        const bool patchable = m_sig.size >= static_cast<off_t>(kPatchFrom);
        bool rewriteNeeded = false;
        bool patches = false;
        for (std::uint32_t k : m_dirty) {
            const Key& key = m_keys[k];
            if (key.flags & kOnDisk) {
                if (!patchable || key.valueLength > key.diskRoom) {
                    rewriteNeeded = true;
                    break;
                }
                patches = true;
            } else if (m_sections[key.section].flags & kOnDisk) {
                rewriteNeeded = true;
                break;
            }
        }
        if (rewriteNeeded) {
            return rewrite(fd.get());
        }
        if (patches && !patch(fd.get())) {
            // The file is not what the index says after all: read it anew (the writes stay
            // pending on top of it) and write them the safe way.
            m_sig.exists = false;
            if (!syncFrom(fd.get())) {
                return false;
            }
            compactDirty();
            return m_dirty.empty() || rewrite(fd.get());
        }
        return m_dirty.empty() || append(fd.get());
    }

    bool replace(const std::string& text)
    {
        int error = 0;
        Fd lock = openLocked(m_path, true, &error);
        if (!lock.valid()) {
            return false;
        }
        struct stat old
        {
        };
        ::fstat(lock.get(), &old);
        Fd out = createTemp(old.st_mode);
        if (!out.valid()) {
            return false;
        }
        Writer w(out.get());
        w.put(text);
        if (!commitTemp(out, w)) {
            return false;
        }
        clearIndex();
        m_dirty.clear();
        parse(text.data(), text.size(), 0);
        m_state = State::Present;
        return true;
    }

    bool remove()
    {
        const bool ok = ::unlink(m_path.c_str()) == 0 || errno == ENOENT;
        clearIndex();
        m_dirty.clear();
        m_state = State::Absent;
        m_sig = Signature{};
        m_held.reset();
        m_writeState = WriteState::Unknown;
        return ok;
    }

    void resetForTests()
    {
        clearIndex();
        m_dirty.clear();
        m_state = State::Unloaded;
        m_sig = Signature{};
        m_held.reset();
        m_writeState = WriteState::Unknown;
    }

    long increment(const char* section, const char* key)
    {
        ensureLoaded();
        long n = 0;
        const std::uint32_t k = existingKey(trimmed(section), trimmed(key));
        if (k != kNone) {
            n = readCount(m_keys[k].valueText(), std::min<std::size_t>(m_keys[k].valueLength, 19));
        }
        n = n == LONG_MAX ? n : n + 1;
        char text[24];
        const auto r = std::to_chars(text, text + sizeof text, n);
        const std::string_view v(text, static_cast<std::size_t>(r.ptr - text));
        if (k != kNone) {
            if (writable()) {
                setValue(k, v);
            }
        } else {
            write(section, key, v);
        }
        return n;
    }

    // "%ld" as sscanf reads it: blanks, a sign, digits; 0 when there is no number.
    static long readCount(const char* p, std::size_t n)
    {
        std::size_t i = 0;
        while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) {
            ++i;
        }
        bool negative = false;
        if (i < n && (p[i] == '-' || p[i] == '+')) {
            negative = p[i] == '-';
            ++i;
        }
        long long v = 0;
        for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
            v = v * 10 + (p[i] - '0');
            if (v > static_cast<long long>(LONG_MAX)) {
                return negative ? LONG_MIN : LONG_MAX;
            }
        }
        return static_cast<long>(negative ? -v : v);
    }

private:
    enum class State { Unloaded, Absent, Present, Unreadable };

    // The ids of the few key names that multi-key reads ask for again and again ("name",
    // "time"), kept by their text as passed: no hashing on the hot path.
    struct KeyNameCache
    {
        char text[16];
        std::uint32_t length = 0xffffffffu;
        std::uint32_t id = kNone;
    };
    static constexpr std::size_t kKeyNameCache = 4;

    std::uint32_t cachedKeyName(const char* key)
    {
        const std::size_t n = std::strlen(key);
        if (n <= sizeof(KeyNameCache::text)) {
            for (const KeyNameCache& c : m_keyNameCache) {
                if (c.length == n && std::memcmp(c.text, key, n) == 0) {
                    return c.id;
                }
            }
        }
        const std::string_view name = trimmed(std::string_view(key, n));
        const std::uint32_t id = findKeyName(name.data(), name.size(), false);
        if (id != kNone && n <= sizeof(KeyNameCache::text)) {
            KeyNameCache& c = m_keyNameCache[m_keyNameCacheNext++ % kKeyNameCache];
            std::memcpy(c.text, key, n);
            c.length = static_cast<std::uint32_t>(n);
            c.id = id;
        }
        return id;
    }

    void bumpGeneration() { generation.store(++gGenerations, std::memory_order_release); }
    enum class WriteState { Unknown, Allowed, Refused };

    // --- index ---

    std::uint32_t existingKey(std::string_view section, std::string_view key)
    {
        const std::uint32_t s = findSection(section.data(), section.size());
        if (s == kNone) {
            return kNone;
        }
        const std::uint32_t id = findKeyName(key.data(), key.size(), false);
        return id == kNone ? kNone : findKey(s, id);
    }

    std::uint32_t findSection(const char* name, std::size_t n) const
    {
        const std::uint32_t h = foldedHash(name, n);
        return m_sectionTable.find(h, [&](std::uint32_t i) {
            const Section& s = m_sections[i];
            return foldedEqual(s.nameText(), s.nameLength, name, n);
        });
    }

    std::uint32_t findKeyName(const char* name, std::size_t n, bool create)
    {
        const std::uint32_t h = foldedHash(name, n);
        std::uint32_t id = m_keyNameTable.find(h, [&](std::uint32_t i) {
            return foldedEqual(m_keyNames[i].text, m_keyNames[i].length, name, n);
        });
        if (id == kNone && create) {
            id = static_cast<std::uint32_t>(m_keyNames.size());
            m_keyNames.push_back(
                KeyName{m_arena.copy(std::string_view(name, n)), static_cast<std::uint32_t>(n)});
            m_keyNameTable.insert(h, id);
        }
        return id;
    }

    std::uint32_t findKey(std::uint32_t s, std::uint32_t nameId) const
    {
        const Section& sec = m_sections[s];
        if (sec.flags & kIndexed) {
            return m_keyTable.find(pairHash(s, nameId), [&](std::uint32_t k) {
                return m_keys[k].section == s && m_keys[k].nameId == nameId;
            });
        }
        for (std::uint32_t k = sec.firstKey; k != kNone; k = m_keys[k].next) {
            if (m_keys[k].nameId == nameId) {
                return k;
            }
        }
        return kNone;
    }

    // Puts a text into a record's room (which roomFor(text.size()) made large enough).
    void fillRoom(char* room, std::string_view text)
    {
        if (text.size() <= kInlineMax) {
            std::memcpy(room, text.data(), text.size());
        } else {
            const char* p = m_arena.copy(text);
            std::memcpy(room, &p, sizeof p);
        }
    }

    std::uint32_t addSection(std::string_view name, std::uint32_t flags)
    {
        const std::uint32_t i = m_nodes.alloc(sizeof(Section) + roomFor(name.size()));
        Section& sec = m_sections[i];
        sec.nameLength = static_cast<std::uint32_t>(name.size());
        sec.firstKey = kNone;
        sec.keyCount = 0;
        sec.flags = flags;
        fillRoom(reinterpret_cast<char*>(&sec + 1), name);
        m_sectionList.push_back(i);
        m_sectionTable.insert(foldedHash(name.data(), name.size()), i);
        return i;
    }

    std::uint32_t addKey(std::uint32_t s,
                         std::uint32_t nameId,
                         std::string_view value,
                         std::uint32_t flags,
                         std::uint64_t diskAt = 0,
                         std::uint32_t diskRoom = 0)
    {
        const std::size_t room = roomFor(value.size());
        const std::uint32_t k = m_nodes.alloc(sizeof(Key) + room);
        Key& key = m_keys[k];
        key.valueLength = static_cast<std::uint32_t>(value.size());
        key.flags = flags;
        key.nameId = nameId;
        key.section = s;
        key.diskAt = diskAt;
        key.diskRoom = diskRoom;
        key.room = value.size() <= kInlineMax ? static_cast<std::uint32_t>(room) : 0;
        fillRoom(key.roomText(), value);
        Section& sec = m_sections[s];
        key.next = sec.firstKey;
        sec.firstKey = k;
        ++sec.keyCount;
        if (sec.flags & kIndexed) {
            m_keyTable.insert(pairHash(s, nameId), k);
        } else if (sec.keyCount > kListedKeys) {
            sec.flags |= kIndexed;
            for (std::uint32_t i = sec.firstKey; i != kNone; i = m_keys[i].next) {
                m_keyTable.insert(pairHash(s, m_keys[i].nameId), i);
            }
        }
        return k;
    }

    void markDirty(std::uint32_t k)
    {
        if (!(m_keys[k].flags & kDirty)) {
            m_keys[k].flags |= kDirty;
            m_dirty.push_back(k);
        }
    }

    void setValue(std::uint32_t k, std::string_view v)
    {
        Key& key = m_keys[k];
        if (key.valueLength == v.size() && std::memcmp(key.valueText(), v.data(), v.size()) == 0) {
            return;
        }
        if (v.size() <= key.room) {
            std::memcpy(key.roomText(), v.data(), v.size());
        } else if (v.size() <= key.valueLength) {
            // An arena copy of our own: overwrite it in place.
            std::memcpy(const_cast<char*>(key.valueText()), v.data(), v.size());
        } else {
            const char* p = m_arena.copy(v);
            std::memcpy(key.roomText(), &p, sizeof p);
        }
        key.valueLength = static_cast<std::uint32_t>(v.size());
        markDirty(k);
        bumpGeneration();
    }

    void set(std::string_view sec, std::string_view key, std::string_view value)
    {
        std::uint32_t s = findSection(sec.data(), sec.size());
        if (s == kNone) {
            s = addSection(sec, 0);
        }
        const std::uint32_t id = findKeyName(key.data(), key.size(), true);
        std::uint32_t k = findKey(s, id);
        if (k == kNone) {
            k = addKey(s, id, value, 0);
            markDirty(k);
            return;
        }
        setValue(k, value);
    }

    static bool acceptable(std::string_view sec, std::string_view key, std::string_view value)
    {
        // Nothing may end a line early or read back as another section or key.
        auto hasLineEnd = [](std::string_view s) {
            return s.find_first_of("\r\n") != std::string_view::npos;
        };
        if (hasLineEnd(sec) || hasLineEnd(key) || hasLineEnd(value)
            || sec.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos
            || value.size() > kMaxValue) {
            return false;
        }
        return key.empty() || (key.front() != '[' && key.front() != ';');
    }

    // A write needs a file that can be written: tried once per operation.
    bool writable()
    {
        if (m_writeState == WriteState::Unknown) {
            const int flags = O_WRONLY | O_CLOEXEC | (m_state == State::Absent ? O_CREAT : 0);
            Fd fd(m_state == State::Unreadable ? -1 : ::open(m_path.c_str(), flags, 0666));
            m_writeState = fd.valid() ? WriteState::Allowed : WriteState::Refused;
        }
        return m_writeState == WriteState::Allowed;
    }

    void clearIndex()
    {
        m_arena.clear();
        m_nodes.clear();
        m_sectionList.clear();
        m_sectionList.shrink_to_fit();
        m_sectionTable.clear();
        m_keyTable.clear();
        m_keyNameTable.clear();
        m_keyNames.clear();
        m_keyNames.shrink_to_fit();
        for (KeyNameCache& c : m_keyNameCache) {
            c = KeyNameCache{};
        }
        m_parseSection = kNone;
        m_parseIgnoring = false;
        bumpGeneration();
    }

    // Adds what the bytes say, as a continuation of what was parsed before; base is the
    // bytes' offset in the file. onDisk keys win over later occurrences; a key written here
    // but not yet synced keeps its value. Every text is copied: the bytes may go afterwards.
    void parse(const char* data, std::size_t n, std::uint64_t base)
    {
        Line line;
        for (std::size_t at = 0; nextLine(data, n, at, line); at = line.next) {
            if (line.kind == Line::Header) {
                std::uint32_t s = findSection(line.name.data(), line.name.size());
                if (s == kNone) {
                    s = addSection(line.name, kOnDisk);
                    m_parseIgnoring = false;
                } else if (m_sections[s].flags & kOnDisk) {
                    m_parseIgnoring = true; // a later block of a section: never read
                } else {
                    m_sections[s].flags |= kOnDisk;
                    m_parseIgnoring = false;
                }
                m_parseSection = s;
            } else if (line.kind == Line::KeyLine && m_parseSection != kNone && !m_parseIgnoring) {
                const std::uint32_t id = findKeyName(line.name.data(), line.name.size(), true);
                const std::uint32_t k = findKey(m_parseSection, id);
                const std::size_t valueAt = valueOffset(line, data);
                const std::uint64_t diskAt = base + valueAt;
                const auto diskRoom = static_cast<std::uint32_t>(
                    std::min<std::size_t>(line.end - valueAt, 0xffffffffu));
                if (k == kNone) {
                    addKey(m_parseSection, id, line.value, kOnDisk, diskAt, diskRoom);
                } else if (!(m_keys[k].flags & kOnDisk)) {
                    Key& key = m_keys[k];
                    key.flags |= kOnDisk;
                    key.diskAt = diskAt;
                    key.diskRoom = diskRoom;
                    if (key.valueLength == line.value.size()
                        && std::memcmp(key.valueText(), line.value.data(), line.value.size())
                               == 0) {
                        key.flags &= ~kDirty; // the file already says it
                    }
                }
            }
        }
    }

    // Where a key line's value starts (after the blanks that follow '=').
    static std::size_t valueOffset(const Line& line, const char* data)
    {
        return line.value.empty() ? line.equals + 1
                                  : static_cast<std::size_t>(line.value.data() - data);
    }

    void ensureLoaded()
    {
        if (m_state == State::Unloaded) {
            refresh();
        }
    }

    // Reads the file anew (shared lock) and merges it; the state follows what was found.
    void refresh()
    {
        int error = 0;
        Fd fd = openLocked(m_path, false, &error);
        if (!fd.valid()) {
            const bool wasPresent = m_state == State::Present;
            if (wasPresent || m_state == State::Unloaded) {
                reloadEmpty();
            }
            m_state = error == ENOENT ? State::Absent : State::Unreadable;
            m_sig = Signature{};
            m_held.reset();
            return;
        }
        if (!syncFrom(fd.get())) {
            reloadEmpty();
            m_state = State::Unreadable;
            m_sig = Signature{};
            m_held.reset();
        }
    }

    // Brings the index up to the locked file: nothing when it is unchanged, the new tail
    // when it only grew, everything (plus unsynced writes) when it was replaced.
    bool syncFrom(int fd)
    {
        struct stat st
        {
        };
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        if (m_state == State::Present && unchanged(m_sig, st)) {
            return true;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (m_state == State::Present && sameFile(m_sig, st) && st.st_size > m_sig.size
            && tailMatches(fd)) {
            if (!parseFile(fd, static_cast<std::uint64_t>(m_sig.size), size)) {
                m_sig.exists = false; // part of it is in: the next sync reads it all
                return false;
            }
        } else {
            std::vector<SavedWrite> saved = saveDirty();
            clearIndex();
            m_dirty.clear();
            m_tail.clear();
            const bool ok = parseFile(fd, 0, size);
            reapply(saved);
            if (!ok) {
                m_sig.exists = false;
                return false;
            }
        }
        m_sig = signatureOf(st);
        m_state = State::Present;
        holdFile(st);
        return true;
    }

    // Keeps the synced file open by a descriptor of its own (a dup would share the advisory
    // lock and hold it for ever).
    void holdFile(const struct stat& st)
    {
        Fd fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat now
        {
        };
        if (fd.valid() && ::fstat(fd.get(), &now) == 0 && now.st_dev == st.st_dev
            && now.st_ino == st.st_ino) {
            m_held = std::move(fd);
        } else {
            m_held.reset();
        }
    }

    bool tailMatches(int fd) const
    {
        const std::size_t n = std::min<std::size_t>(m_tail.size(), m_sig.size);
        char buf[kTailFingerprint];
        return readAt(fd, buf, n, m_sig.size - static_cast<off_t>(n))
               && std::memcmp(buf, m_tail.data() + m_tail.size() - n, n) == 0;
    }

    void rememberTail(const char* p, std::size_t n)
    {
        if (n >= kTailFingerprint) {
            m_tail.assign(p + n - kTailFingerprint, kTailFingerprint);
        } else {
            m_tail.append(p, n);
            if (m_tail.size() > kTailFingerprint) {
                m_tail.erase(0, m_tail.size() - kTailFingerprint);
            }
        }
    }

    // Reads [from, to) of the file in pieces cut at line ends, parsing each, so that a large
    // file is never held whole beside its index.
    bool parseFile(int fd, std::uint64_t from, std::uint64_t to)
    {
        constexpr std::size_t kPiece = 4u << 20;
        std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kPiece));
        Block buffer = allocBlock(capacity, false);
        for (std::uint64_t at = from; at < to;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(capacity, to - at));
            char* b = buffer.get();
            if (!readAt(fd, b, want, static_cast<off_t>(at))) {
                return false;
            }
            std::size_t use = want;
            if (at + want < to) {
                // After the last LF, or a CR that is not the first half of a CR LF.
                while (use > 0 && b[use - 1] != '\n' && !(b[use - 1] == '\r' && use < want)) {
                    --use;
                }
                if (use == 0) { // one line longer than the piece: read it whole
                    capacity *= 2;
                    buffer = allocBlock(capacity, false);
                    continue;
                }
            }
            parse(b, use, at);
            rememberTail(b, use);
            at += use;
        }
        return true;
    }

    std::vector<SavedWrite> saveDirty() const
    {
        std::vector<SavedWrite> saved;
        saved.reserve(m_dirty.size());
        for (std::uint32_t k : m_dirty) {
            const Key& key = m_keys[k];
            if (!(key.flags & kDirty)) {
                continue;
            }
            const Section& s = m_sections[key.section];
            const KeyName& kn = m_keyNames[key.nameId];
            saved.push_back(SavedWrite{std::string(s.nameText(), s.nameLength),
                                       std::string(kn.text, kn.length),
                                       std::string(key.valueText(), key.valueLength)});
        }
        return saved;
    }

    void reapply(const std::vector<SavedWrite>& saved)
    {
        for (const SavedWrite& w : saved) {
            set(w.section, w.key, w.value);
        }
    }

    // The index becomes empty plus the writes not yet synced.
    void reloadEmpty()
    {
        const std::vector<SavedWrite> saved = saveDirty();
        clearIndex();
        m_dirty.clear();
        reapply(saved);
    }

    void compactDirty()
    {
        std::erase_if(m_dirty, [&](std::uint32_t k) { return !(m_keys[k].flags & kDirty); });
    }

    void markSynced()
    {
        for (std::uint32_t k : m_dirty) {
            Key& key = m_keys[k];
            key.flags = (key.flags & ~(kDirty | kEmitted)) | kOnDisk;
            Section& s = m_sections[key.section];
            s.flags = (s.flags & ~kEmitted) | kOnDisk;
        }
        m_dirty.clear();
    }

    // Dirty keys in section order (sections are numbered in order of creation), each
    // section's keys in the order they were written.
    std::vector<std::uint32_t> dirtyBySection() const
    {
        // Sorted by (section, position in m_dirty) pairs, so the sort itself never reaches
        // into the records; writes of a batch usually come in section order already.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        pairs.reserve(m_dirty.size());
        for (std::size_t i = 0; i < m_dirty.size(); ++i) {
            pairs.emplace_back(m_keys[m_dirty[i]].section, static_cast<std::uint32_t>(i));
        }
        if (!std::is_sorted(pairs.begin(), pairs.end())) {
            std::sort(pairs.begin(), pairs.end());
        }
        std::vector<std::uint32_t> order;
        order.reserve(pairs.size());
        for (const auto& [section, i] : pairs) {
            order.push_back(m_dirty[i]);
        }
        return order;
    }

    // A key line as this program writes it; returns where in out the value starts and sets
    // room to the bytes it takes there (the value and its padding).
    std::size_t putKey(std::string& out, const Key& key, std::uint32_t* room = nullptr) const
    {
        const KeyName& kn = m_keyNames[key.nameId];
        out.append(kn.text, kn.length);
        out += '=';
        const std::size_t at = out.size();
        const std::size_t padded = paddedLength(key.valueLength);
        out.append(key.valueText(), key.valueLength);
        out.append(padded - key.valueLength, ' ');
        out += "\r\n";
        if (room) {
            *room = static_cast<std::uint32_t>(padded);
        }
        return at;
    }

    void putSection(std::string& out, std::uint32_t s) const
    {
        const Section& sec = m_sections[s];
        out += '[';
        out.append(sec.nameText(), sec.nameLength);
        out += "]\r\n";
    }

    // Changed values of keys the file has, each written over its old value where the new
    // text fits (padded with blanks, which reads trim). The caller holds the exclusive lock
    // and has checked that the file is the one indexed (device, inode, size, modification
    // time), so every offset is right.
    //
    // Why this is crash safe without a temporary file: a patch writes value bytes of one
    // line only, never a line end, a section header or a key name, so whichever of its bytes
    // reach the disk, every line still parses as the same key and the file is never left
    // unparsable. A patch is one pwrite of a few bytes, whole or not at all if the process
    // dies; at a power cut a patch within one page reaches the disk with its page or not at
    // all, and the few that cross a page boundary may leave that one value mixed of old and
    // new text, an entry as wrong as a lost one. Another copy notices a patch by the
    // changed modification time and reads the file anew; one that lands in the same
    // timestamp tick goes unseen until its next reload, which costs at most a stale value
    // there, never an entry or a reset.
    bool patch(int fd)
    {
        std::vector<std::uint32_t> order;
        for (std::uint32_t k : m_dirty) {
            if (m_keys[k].flags & kOnDisk) {
                order.push_back(k);
            }
        }
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return m_keys[a].diskAt < m_keys[b].diskAt;
        });
        std::string text;
        const std::uint64_t size = static_cast<std::uint64_t>(m_sig.size);
        const std::uint64_t tailStart = size - std::min<std::uint64_t>(m_tail.size(), size);
        // Every spot must still be a value's room: after '=' or a blank, up to a line end.
        // A file changed in place behind a signature that looks the same (an edit within one
        // timestamp tick, same size) then fails here, and nothing is written.
        for (std::uint32_t k : order) {
            const Key& key = m_keys[k];
            const std::uint64_t end = key.diskAt + key.diskRoom;
            if (key.diskAt == 0 || end > size) {
                return false;
            }
            text.resize(key.diskRoom + 2);
            const std::size_t n = end < size ? text.size() : text.size() - 1;
            if (!readAt(fd, text.data(), n, static_cast<off_t>(key.diskAt - 1))) {
                return false;
            }
            const char before = text[0];
            const bool lineEnd = n < text.size() || text[n - 1] == '\r' || text[n - 1] == '\n';
            if ((before != '=' && !isBlank(before)) || !lineEnd
                || std::memchr(text.data() + 1, '\r', key.diskRoom)
                || std::memchr(text.data() + 1, '\n', key.diskRoom)) {
                return false;
            }
        }
        for (std::uint32_t k : order) {
            const Key& key = m_keys[k];
            text.assign(key.valueText(), key.valueLength);
            text.append(key.diskRoom - key.valueLength, ' ');
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done,
                                           static_cast<off_t>(key.diskAt + done));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    m_sig.exists = false; // some patches may be in: read the file anew
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            // The remembered tail must stay what the file ends with.
            for (std::size_t i = 0; i < text.size(); ++i) {
                const std::uint64_t at = key.diskAt + i;
                if (at >= tailStart) {
                    m_tail[at - tailStart] = text[i];
                }
            }
        }
        struct stat st
        {
        };
        if (::fdatasync(fd) != 0 || ::fstat(fd, &st) != 0) {
            m_sig.exists = false;
            return false;
        }
        m_sig = signatureOf(st);
        for (std::uint32_t k : order) {
            m_keys[k].flags &= ~kDirty;
        }
        compactDirty();
        return true;
    }

    // Only new sections: they go after the end of the file.
    bool append(int fd)
    {
        std::string text;
        if (m_sig.size > 0 && !m_tail.empty() && m_tail.back() != '\n' && m_tail.back() != '\r') {
            text += "\r\n";
        }
        // Written in pieces of about kWriteBuffer, so a large batch never holds its whole
        // text in memory.
        off_t at = m_sig.size;
        std::string written; // the last bytes put out, for the next sync's fingerprint
        auto put = [&]() {
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return false;
                }
                done += static_cast<std::size_t>(n);
                at += n;
            }
            written.append(text.size() > kTailFingerprint
                               ? text.substr(text.size() - kTailFingerprint)
                               : text);
            if (written.size() > kTailFingerprint) {
                written.erase(0, written.size() - kTailFingerprint);
            }
            text.clear();
            return true;
        };
        bool ok = true;
        std::uint32_t last = kNone;
        for (std::uint32_t k : dirtyBySection()) {
            Key& key = m_keys[k];
            if (key.section != last) {
                if (text.size() >= kWriteBuffer && !(ok = put())) {
                    break;
                }
                last = key.section;
                putSection(text, last);
            }
            // Used once the key counts as on disk, that is once this append succeeded.
            key.diskAt = static_cast<std::uint64_t>(at) + putKey(text, key, &key.diskRoom);
        }
        ok = ok && put();
        struct stat st
        {
        };
        if (!ok || ::fdatasync(fd) != 0 || ::fstat(fd, &st) != 0) {
            // A partial append would leave a torn line: cut it off again.
            if (::ftruncate(fd, m_sig.size) != 0) {
                m_sig.exists = false; // forces a full reload at the next sync
            }
            return false;
        }
        m_sig = signatureOf(st);
        rememberTail(written.data(), written.size());
        m_parseSection = last;
        m_parseIgnoring = false;
        markSynced();
        return true;
    }

    Fd createTemp(mode_t mode)
    {
        ::unlink(m_temp.c_str()); // a leftover of an interrupted save: never read
        const mode_t perms = mode & 07777 ? mode & 0777 : 0666;
        Fd fd(::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
        if (fd.valid() && (mode & 07777)) {
            (void)::fchmod(fd.get(), perms);
        }
        return fd;
    }

    // Syncs the finished temporary file and renames it over the target.
    bool commitTemp(Fd& out, Writer& w)
    {
        if (!w.flush() || ::fsync(out.get()) != 0) {
            ::unlink(m_temp.c_str());
            return false;
        }
        if (gFailNextRename.exchange(false)) {
            return false; // as if the process died here: the temporary file stays behind
        }
        if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
            ::unlink(m_temp.c_str());
            return false;
        }
        struct stat st
        {
        };
        if (::fstat(out.get(), &st) == 0) {
            m_sig = signatureOf(st);
        } else {
            m_sig = Signature{};
        }
        m_tail = w.tail();
        m_held = std::move(out);
        return true;
    }

    // A key of a section already on disk changed: the file is written anew, line by line,
    // with every other line kept as it was.
    bool rewrite(int fd)
    {
        struct stat st
        {
        };
        if (::fstat(fd, &st) != 0) {
            return false;
        }
        const std::size_t n = static_cast<std::size_t>(st.st_size);
        Block data = allocBlock(n, false);
        if (!readAt(fd, data.get(), n, 0)) {
            return false;
        }
        Fd out = createTemp(st.st_mode);
        if (!out.valid()) {
            return false;
        }
        const std::vector<std::uint32_t> order = dirtyBySection();
        // Where each section's dirty keys start in order.
        std::unordered_map<std::uint32_t, std::size_t> firstOf;
        for (std::size_t i = order.size(); i-- > 0;) {
            firstOf[m_keys[order[i]].section] = i;
        }
        // Only the sections with changes are looked up; every other line is copied as it
        // is, without touching the index.
        SlotTable changed;
        for (const auto& [section, first] : firstOf) {
            const Section& sec = m_sections[section];
            changed.insert(foldedHash(sec.nameText(), sec.nameLength), section);
        }
        Writer w(out.get());
        std::string text;
        const char* d = data.get();
        std::uint32_t block = kNone; // the section whose first block is being copied
        std::size_t pending = n;     // lines after the block's last key, not yet copied
        std::string_view lastHeader;
        bool headerLast = false; // the file's last section is one it already had
        // Unchanged bytes are written in runs: d[0, copied) is done.
        std::size_t copied = 0;
        // Where the keys it writes now start, kept aside until the rename succeeded; every
        // other key moves by the shift of the run it was copied in.
        std::vector<std::pair<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>>> spots;
        std::vector<std::pair<std::uint64_t, std::int64_t>> shifts; // (old start, new - old)
        auto copyTo = [&](std::size_t at) {
            if (copied < at) {
                const auto shift =
                    static_cast<std::int64_t>(w.total()) - static_cast<std::int64_t>(copied);
                if (shifts.empty() || shifts.back().second != shift) {
                    shifts.emplace_back(copied, shift);
                }
                w.put(d + copied, at - copied);
                copied = at;
            }
        };
        // Keys put into text, which goes out at the writer's current end.
        std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::uint32_t>>> inText;
        auto putText = [&]() {
            for (const auto& [k, spot] : inText) {
                spots.push_back({
                    k, {w.total() + spot.first, spot.second}
                });
            }
            inText.clear();
            w.put(text);
        };
        auto closeBlock = [&](std::size_t at) {
            if (block != kNone) {
                auto it = firstOf.find(block);
                text.clear();
                for (std::size_t i = it == firstOf.end() ? order.size() : it->second;
                     i < order.size() && m_keys[order[i]].section == block; ++i) {
                    Key& key = m_keys[order[i]];
                    if (!(key.flags & kEmitted)) {
                        key.flags |= kEmitted;
                        std::uint32_t room = 0;
                        const std::size_t at = putKey(text, key, &room);
                        inText.push_back({
                            order[i], {at, room}
                        });
                    }
                }
                if (!text.empty()) {
                    // New keys go after the block's last key line, before its blank lines.
                    copyTo(pending < at ? pending : at);
                    if (w.total() > 0 && w.last() != '\n' && w.last() != '\r') {
                        w.put("\r\n", 2);
                    }
                    putText();
                }
            }
            pending = n;
            block = kNone;
        };
        Line line;
        for (std::size_t at = 0; at < n;) {
            if (block == kNone) {
                // Outside a changed block only a section header matters: skip other lines
                // without taking them apart.
                std::size_t i = at;
                while (i < n && isBlank(d[i])) {
                    ++i;
                }
                if (i < n && d[i] != '[') {
                    while (i < n && d[i] != '\n' && d[i] != '\r') {
                        ++i;
                    }
                    at = i < n && d[i] == '\r' ? i + 1 : i;
                    at = at < n && d[at] == '\n' ? at + 1 : at;
                    continue;
                }
            }
            if (!nextLine(d, n, at, line)) {
                break;
            }
            at = line.next;
            if (line.kind == Line::Header) {
                closeBlock(line.start);
                const std::string_view name = line.name;
                const std::uint32_t s =
                    changed.find(foldedHash(name.data(), name.size()), [&](std::uint32_t i) {
                        const Section& sec = m_sections[i];
                        return foldedEqual(sec.nameText(), sec.nameLength, name.data(),
                                           name.size());
                    });
                lastHeader = name;
                headerLast = true;
                if (s != kNone && !(m_sections[s].flags & kEmitted)) {
                    m_sections[s].flags |= kEmitted;
                    block = s;
                }
                continue;
            }
            if (block == kNone) {
                continue;
            }
            if (line.kind != Line::KeyLine) {
                if (pending == n) {
                    pending = line.start;
                }
                continue;
            }
            pending = n;
            const std::uint32_t id = findKeyName(line.name.data(), line.name.size(), false);
            const std::uint32_t k = id == kNone ? kNone : findKey(block, id);
            if (k != kNone && (m_keys[k].flags & kDirty) && !(m_keys[k].flags & kEmitted)) {
                Key& key = m_keys[k];
                key.flags |= kEmitted;
                // Keep the line's own key spelling and blanks; only the value changes.
                const std::size_t valueAt = line.value.empty()
                                                ? line.equals + 1
                                                : static_cast<std::size_t>(line.value.data() - d);
                copyTo(valueAt);
                const std::size_t padded = paddedLength(key.valueLength);
                spots.push_back({
                    k, {w.total(), static_cast<std::uint32_t>(padded)}
                });
                w.put(key.valueText(), key.valueLength);
                for (std::size_t i = key.valueLength; i < padded; ++i) {
                    w.put(" ", 1);
                }
                copied = line.end;
            }
        }
        closeBlock(n);
        copyTo(n);
        // Sections that the file does not have yet.
        text.clear();
        std::uint32_t last = kNone;
        for (std::uint32_t k : order) {
            Key& key = m_keys[k];
            if (key.flags & kEmitted) {
                continue;
            }
            key.flags |= kEmitted;
            if (key.section != last) {
                last = key.section;
                putSection(text, last);
                headerLast = false;
            }
            std::uint32_t room = 0;
            const std::size_t at = putKey(text, key, &room);
            inText.push_back({
                k, {at, room}
            });
        }
        if (!text.empty() && w.total() > 0 && w.last() != '\n' && w.last() != '\r') {
            w.put("\r\n", 2);
        }
        putText();
        if (!commitTemp(out, w)) {
            for (std::uint32_t k : m_dirty) {
                m_keys[k].flags &= ~kEmitted;
                m_sections[m_keys[k].section].flags &= ~kEmitted;
            }
            clearSectionMarks();
            return false;
        }
        clearSectionMarks();
        moveSpots(shifts, spots);
        m_parseSection = headerLast ? findSection(lastHeader.data(), lastHeader.size()) : last;
        m_parseIgnoring = false;
        markSynced();
        return true;
    }

    // After a rewrite: the keys it wrote take their new places, every other key that the
    // file has moves by the shift of the run it was copied in.
    void moveSpots(
        const std::vector<std::pair<std::uint64_t, std::int64_t>>& shifts,
        const std::vector<std::pair<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>>>& spots)
    {
        for (std::uint32_t s : m_sectionList) {
            for (std::uint32_t k = m_sections[s].firstKey; k != kNone; k = m_keys[k].next) {
                Key& key = m_keys[k];
                if (!(key.flags & kOnDisk) || (key.flags & kEmitted)) {
                    continue;
                }
                auto it = std::upper_bound(
                    shifts.begin(), shifts.end(), key.diskAt,
                    [](std::uint64_t at, const auto& shift) { return at < shift.first; });
                if (it != shifts.begin()) {
                    key.diskAt = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.diskAt)
                                                            + std::prev(it)->second);
                }
            }
        }
        for (const auto& [k, spot] : spots) {
            m_keys[k].diskAt = spot.first;
            m_keys[k].diskRoom = spot.second;
        }
    }

    void clearSectionMarks()
    {
        for (std::uint32_t k : m_dirty) {
            m_sections[m_keys[k].section].flags &= ~kEmitted;
        }
    }

    std::string m_path;
    std::string m_temp;
    State m_state = State::Unloaded;
    WriteState m_writeState = WriteState::Unknown;
    Signature m_sig;
    std::string m_tail; // the last bytes of the file as last synced
    Fd m_held;          // the file as last synced, kept open so its inode stays its own

    Arena m_arena;
    NodeSpace m_nodes;
    NodeView<Section> m_sections{&m_nodes};
    NodeView<Key> m_keys{&m_nodes};
    std::vector<std::uint32_t> m_sectionList; // every section, in order of creation
    SlotTable m_sectionTable;
    SlotTable m_keyTable;
    SlotTable m_keyNameTable;
    std::vector<KeyName> m_keyNames;
    KeyNameCache m_keyNameCache[kKeyNameCache];
    std::size_t m_keyNameCacheNext = 0;
    std::vector<std::uint32_t> m_dirty;
    std::uint32_t m_parseSection = kNone;
    bool m_parseIgnoring = false;
};

// Every file ever named stays registered (its index may be emptied), so a pointer to it
// stays valid for the life of the process.
struct Registry
{
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<ProfileFile>> files;
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

struct RecentFile
{
    std::string path;
    ProfileFile* file = nullptr;
};
thread_local RecentFile tRecent[2];

ProfileFile* fileFor(const char* path)
{
    const std::size_t n = std::strlen(path);
    for (RecentFile& r : tRecent) {
        if (r.file && r.path.size() == n && std::memcmp(r.path.data(), path, n) == 0) {
            return r.file;
        }
    }
    ProfileFile* f;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        auto& slot = reg.files[std::string(path, n)];
        if (!slot) {
            slot = std::make_unique<ProfileFile>(std::string(path, n));
        }
        f = slot.get();
    }
    tRecent[1] = std::move(tRecent[0]);
    tRecent[0].path.assign(path, n);
    tRecent[0].file = f;
    return f;
}

std::vector<ProfileFile*> allFiles()
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::vector<ProfileFile*> out;
    out.reserve(reg.files.size());
    for (auto& [path, file] : reg.files) {
        out.push_back(file.get());
    }
    return out;
}

} // namespace

std::size_t getPrivateProfileString(const char* section,
                                    const char* key,
                                    const char* def,
                                    char* buffer,
                                    std::size_t size,
                                    const char* path)
{
    if (def == nullptr) {
        def = "";
    }
    if (section && key && path && *path) {
        ProfileFile* f = fileFor(path);
        std::lock_guard lock(f->mutex);
        const char* value = nullptr;
        std::size_t length = 0;
        if (f->lookup(section, key, value, length)) {
            return copyOut(value, length, buffer, size);
        }
    }
    return copyOut(def, std::strlen(def), buffer, size);
}

int getPrivateProfileInt(const char* section, const char* key, int def, const char* path)
{
    char text[32];
    // Cut to 29 characters, as the classic call reads into a small buffer.
    if (getPrivateProfileString(section, key, "", text, 30, path) == 0) {
        return def;
    }
    const long v = ProfileFile::readCount(text, std::strlen(text));
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool writePrivateProfileString(const char* section,
                               const char* key,
                               const char* value,
                               const char* path)
{
    if (!section || !key || !value || !path || !*path) {
        return false;
    }
    ProfileFile* f = fileFor(path);
    std::lock_guard lock(f->mutex);
    return f->write(section, key, value);
}

ProfileHandle profileHandle(const char* path)
{
    return ProfileHandle{path && *path ? fileFor(path) : nullptr};
}

void profileReadKeys(ProfileHandle file, const char* section, ProfileKeyRead* reads, std::size_t n)
{
    if (section && file.file) {
        ProfileFile* f = static_cast<ProfileFile*>(file.file);
        std::lock_guard lock(f->mutex);
        f->readKeys(section, reads, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char* def = reads[i].def ? reads[i].def : "";
        reads[i].count = copyOut(def, std::strlen(def), reads[i].buffer, reads[i].size);
    }
}

void profileReadKeys(const char* section, ProfileKeyRead* reads, std::size_t n, const char* path)
{
    profileReadKeys(profileHandle(path), section, reads, n);
}

std::size_t profileWriteKeys(ProfileHandle file,
                             const char* section,
                             const ProfileKeyWrite* writes,
                             std::size_t n)
{
    if (!section || !file.file) {
        return 0;
    }
    ProfileFile* f = static_cast<ProfileFile*>(file.file);
    std::lock_guard lock(f->mutex);
    std::size_t done = 0;
    while (done < n && writes[done].key && writes[done].value
           && f->write(section, writes[done].key, writes[done].value)) {
        ++done;
    }
    return done;
}

std::uint64_t profileGeneration(ProfileHandle file)
{
    return file.file
               ? static_cast<ProfileFile*>(file.file)->generation.load(std::memory_order_acquire)
               : 0;
}

std::uint64_t profileGeneration(const char* path) { return profileGeneration(profileHandle(path)); }

long profileIncrementCount(const char* section, const char* key, const char* path)
{
    if (!section || !key || !path || !*path) {
        return 1;
    }
    ProfileFile* f = fileFor(path);
    std::lock_guard lock(f->mutex);
    return f->increment(section, key);
}

void profileBeginOperation()
{
    for (ProfileFile* f : allFiles()) {
        std::lock_guard lock(f->mutex);
        f->beginOperation();
    }
}

namespace {
std::atomic<bool (*)()> gFlushHook{nullptr};
} // namespace

void profileSetFlushHook(bool (*hook)()) { gFlushHook.store(hook, std::memory_order_release); }

bool profileFlushAll()
{
    bool (*hook)() = gFlushHook.load(std::memory_order_acquire);
    bool ok = hook == nullptr || hook();
    for (ProfileFile* f : allFiles()) {
        std::lock_guard lock(f->mutex);
        ok = f->flush() && ok;
    }
    return ok;
}

bool profileFlush(const char* path)
{
    if (!path || !*path) {
        return false;
    }
    ProfileFile* f = fileFor(path);
    std::lock_guard lock(f->mutex);
    return f->flush();
}

bool profileReplaceFile(const char* path, const std::string& text)
{
    if (!path || !*path) {
        return false;
    }
    ProfileFile* f = fileFor(path);
    std::lock_guard lock(f->mutex);
    return f->replace(text);
}

bool profileDeleteFile(const char* path)
{
    if (!path || !*path) {
        return false;
    }
    ProfileFile* f = fileFor(path);
    std::lock_guard lock(f->mutex);
    return f->remove();
}

void profileResetForTests()
{
    for (ProfileFile* f : allFiles()) {
        std::lock_guard lock(f->mutex);
        f->resetForTests();
    }
    gFailNextRename = false;
}

void profileFailNextRenameForTests() { gFailNextRename = true; }

} // namespace tandril
