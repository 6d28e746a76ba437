// Writing a file's pending changes under the exclusive advisory lock, at a cost that follows
// the change rather than the file:
//   - a changed value that fits its line's room: patched in place (files of kPatchFrom,
//     64 KiB, and more; see patch() for why this is crash safe);
//   - new sections: appended at the end of the file, in pieces of kWriteBuffer (1 MiB), so
//     a large batch never holds its whole text in memory;
//   - anything else: the full rewrite of profile_rewrite.cpp.
// Before any of them the index is brought up to the locked file (profile_merge.cpp), so
// another copy's changes are merged, never overwritten.
#include "stores/profile_write.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tandril::profile {
namespace {

std::atomic<bool> gFailNextRename{false};
std::atomic<std::size_t> gPatchFrom{kPatchFrom};

off_t patchFrom() { return static_cast<off_t>(gPatchFrom.load(std::memory_order_relaxed)); }

bool endsOpen(const std::string& tail)
{
    return !tail.empty() && tail.back() != '\n' && tail.back() != '\r';
}

} // namespace

void failNextRename() { gFailNextRename = true; }
void clearFailNextRename() { gFailNextRename = false; }
void setPatchFromForTests(std::size_t bytes) { gPatchFrom = bytes ? bytes : kPatchFrom; }

bool needsQuotes(std::string_view v)
{
    return !v.empty()
           && (isBlank(v.front()) || isBlank(v.back())
               || (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
}

void putValue(std::string& out, std::string_view v, std::size_t room)
{
    const bool quoted = needsQuotes(v);
    if (quoted) {
        out += '"';
    }
    out += v;
    if (quoted) {
        out += '"';
    }
    out.append(room - writtenLength(v), ' ');
}

std::size_t putKey(std::string& out,
                   const ProfileIndex& index,
                   const Key& key,
                   const LineStyle& style,
                   std::uint32_t* room)
{
    const KeyName& kn = index.keyName(key.nameId);
    out.append(kn.text, kn.length);
    out += '=';
    const std::size_t at = out.size();
    const std::size_t length = writtenLength(key.value());
    const std::size_t padded = style.pad ? paddedLength(length) : length;
    putValue(out, key.value(), padded);
    out += style.end;
    if (room) {
        *room = static_cast<std::uint32_t>(padded);
    }
    return at;
}

void putSection(std::string& out,
                const ProfileIndex& index,
                std::uint32_t s,
                const LineStyle& style)
{
    out += '[';
    out += index.section(s).name();
    out += ']';
    out += style.end;
}

bool ProfileFile::flush()
{
    if (m_index.dirty().empty()) {
        return true;
    }
    int error = 0;
    struct stat st
    {
    };
    // The file held since the last sync, when opened for writing, is locked again while the
    // path still names it; else the path is opened anew.
    Fd fd;
    if (m_held.valid() && m_heldWritable
        && relock(m_held.get(), m_path, true, m_heldDev, m_heldIno, &st)) {
        fd = std::move(m_held);
    } else {
        fd = openLocked(m_path, true, &error, &st);
    }
    if (!fd.valid()) {
        return false;
    }
    const bool ok = flushLocked(fd.get(), st);
    // The file as now synced stays open through the lock's own descriptor, once unlocked
    // (not when a rewrite put a new file in its place, which is held already).
    if (m_sig.exists && sameFile(m_sig, st)) {
        holdFile(st, &fd, true);
    }
    return ok;
}

bool ProfileFile::flushLocked(int fd, const struct stat& st)
{
    if (!syncFrom(fd, &st)) {
        return false;
    }
    m_index.compactDirty();
    if (m_index.dirty().empty()) {
        return true;
    }
    const Plan how = plan();
    if (how == Plan::Rewrite) {
        return rewrite(fd, &st);
    }
    if (how == Plan::Patch && !patch(fd)) {
        // The file is not what the index says after all: read it anew (the writes stay
        // pending on top of it) and write them the safe way.
        m_sig.exists = false;
        if (!syncFrom(fd)) {
            return false;
        }
        m_index.compactDirty();
        return m_index.dirty().empty() || rewrite(fd);
    }
    return m_index.dirty().empty() || append(fd);
}

// A changed value that fits the room its line has is patched in place; new sections are
// appended; only a change that does neither (a longer value, a new key in a section the file
// has) rewrites the file. Small files are always rewritten whole: that costs nothing there.
ProfileFile::Plan ProfileFile::plan() const
{
    const bool patchable = m_sig.size >= patchFrom();
    Plan how = Plan::Append;
    for (std::uint32_t k : m_index.dirty()) {
        const Key& key = m_index.key(k);
        if (key.flags & kOnDisk) {
            if (!patchable || writtenLength(key.value()) > key.diskRoom) {
                return Plan::Rewrite;
            }
            how = Plan::Patch;
        } else if (m_index.section(key.section).flags & kOnDisk) {
            return Plan::Rewrite;
        }
    }
    return how;
}

// New lines take the file's own line end (CR LF for a new file or one without any). Values
// are padded only in a file of kPatchFrom bytes or more, or one that grows to that size with
// the lines written (counted without padding): a smaller file is never patched, so it never
// gets blanks a script would see. The count stops there, so a large write looks at no more
// keys than a 64 KiB file holds (each key read is a cache miss in a large index).
LineStyle ProfileFile::style(const std::vector<std::uint32_t>& order) const
{
    LineStyle how;
    if (!m_lineEnd.empty()) {
        how.end = m_lineEnd;
    }
    const auto lineEnd = static_cast<std::int64_t>(how.end.size());
    const auto threshold = static_cast<std::int64_t>(patchFrom());
    std::int64_t size = m_sig.size;
    std::uint32_t last = kNone;
    for (auto k = order.begin(); k != order.end() && size < threshold; ++k) {
        const Key& key = m_index.key(*k);
        const auto length = static_cast<std::int64_t>(writtenLength(key.value()));
        if (key.flags & kOnDisk) {
            size += length - static_cast<std::int64_t>(key.diskRoom);
            continue;
        }
        const Section& sec = m_index.section(key.section);
        if (key.section != last && !(sec.flags & kOnDisk)) {
            size += static_cast<std::int64_t>(sec.nameLength) + 2 + lineEnd;
        }
        last = key.section;
        size +=
            static_cast<std::int64_t>(m_index.keyName(key.nameId).length) + 1 + length + lineEnd;
    }
    how.pad = size >= threshold;
    return how;
}

// Changed values of keys the file has, each written over its old value where the new text
// fits (padded with blanks, which reads trim). The caller holds the exclusive lock and has
// checked that the file is the one indexed (device, inode, size, modification time), so
// every offset is right.
//
// Why this is crash safe without a temporary file: a patch writes value bytes of one line
// only, never a line end, a section header or a key name, so whichever of its bytes reach
// the disk, every line still parses as the same key and the file is never left unparsable.
// A patch is one pwrite of a few bytes, whole or not at all if the process dies; at a power
// cut a patch within one page reaches the disk with its page or not at all, and the few that
// cross a page boundary may leave that one value mixed of old and new text, an entry as
// wrong as a lost one. Another copy notices a patch by the changed modification time and
// reads the file anew; one that lands in the same timestamp tick goes unseen until its next
// reload, which costs at most a stale value there, never an entry or a reset. When the file
// has also grown by then, the other copy's merge would read only the new bytes: the patch
// count (countPatch, see profile_merge.cpp) tells it to read the file anew.
bool ProfileFile::patch(int fd)
{
    std::vector<std::uint32_t> order;
    for (std::uint32_t k : m_index.dirty()) {
        if (m_index.key(k).flags & kOnDisk) {
            order.push_back(k);
        }
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return m_index.key(a).diskAt < m_index.key(b).diskAt;
    });
    if (!patchSpotsHold(fd, order)) {
        return false;
    }
    std::uint64_t size = static_cast<std::uint64_t>(m_sig.size);
    if (!countPatch(fd, &size)) {
        m_sig.exists = false; // the mark may be half written: read the file anew
        return false;
    }
    const std::uint64_t tailStart = size - std::min<std::uint64_t>(m_tail.size(), size);
    for (std::uint32_t k : order) {
        if (!writePatch(fd, m_index.key(k), tailStart)) {
            m_sig.exists = false; // some patches may be in: read the file anew
            return false;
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
        m_index.key(k).flags &= ~kDirty;
    }
    m_index.compactDirty();
    return true;
}

// Every spot must still be a value's room: after '=' or a blank, up to a line end. A file
// changed in place behind a signature that looks the same (an edit within one timestamp
// tick, same size) then fails here, and nothing is written.
bool ProfileFile::patchSpotsHold(int fd, const std::vector<std::uint32_t>& order) const
{
    const std::uint64_t size = static_cast<std::uint64_t>(m_sig.size);
    std::string text;
    for (std::uint32_t k : order) {
        const Key& key = m_index.key(k);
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
    return true;
}

// One value over its old room, blanks after it.
bool ProfileFile::writePatch(int fd, const Key& key, std::uint64_t tailStart)
{
    std::string text;
    putValue(text, key.value(), key.diskRoom);
    return patchBytes(fd, text, key.diskAt, tailStart);
}

// Bytes written over the file's at offset at; the remembered tail (the file's last bytes from
// tailStart on) follows what the file now ends with.
bool ProfileFile::patchBytes(int fd,
                             std::string_view text,
                             std::uint64_t at,
                             std::uint64_t tailStart)
{
    if (!writeAllAt(fd, text.data(), text.size(), static_cast<off_t>(at))) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (at + i >= tailStart) {
            m_tail[at + i - tailStart] = text[i];
        }
    }
    return true;
}

// Counts one more patch in the file's patch stamp, before any value is patched: the count
// written over the old one, or the first patch's stamp line appended (after a line end when
// the file lacks one at its end). *end is the file's size (a stamp line appended moves it).
bool ProfileFile::countPatch(int fd, std::uint64_t* end)
{
    PatchStamp& stamp = m_index.patchStamp();
    std::uint64_t count = 0;
    if (stamp.present) {
        for (char c : stamp.digits) {
            count = count * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    constexpr std::uint64_t kWrap = 10'000'000'000ull; // 10^kPatchDigits
    count = (count + 1) % kWrap;
    char digits[kPatchDigits];
    for (std::size_t i = kPatchDigits; i-- > 0; count /= 10) {
        digits[i] = static_cast<char>('0' + count % 10);
    }
    const std::uint64_t size = *end;
    if (stamp.present) {
        const std::uint64_t tailStart = size - std::min<std::uint64_t>(m_tail.size(), size);
        if (!patchBytes(fd, std::string_view(digits, kPatchDigits), stamp.at, tailStart)) {
            return false;
        }
    } else {
        const std::string_view lineEnd = m_lineEnd.empty() ? "\r\n" : m_lineEnd;
        std::string text;
        if (size > 0 && endsOpen(m_tail)) {
            text += lineEnd;
        }
        const std::uint64_t at = size + text.size() + kPatchMark.size();
        text += kPatchMark;
        text.append(digits, kPatchDigits);
        text += lineEnd;
        if (!writeAllAt(fd, text.data(), text.size(), static_cast<off_t>(size))) {
            (void)!::ftruncate(fd, static_cast<off_t>(size)); // no torn line left behind
            return false;
        }
        keepTail(m_tail, text.data(), text.size());
        m_open = OpenLine{}; // the last line has its line end now
        if (m_lineEnd.empty()) {
            m_lineEnd = lineEnd;
        }
        stamp.present = true;
        stamp.at = at;
        *end = size + text.size();
    }
    std::memcpy(stamp.digits, digits, kPatchDigits);
    return true;
}

namespace {

// Writes text at *at and moves *at past it; text empties, its last bytes join written.
bool putPiece(int fd, std::string& text, off_t* at, std::string& written)
{
    if (!writeAllAt(fd, text.data(), text.size(), *at)) {
        return false;
    }
    *at += static_cast<off_t>(text.size());
    keepTail(written, text.data(), text.size());
    text.clear();
    return true;
}

} // namespace

// Only new sections: they go after the end of the file. A partial append would leave a torn
// line, so a failed one is cut off again.
bool ProfileFile::append(int fd)
{
    const std::vector<std::uint32_t> order = m_index.dirtyBySection();
    const LineStyle how = style(order);
    std::string text;
    if (m_sig.size > 0 && endsOpen(m_tail)) {
        text += how.end;
    }
    off_t at = m_sig.size;
    std::string written; // the last bytes put out, for the next sync's fingerprint
    bool ok = true;
    std::uint32_t last = kNone;
    for (std::uint32_t k : order) {
        Key& key = m_index.key(k);
        if (key.section != last) {
            if (text.size() >= kWriteBuffer && !(ok = putPiece(fd, text, &at, written))) {
                break;
            }
            last = key.section;
            putSection(text, m_index, last, how);
        }
        // Used once the key counts as on disk, that is once this append succeeded.
        key.diskAt =
            static_cast<std::uint64_t>(at) + putKey(text, m_index, key, how, &key.diskRoom);
    }
    ok = ok && putPiece(fd, text, &at, written);
    struct stat st
    {
    };
    if (!ok || ::fdatasync(fd) != 0 || ::fstat(fd, &st) != 0) {
        if (::ftruncate(fd, m_sig.size) != 0) {
            m_sig.exists = false; // forces a full reload at the next sync
        }
        return false;
    }
    m_sig = signatureOf(st);
    keepTail(m_tail, written.data(), written.size());
    m_parse = ParseState{last, false};
    m_open = OpenLine{};
    if (m_lineEnd.empty()) {
        m_lineEnd = how.end;
    }
    m_index.markSynced();
    return true;
}

bool ProfileFile::replace(const std::string& text)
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
    Writer w(out.get(), m_writeBuffer, text.size());
    w.put(text);
    if (!commitTemp(out, w)) {
        return false;
    }
    // Read back only when something reads it: the count file is replaced whole at the end of
    // every run (a megabyte for 65,536 items) and then read by nobody.
    clearIndex();
    m_state = State::Unloaded;
    return true;
}

Fd ProfileFile::createTemp(mode_t mode)
{
    const mode_t perms = mode & 07777 ? mode & 0777 : 0666;
    // Readable too: once renamed into place it is the held file, which a later sync reads.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::open(m_temp.c_str(), flags, perms));
    if (!fd.valid() && errno == EEXIST) {
        ::unlink(m_temp.c_str()); // a leftover of an interrupted save: never read
        fd.reset(::open(m_temp.c_str(), flags, perms));
    }
    if (fd.valid() && (mode & 07777)) {
        (void)::fchmod(fd.get(), perms);
    }
    return fd;
}

// Syncs the finished temporary file and renames it over the target, which it then is.
bool ProfileFile::commitTemp(Fd& out, Writer& w)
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
    m_heldDev = st.st_dev;
    m_heldIno = st.st_ino;
    m_heldWritable = true;
    return true;
}

} // namespace tandril::profile
