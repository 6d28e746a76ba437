// Keeping a file's index in step with the file when another process (a second copy in the
// same directory) changes it. Under the advisory lock, the file's device, inode, size and
// modification time are compared with those of the last sync:
//   - unchanged: nothing to do (an operation start costs one stat);
//   - only grown (same inode, larger, its last kTailFingerprint bytes as they were, and its
//     patch stamp as it was, see below): the new bytes are read from the old end on and
//     added, from the start of the old last line if that had no line end yet (another
//     writer was still writing it: its end would otherwise read as a line of its own);
//   - anything else (a reset, another copy's rewrite or patch, a deletion): the index is
//     rebuilt from the file and only this process's unsynced writes are put back on top of
//     it, so a reset is never undone.
// The last synced file stays open, so its inode number cannot be reused by a later file and
// mistaken for it.
//
// A copy that patches values in place (profile_write.cpp) changes bytes that a merge of the
// growth alone never reads again: a file patched and then grown would keep the old values in
// every other copy's index until its next full reload. Re-reading the whole file at every
// growth would make each merge of a large cache cost its size, though growth is the common
// case (each run appends its new entries). So the patcher leaves a mark: the file's first
// comment line that reads exactly "; values changed in place: " and ten digits counts its
// patches. The first patch of a file appends that line, every later one writes the count
// (before the values, so a patch cut short is still seen). A merge of growth reads those ten
// bytes, one small read; a count that differs, or a mark found in the new bytes, means a
// patch may lie anywhere in the old part, and the file is read anew. Readers and scripts see
// one comment line. Files under kPatchFrom are never patched, so they never get one. Files are read
// in pieces of kPiece (4 MiB) cut at line ends, so a large file is never held whole beside its
// index.
#include "stores/profile_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace tandril::profile {
namespace {

constexpr std::size_t kPiece = 4u << 20;

} // namespace

void ProfileFile::beginOperation()
{
    m_writeState = WriteState::Unknown;
    if (m_state == State::Unloaded) {
        return;
    }
    struct stat st
    {
    };
    const bool seen = ::stat(m_path.c_str(), &st) == 0;
    if (seen) {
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
        forgetFile();
        return;
    }
    refresh(seen ? &st : nullptr);
}

void ProfileFile::refresh(const struct stat* seen)
{
    int error = 0;
    struct stat st
    {
    };
    // The file held since the last sync is locked again while the path still names it; else
    // the path is opened, for writing too where this process may, which answers this
    // operation's write check as well.
    Fd fd;
    bool writable = false;
    bool opened = false;
    const bool heldNamed =
        m_held.valid() && (!seen || (seen->st_dev == m_heldDev && seen->st_ino == m_heldIno));
    if (heldNamed && relock(m_held.get(), m_path, false, m_heldDev, m_heldIno, &st)) {
        fd = std::move(m_held);
        writable = m_heldWritable;
    } else {
        fd = openLocked(m_path, false, &error, &st, &writable);
        opened = true;
    }
    if (!fd.valid()) {
        if (m_state == State::Present || m_state == State::Unloaded) {
            reloadEmpty();
        }
        m_state = error == ENOENT ? State::Absent : State::Unreadable;
        forgetFile();
        return;
    }
    if (!syncFrom(fd.get(), &st, &fd, writable)) {
        reloadEmpty();
        m_state = State::Unreadable;
        forgetFile();
        return;
    }
    if (opened) {
        m_writeState = writable ? WriteState::Allowed : WriteState::Refused;
    }
}

bool ProfileFile::syncFrom(int fd, const struct stat* known, Fd* locked, bool lockedWritable)
{
    struct stat st
    {
    };
    if (known) {
        st = *known;
    } else if (::fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if (m_state == State::Present && unchanged(m_sig, st)) {
        return true;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool grown = m_state == State::Present && sameFile(m_sig, st) && st.st_size > m_sig.size
                       && !(m_open.open && m_open.header) && tailMatches(fd) && stampHolds(fd);
    if (!(grown ? mergeGrowth(fd, size) : reload(fd, size))) {
        m_sig.exists = false; // part of it may be in: the next sync reads it all
        return false;
    }
    m_sig = signatureOf(st);
    m_state = State::Present;
    if (locked) {
        holdFile(st, locked, lockedWritable);
    }
    return true;
}

// The file only grew: the new bytes are read, from the start of a last line that was still
// open (another writer finished it since).
bool ProfileFile::mergeGrowth(int fd, std::uint64_t size)
{
    std::uint64_t from = static_cast<std::uint64_t>(m_sig.size);
    if (m_open.open) {
        from = m_open.at;
        m_parse = m_open.before;
    }
    const bool stamped = m_index.patchStamp().present;
    if (!parseFile(fd, from, size)) {
        return false;
    }
    if (!stamped && m_index.patchStamp().present) {
        return reload(fd, size); // another copy began to patch values in place
    }
    return readTail(fd, size);
}

// The file was replaced or changed in place: the index is rebuilt from it, with this
// process's unsynced writes on top.
bool ProfileFile::reload(int fd, std::uint64_t size)
{
    const std::vector<SavedWrite> saved = m_index.saveDirty();
    clearIndex();
    const bool ok = parseFile(fd, 0, size);
    m_index.reapply(saved);
    return ok && readTail(fd, size);
}

bool ProfileFile::parseFile(int fd, std::uint64_t from, std::uint64_t to)
{
    std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kPiece));
    Block buffer = allocBlock(capacity, false);
    m_open = OpenLine{};
    // The bytes read end the file: their last ones are its fingerprint when they are enough
    // (or all of it), which spares readTail a read. (A sync that fails forgets the file, so
    // a tail left half made is never compared.)
    m_tailRead = from == 0 || to - from >= kTailFingerprint;
    if (m_tailRead) {
        m_tail.clear();
    }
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
        if (m_lineEnd.empty()) {
            m_lineEnd = firstLineEnd(b, use);
        }
        m_open = parseLines(m_index, m_parse, b, use, at);
        if (m_tailRead) {
            keepTail(m_tail, b, use);
        }
        at += use;
    }
    return true;
}

bool ProfileFile::tailMatches(int fd) const
{
    const std::size_t n = std::min<std::size_t>(m_tail.size(), m_sig.size);
    char buf[kTailFingerprint];
    return readAt(fd, buf, n, m_sig.size - static_cast<off_t>(n))
           && std::memcmp(buf, m_tail.data() + m_tail.size() - n, n) == 0;
}

// The patch count where the file had it is still what this copy read.
bool ProfileFile::stampHolds(int fd) const
{
    const PatchStamp& stamp = m_index.patchStamp();
    if (!stamp.present) {
        return true;
    }
    char digits[kPatchDigits];
    return readAt(fd, digits, kPatchDigits, static_cast<off_t>(stamp.at))
           && std::memcmp(digits, stamp.digits, kPatchDigits) == 0;
}

bool ProfileFile::readTail(int fd, std::uint64_t size)
{
    if (m_tailRead) {
        return true; // parseFile kept it
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kTailFingerprint, size));
    m_tail.resize(n);
    return readAt(fd, m_tail.data(), n, static_cast<off_t>(size - n));
}

void ProfileFile::holdFile(const struct stat& st, Fd* locked, bool writable)
{
    if (m_held.valid() && m_heldDev == st.st_dev && m_heldIno == st.st_ino) {
        return; // held already: its inode cannot have been reused meanwhile
    }
    // The descriptor the sync locked, once unlocked, or one of its own: a dup would share
    // the advisory lock and hold it for ever.
    if (locked && ::flock(locked->get(), LOCK_UN) == 0) {
        m_held = std::move(*locked);
        m_heldDev = st.st_dev;
        m_heldIno = st.st_ino;
        m_heldWritable = writable;
        return;
    }
    Fd fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat now
    {
    };
    if (fd.valid() && ::fstat(fd.get(), &now) == 0 && now.st_dev == st.st_dev
        && now.st_ino == st.st_ino) {
        m_held = std::move(fd);
        m_heldDev = now.st_dev;
        m_heldIno = now.st_ino;
        m_heldWritable = false;
    } else {
        m_held.reset();
    }
}

void ProfileFile::forgetFile()
{
    m_sig = Signature{};
    m_held.reset();
}

void ProfileFile::reloadEmpty()
{
    const std::vector<SavedWrite> saved = m_index.saveDirty();
    clearIndex();
    m_index.reapply(saved);
}

} // namespace tandril::profile
