// The calls on one profile file. A file is read into its index on first use (and again
// when an operation starts, if another process changed it, see profile_merge.cpp); reads and
// writes then touch only the index. A write is refused when its texts could not be read back
// as written, or when the file cannot be written (asked once per operation, so a read-only
// file costs one check per operation, not one per call).
#include "stores/profile_file.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tandril::profile {

ProfileFile::ProfileFile(std::string path, std::atomic<std::uint64_t>& generation)
    : m_path(std::move(path)), m_temp(m_path + ".tmp"), m_index(generation)
{
    m_index.bumpGeneration();
}

bool ProfileFile::lookup(const char* section, const char* key, std::string_view& value)
{
    ensureLoaded();
    const std::uint32_t k = m_index.existingKey(trimmed(section), trimmed(key));
    if (k == kNone) {
        return false;
    }
    value = m_index.key(k).value();
    return true;
}

void ProfileFile::readKeys(const char* section, ProfileKeyRead* reads, std::size_t n)
{
    ensureLoaded();
    const std::uint32_t s = m_index.findSection(trimmed(section));
    for (std::size_t i = 0; i < n; ++i) {
        ProfileKeyRead& r = reads[i];
        const char* def = r.def ? r.def : "";
        std::uint32_t k = kNone;
        if (s != kNone && r.key) {
            const std::uint32_t id = m_index.cachedKeyName(r.key);
            k = id == kNone ? kNone : m_index.findKey(s, id);
        }
        if (k != kNone) {
            const Key& key = m_index.key(k);
            r.count = copyOut(key.valueText(), key.valueLength, r.buffer, r.size);
        } else {
            r.count = copyOut(def, std::strlen(def), r.buffer, r.size);
        }
    }
}

bool ProfileFile::write(const char* section, const char* key, std::string_view value)
{
    ensureLoaded();
    const std::string_view sec = trimmed(section);
    const std::string_view k = trimmed(key);
    value = unquoted(trimmed(value)); // what a read of the written line gives
    if (!acceptable(sec, k, value) || !writable()) {
        return false;
    }
    m_index.set(sec, k, value);
    return true;
}

long ProfileFile::increment(const char* section, const char* key)
{
    ensureLoaded();
    long n = 0;
    const std::uint32_t k = m_index.existingKey(trimmed(section), trimmed(key));
    if (k != kNone) {
        const Key& old = m_index.key(k);
        n = readCount(old.valueText(), std::min<std::size_t>(old.valueLength, 19));
    }
    n = n == LONG_MAX ? n : n + 1;
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, n);
    const std::string_view v(text, static_cast<std::size_t>(r.ptr - text));
    if (k == kNone) {
        write(section, key, v);
    } else if (writable()) {
        m_index.setValue(k, v);
    }
    return n;
}

bool ProfileFile::remove()
{
    const bool ok = ::unlink(m_path.c_str()) == 0 || errno == ENOENT;
    clearIndex(true);
    m_state = State::Absent;
    forgetFile();
    m_writeState = WriteState::Unknown;
    return ok;
}

void ProfileFile::resetForTests(bool release)
{
    clearIndex(release);
    m_state = State::Unloaded;
    forgetFile();
    m_writeState = WriteState::Unknown;
}

namespace {

// The bytes a text of a line may not hold: bit 1 ends the line, bit 2 ends a section name,
// bit 4 ends a key name.
struct LineStops
{
    unsigned char bits[256] = {};
    constexpr LineStops()
    {
        bits[static_cast<unsigned char>('\r')] = 1;
        bits[static_cast<unsigned char>('\n')] = 1;
        bits[static_cast<unsigned char>(']')] = 2;
        bits[static_cast<unsigned char>('=')] = 4;
    }
};
constexpr LineStops kLineStops{};

bool holdsNone(std::string_view s, unsigned char stops)
{
    for (const char c : s) {
        if (kLineStops.bits[static_cast<unsigned char>(c)] & stops) {
            return false;
        }
    }
    return true;
}

} // namespace

bool ProfileFile::acceptable(std::string_view sec, std::string_view key, std::string_view value)
{
    // Nothing may end a line early or read back as another section or key (one pass over
    // each text: a cache store checks three of them per lookup).
    if (value.size() > kMaxValue || !holdsNone(sec, 1 | 2) || !holdsNone(key, 1 | 4)
        || !holdsNone(value, 1)) {
        return false;
    }
    return key.empty() || (key.front() != '[' && key.front() != ';');
}

// A file that is there is asked for write access (the kernel's own check, read-only mounts
// and immutable files included) without an open and a close; a missing one is created, as
// the flush would create it, so that a directory that refuses it refuses the write at once.
bool ProfileFile::writable()
{
    if (m_writeState == WriteState::Unknown) {
        bool ok = false;
        if (m_state == State::Absent) {
            ok = Fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)).valid();
        } else if (m_state == State::Present) {
            ok = ::faccessat(AT_FDCWD, m_path.c_str(), W_OK, AT_EACCESS) == 0;
        }
        m_writeState = ok ? WriteState::Allowed : WriteState::Refused;
    }
    return m_writeState == WriteState::Allowed;
}

void ProfileFile::ensureLoaded()
{
    if (m_state == State::Unloaded) {
        refresh();
    }
}

void ProfileFile::clearIndex(bool release)
{
    if (release) {
        m_index.release();
        std::string().swap(m_writeBuffer);
    } else {
        m_index.clear();
    }
    m_parse = ParseState{};
    m_open = OpenLine{};
    m_lineEnd = {};
}

} // namespace tandril::profile
