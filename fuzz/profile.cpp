// libFuzzer target for the profile engine: load, write, flush, reload, with a second copy
// of the program and a third writer working on the same file. After every sync the index
// must read exactly what a fresh read of the file gives (plus the writes not yet flushed),
// and after a flush every write must be in the file. It runs the real flush path (advisory
// lock, patch in place, append, temporary file, rename) on a file in /dev/shm.
//
// Input: a flags byte (1: files of kSmallPatchFrom bytes and more take the large file's
// path, patched in place and padded; 2: start without a file), the file's first bytes up to
// a NUL, then operations. An operation is one byte (its low four bits the kind, 0x10 for the
// second copy) and its texts, separated by 0x1F and ended by a NUL. Both copies patch: one
// that merges a file which another patched in place and which then grew must see the
// patched values too. Every file-system call costs microseconds here, so an input makes at
// most kMaxOperations operations and the fresh read is made again only after something may
// have written the file (and parsed again only when its bytes changed).
//
// What an input costs is kept small, as the rate decides how much of the engine a run
// reaches: the two copies, the fresh read's index and a descriptor of the file live for the
// whole run and are only reset between inputs (a reset copy reads the file anew, as a new
// process would, in the memory it had), the file is written and read through that
// descriptor, and nothing allocates a large block per input (under the address sanitizer a
// freed block waits in quarantine, so every new one is fresh memory to fault in; the maps
// the checks build take their nodes from a pool). The target's own code is left out of the
// coverage (profile.coverage-ignore).
#include "stores/profile_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using tandril::profile::ProfileFile;

namespace {

constexpr int kMaxOperations = 8;
// The fresh read's buffer starts this large; inputs make files far smaller.
constexpr std::size_t kReadBuffer = 16 * 1024;
// With flag 1, files from this size on take the large file's path (patches, padding).
constexpr std::size_t kSmallPatchFrom = 64;

// What a read finds, by folded section and key.
using Contents = std::map<std::pair<std::string, std::string>, std::string>;

std::string trimmedText(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

void foldInto(std::string& out, std::string_view s)
{
    out.assign(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
}

// got reads exactly what fresh holds with pending on top (got's keys are distinct, so equal
// sizes and every key of got found there with its value make the two the same).
bool sameAsWithPending(const Contents& got, const Contents& fresh, const Contents& pending)
{
    std::size_t want = fresh.size();
    for (const auto& [at, value] : pending) {
        want += fresh.count(at) == 0;
    }
    if (got.size() != want) {
        return false;
    }
    for (const auto& [at, value] : got) {
        const auto p = pending.find(at);
        if (p != pending.end()) {
            if (p->second != value) {
                return false;
            }
            continue;
        }
        const auto f = fresh.find(at);
        if (f == fresh.end() || f->second != value) {
            return false;
        }
    }
    return true;
}

std::string describe(const Contents& c)
{
    std::string out;
    for (const auto& [at, value] : c) {
        out += "  [" + at.first + "] " + at.second + " = \"" + value + "\"\n";
    }
    return out;
}

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "profile_fuzz: %s\n%s", what, detail.c_str());
    std::abort();
}

struct Place;
const Place& place();

struct Place
{
    std::string dir;
    std::string path;
    std::string other; // the same file by another spelling: a second copy's own index

    Place()
    {
        // In memory, so that the runs measure the engine rather than a disk.
        for (const char* base : {"/dev/shm", "/tmp"}) {
            dir = std::string(base) + "/tandril-profile-fuzz-" + std::to_string(::getpid());
            if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
                break;
            }
        }
        path = dir + "/p.ini";
        other = dir + "/./p.ini";
        std::atexit([] {
            ::unlink(place().path.c_str());
            ::unlink((place().path + ".tmp").c_str());
            ::rmdir(place().dir.c_str());
        });
    }
};

const Place& place()
{
    static const Place* p = new Place; // never destroyed: the exit handler uses it
    return *p;
}

// One copy of the program: its index, and the writes it has not flushed yet.
struct Copy
{
    Copy(const std::string& path, const char* name) : file(path, generation), name(name) {}
    std::atomic<std::uint64_t> generation{0};
    ProfileFile file;
    const char* name;
    Contents pending;
};

class Scene
{
public:
    Scene() : m_a(place().path, "first copy"), m_b(place().other, "second copy") {}

    void run(const std::uint8_t* data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        const std::uint8_t flags = data[0];
        std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
        std::string text = take(in);
        tandril::profile::setPatchFromForTests(flags & 1 ? kSmallPatchFrom : 0);
        if (flags & 2) {
            ++m_version;
            ++m_unlinks;
            ::unlink(place().path.c_str());
        } else {
            writeFile(text);
        }
        for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
            const auto op = static_cast<std::uint8_t>(in.front());
            in.remove_prefix(1);
            step(op & 0x0f, op & 0x10 ? m_b : m_a, take(in));
        }
        flushAndCheck(m_a);
        flushAndCheck(m_b);
        reset();
    }

private:
    // The next input starts from two copies that have read nothing and owe nothing. What
    // stays allocated is only what the next input reuses (libFuzzer runs an input that
    // leaves more allocations than it found again, looking for a leak). A leftover
    // "p.ini.tmp" of a crash before the rename may stay: the engine never reads one and
    // replaces it at its next rewrite.
    void reset()
    {
        for (Copy* c : {&m_a, &m_b}) {
            c->file.resetForTests(false); // as a new process, but in the memory it had
            recycle(c->pending);
        }
        tandril::profile::clearFailNextRename();
        recycle(m_fresh);
        m_freshVersion = 0;
        m_freshRead = false;
    }

    // Contents are built from map nodes kept across inputs: a node freed under the address
    // sanitizer waits in quarantine, so a new one is fresh memory, and each costs two stack
    // traces. put sets c[(folded s, folded k)] = v.
    void put(Contents& c, std::string_view s, std::string_view k, std::string_view v)
    {
        Contents::node_type node;
        if (m_spare.empty()) {
            Contents one;
            one.try_emplace({});
            node = one.extract(one.begin());
        } else {
            node = std::move(m_spare.back());
            m_spare.pop_back();
        }
        foldInto(node.key().first, s);
        foldInto(node.key().second, k);
        node.mapped().assign(v);
        auto done = c.insert(std::move(node));
        if (!done.inserted) {
            done.position->second.assign(v);
            m_spare.push_back(std::move(done.node));
        }
    }

    // Empties c, its nodes kept for put.
    void recycle(Contents& c)
    {
        while (!c.empty()) {
            m_spare.push_back(c.extract(c.begin()));
        }
    }

    // What the copy's index reads, into out.
    void readIndex(ProfileFile& file, Contents& out)
    {
        recycle(out);
        file.forEachValue(
            [&](std::string_view s, std::string_view k, std::string_view v) { put(out, s, k, v); });
    }

private:
    // The next NUL-ended field of the input.
    static std::string take(std::string_view& in)
    {
        const std::size_t end = in.find('\0');
        std::string field(in.substr(0, end));
        in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
        return field;
    }

    // The field's texts split at 0x1F, at least three (the missing ones empty), in strings
    // kept across inputs.
    const std::vector<std::string>& parts(const std::string& field)
    {
        std::size_t n = 0;
        auto next = [&]() -> std::string& {
            if (m_parts.size() == n) {
                m_parts.emplace_back();
            }
            std::string& part = m_parts[n++];
            part.clear();
            return part;
        };
        std::string* part = &next();
        for (char c : field) {
            if (c == '\x1f') {
                part = &next();
            } else {
                *part += c;
            }
        }
        while (n < 3) {
            next();
        }
        return m_parts;
    }

    // The file the path names, through a descriptor kept across inputs while the path still
    // names it (an open costs more than all the rest of a small read or write). One fstat
    // tells: the only name such an inode ever has is the path, so once the engine renamed
    // another file over it or deleted it, it has no link left; and only a flush, a
    // replacement or a removal can do that (m_unlinks counts them), so without one since the
    // last look and with no size wanted, not even that fstat. -1 when there is no file (and
    // create is false); *size, when asked for, is its size.
    int file(bool create, off_t* size = nullptr)
    {
        if (m_fd >= 0 && m_fdUnlinks == m_unlinks && !size) {
            return m_fd;
        }
        m_fdUnlinks = m_unlinks;
        struct stat st
        {
        };
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_nlink > 0) {
            if (size) {
                *size = st.st_size;
            }
            return m_fd;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = ::open(place().path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (size) {
            *size = m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? st.st_size : 0;
        }
        return m_fd;
    }

    void writeFile(const std::string& text)
    {
        ++m_version;
        const int fd = file(true);
        // Written over the old bytes, then cut to its length: a truncation to nothing first
        // would give the page back and fault in a new one.
        if (fd < 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())
            || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
            fail("cannot write the file", place().path);
        }
    }

    // A writer that is not this program (a script, or a copy killed in its append): bytes at
    // the end, without the lock, possibly half a line.
    void appendRaw(const std::string& bytes)
    {
        ++m_version;
        off_t size = 0;
        const int fd = file(true, &size);
        if (fd >= 0) {
            (void)!::pwrite(fd, bytes.data(), bytes.size(), size);
        }
    }

    void step(int kind, Copy& c, const std::string& field)
    {
        const std::vector<std::string>& p = parts(field);
        switch (kind) {
        case 0:
        case 1:
        case 2:
            write(c, p[0], p[1], p[2]);
            break;
        case 3:
            flushAndCheck(c);
            break;
        case 4:
            c.file.beginOperation();
            checkSynced(c);
            break;
        case 5:
            appendRaw(field);
            break;
        case 6:
            increment(c, p[0], p[1]);
            break;
        case 7:
            ++m_version;
            ++m_unlinks;
            if (!c.file.replace(field)) {
                fail("a replacement failed", field);
            }
            recycle(c.pending);
            checkSynced(c);
            break;
        case 8:
            c.file.resetForTests(false); // as a new process: the writes not flushed are gone
            recycle(c.pending);
            checkSynced(c);
            break;
        case 9:
            ++m_version;
            ++m_unlinks;
            c.file.remove();
            recycle(c.pending);
            break;
        case 10: {
            // A crash before the rename (when the flush is a rewrite): the file stays as it
            // was, the writes stay pending.
            const bool synced = c.file.hasPendingWrites();
            m_version += synced;
            tandril::profile::failNextRename();
            m_unlinks += synced;
            if (c.file.flush()) {
                recycle(c.pending);
            }
            tandril::profile::clearFailNextRename();
            if (synced) {
                checkSynced(c);
            }
            break;
        }
        default:
            write(c, p[0], p[1], p[2]);
            break;
        }
    }

    void
    write(Copy& c, const std::string& section, const std::string& key, const std::string& value)
    {
        std::string_view got;
        const bool had = c.file.lookup(section.c_str(), key.c_str(), got);
        const std::string before(got);
        if (!c.file.write(section.c_str(), key.c_str(), value)) {
            return; // a text that could not be read back as written
        }
        if (!c.file.lookup(section.c_str(), key.c_str(), got)) {
            fail("a write is not read back", section + "/" + key);
        }
        std::string want = trimmedText(value);
        if (want.size() >= 2 && want.front() == '"' && want.back() == '"') {
            want = want.substr(1, want.size() - 2);
        }
        if (got != want) {
            fail("a write reads back otherwise",
                 "\"" + std::string(got) + "\" for \"" + want + "\"\n");
        }
        if (had && got == before) {
            return; // the index says so already: nothing to write
        }
        put(c.pending, trimmedText(section), trimmedText(key), want);
    }

    void increment(Copy& c, const std::string& section, const std::string& key)
    {
        if (section.find_first_of("\r\n]") != std::string::npos
            || key.find_first_of("\r\n=") != std::string::npos) {
            return;
        }
        const std::string k = trimmedText(key);
        if (!k.empty() && (k.front() == '[' || k.front() == ';')) {
            return;
        }
        std::string_view got;
        const bool had = c.file.lookup(section.c_str(), key.c_str(), got);
        const std::string before(got);
        const long n = c.file.increment(section.c_str(), key.c_str());
        const bool has = c.file.lookup(section.c_str(), key.c_str(), got);
        if (had == has && got == before) {
            return; // refused, as a write to a file that cannot be written is
        }
        if (!has || got != std::to_string(n)) {
            fail("an increment is not read back", section + "/" + key);
        }
        put(c.pending, trimmedText(section), k, got);
    }

    void flushAndCheck(Copy& c)
    {
        // A flush with nothing to write leaves the index as it was, as between operations.
        const bool synced = c.file.hasPendingWrites();
        m_version += synced;
        m_unlinks += synced; // one without writes touches no file
        if (!c.file.flush()) {
            fail("a flush failed", c.name);
        }
        recycle(m_written);
        m_written.swap(c.pending);
        if (synced) {
            checkSynced(c);
        }
        const Contents& fresh = freshRead();
        for (const auto& [at, value] : m_written) {
            const auto it = fresh.find(at);
            if (it == fresh.end() || it->second != value) {
                fail("a flushed write is not in the file",
                     std::string(c.name) + ": [" + at.first + "] " + at.second + " = \"" + value
                         + "\"\nthe file:\n" + describe(fresh));
            }
        }
    }

    // The copy's index reads what a fresh read of the file gives, with its own writes on top.
    void checkSynced(Copy& c)
    {
        const Contents& fresh = freshRead();
        readIndex(c.file, m_got);
        if (!sameAsWithPending(m_got, fresh, c.pending)) {
            Contents expected = fresh;
            for (const auto& [at, value] : c.pending) {
                expected[at] = value;
            }
            fail("an index differs from a fresh read",
                 std::string(c.name) + " reads:\n" + describe(m_got)
                     + "a fresh read with its writes:\n" + describe(expected));
        }
        // A write the sync found in the file is done: a later change by another copy wins
        // over it, and this copy's flush owes it no longer. It must be in the file, though.
        for (auto write = c.pending.begin(); write != c.pending.end();) {
            const auto& [at, value] = *write;
            if (c.file.isPending(at.first, at.second)) {
                ++write;
                continue;
            }
            const auto it = fresh.find(at);
            if (it == fresh.end() || it->second != value) {
                fail("a write was dropped before it reached the file",
                     std::string(c.name) + ": [" + at.first + "] " + at.second + " = \"" + value
                         + "\"\nthe file:\n" + describe(fresh));
            }
            m_spare.push_back(c.pending.extract(write++));
        }
    }

    // What a copy that starts now reads: the file's bytes through the engine's reader into
    // an index of their own.
    const Contents& freshRead()
    {
        if (m_freshVersion == m_version) {
            return m_fresh;
        }
        const std::string_view bytes = readFile();
        m_freshVersion = m_version;
        if (m_freshRead && bytes == m_freshBytes) {
            return m_fresh; // what they read to the last time
        }
        m_freshBytes.assign(bytes);
        m_freshRead = true;
        tandril::profile::ProfileIndex& index = m_freshIndex;
        index.clear();
        tandril::profile::ParseState state;
        tandril::profile::parseLines(index, state, bytes.data(), bytes.size(), 0);
        recycle(m_fresh);
        for (std::uint32_t s : index.sections()) {
            const auto& sec = index.section(s);
            for (std::uint32_t k = sec.firstKey; k != tandril::profile::kNone;
                 k = index.key(k).next) {
                const auto& key = index.key(k);
                const auto& name = index.keyName(key.nameId);
                put(m_fresh, sec.name(), std::string_view(name.text, name.length), key.value());
            }
        }
        return m_fresh;
    }

    // The file's bytes (nothing else writes it meanwhile), read up to its end: a read that
    // fills less than the buffer reached it. Valid until the next call.
    std::string_view readFile()
    {
        const int fd = file(false);
        if (fd < 0) {
            return {};
        }
        if (m_buffer.size() < kReadBuffer) {
            m_buffer.resize(kReadBuffer);
        }
        std::size_t have = 0;
        for (;;) {
            const ssize_t got = ::pread(fd, m_buffer.data() + have, m_buffer.size() - have,
                                        static_cast<off_t>(have));
            if (got <= 0) {
                break;
            }
            have += static_cast<std::size_t>(got);
            if (have < m_buffer.size()) {
                break;
            }
            m_buffer.resize(m_buffer.size() * 2);
        }
        return {m_buffer.data(), have};
    }

    Copy m_a;
    Copy m_b;
    // Raised by everything that may write the file (a flush only when it has writes).
    std::uint64_t m_version = 1;
    std::uint64_t m_freshVersion = 0;
    std::string m_freshBytes; // the bytes m_fresh was read from, while m_freshRead
    bool m_freshRead = false;
    Contents m_fresh;
    Contents m_got;     // a copy's index, as checkSynced compares it
    Contents m_written; // a flush's writes, as flushAndCheck looks for them in the file
    std::vector<Contents::node_type> m_spare; // nodes for put (see there)
    std::vector<std::string> m_parts;         // see parts()
    int m_fd = -1;                            // the file, while the path names it (see file())
    std::uint64_t m_unlinks = 0;   // engine calls that may have taken the path's file away
    std::uint64_t m_fdUnlinks = 0; // m_unlinks when m_fd was last seen named by the path
    std::string m_buffer;          // the fresh read's file
    std::atomic<std::uint64_t> m_freshGeneration{0};
    tandril::profile::ProfileIndex m_freshIndex{m_freshGeneration}; // what it reads
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Scene* scene = new Scene; // never destroyed: the exit handler may still run
    scene->run(data, size);
    return 0;
}
