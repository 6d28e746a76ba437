// One profile file: its index, what is known of the file on disk, and the calls on it. The
// owner holds the file's lock around every call (see profile.cpp).
#pragma once

#include "stores/profile.h"
#include "stores/profile_disk.h"
#include "stores/profile_index.h"
#include "stores/profile_parse.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandril::profile {

// How new lines are written to a file: its own line end, and whether values get room to
// grow in place (only in files of kPatchFrom bytes and more, the only ones patched).
struct LineStyle
{
    std::string_view end = "\r\n";
    bool pad = false;
};

// Where the keys a rewrite wrote now lie: (key, (value offset, room)).
using KeySpots = std::vector<std::pair<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>>>;
// How the bytes a rewrite copied moved: (old start of a run, new - old), by old start.
using Shifts = std::vector<std::pair<std::uint64_t, std::int64_t>>;

class ProfileFile
{
public:
    // generation: see profileGeneration(); raised at once, as a new file is "changed".
    ProfileFile(std::string path, std::atomic<std::uint64_t>& generation);

    // The stored value of section/key (the file read first if it never was); false on a miss.
    bool lookup(const char* section, const char* key, std::string_view& value);
    // Fills each read as getPrivateProfileString would, with one section lookup.
    void readKeys(const char* section, ProfileKeyRead* reads, std::size_t n);
    // Stores a value in the index (the file reached at the next flush). False when the
    // texts could not be read back as written or the file cannot be written.
    bool write(const char* section, const char* key, std::string_view value);
    // Reads the count, stores count + 1 and returns it (profileIncrementCount).
    long increment(const char* section, const char* key);

    // Picks up another process's changes since the last sync (an operation starts).
    void beginOperation();
    // Writes the pending changes under the exclusive lock. False if that failed.
    bool flush();
    // The file becomes exactly text, written atomically; pending writes are dropped.
    bool replace(const std::string& text);
    // Deletes the file and empties the index.
    bool remove();
    // Empties the index without writing; the next call reads the file anew. release: its
    // memory is given back (else the next read reuses it, as a reload does).
    void resetForTests(bool release = true);
    // Writes are waiting for the next flush (which then brings the index up to the file).
    bool hasPendingWrites() const { return !m_index.dirty().empty(); }
    // The write of section/key (trimmed) still waits for a flush: no sync has seen the file
    // hold its value since (tests follow which writes a flush still owes).
    bool isPending(std::string_view section, std::string_view key)
    {
        const std::uint32_t k = m_index.existingKey(section, key);
        return k != kNone && (m_index.key(k).flags & kDirty) != 0;
    }
    // Calls f(section, key, value) for every value a read would find, the file read first
    // if it never was (tests compare an index with a fresh read this way).
    template <class F> void forEachValue(F&& f)
    {
        ensureLoaded();
        for (std::uint32_t s : m_index.sections()) {
            const Section& sec = m_index.section(s);
            for (std::uint32_t k = sec.firstKey; k != kNone; k = m_index.key(k).next) {
                const Key& key = m_index.key(k);
                const KeyName& name = m_index.keyName(key.nameId);
                f(sec.name(), std::string_view(name.text, name.length), key.value());
            }
        }
    }

private:
    enum class State { Unloaded, Absent, Present, Unreadable };
    enum class WriteState { Unknown, Allowed, Refused };
    enum class Plan { Append, Patch, Rewrite };

    // --- calls (profile_file.cpp) ---
    static bool acceptable(std::string_view sec, std::string_view key, std::string_view value);
    bool writable();
    void ensureLoaded();
    // Empties the index; release gives its memory back, else the next read reuses it.
    void clearIndex(bool release = false);

    // --- merging another process's file (profile_merge.cpp) ---
    // seen: the path's status as just taken, when it was (a held file it no longer names is
    // not locked again).
    void refresh(const struct stat* seen = nullptr);
    // known: the file's status as just taken under the lock (else it is taken here). locked:
    // the descriptor holding the lock, which may become the held one once unlocked (only
    // where nothing follows the sync under the lock); without it the caller holds the file
    // once it is done under the lock (a flush).
    // lockedWritable: locked was opened for writing too.
    bool syncFrom(int fd,
                  const struct stat* known = nullptr,
                  Fd* locked = nullptr,
                  bool lockedWritable = false);
    bool mergeGrowth(int fd, std::uint64_t size);
    bool reload(int fd, std::uint64_t size);
    bool parseFile(int fd, std::uint64_t from, std::uint64_t to);
    bool tailMatches(int fd) const;
    bool stampHolds(int fd) const;
    bool readTail(int fd, std::uint64_t size);
    void holdFile(const struct stat& st, Fd* locked, bool writable);
    void forgetFile();
    void reloadEmpty();

    // --- writing (profile_write.cpp, profile_rewrite.cpp) ---
    // The flush under the exclusive lock on fd, st the locked file's status.
    bool flushLocked(int fd, const struct stat& st);
    Plan plan() const;
    LineStyle style(const std::vector<std::uint32_t>& order) const;
    bool patch(int fd);
    bool patchSpotsHold(int fd, const std::vector<std::uint32_t>& order) const;
    bool writePatch(int fd, const Key& key, std::uint64_t tailStart);
    bool countPatch(int fd, std::uint64_t* end);
    bool patchBytes(int fd, std::string_view text, std::uint64_t at, std::uint64_t tailStart);
    bool append(int fd);
    bool rewrite(int fd, const struct stat* known = nullptr);
    void moveSpots(const Shifts& shifts, const KeySpots& spots);
    Fd createTemp(mode_t mode);
    bool commitTemp(Fd& out, Writer& w);

    std::string m_path;
    std::string m_temp;
    State m_state = State::Unloaded;
    WriteState m_writeState = WriteState::Unknown;
    Signature m_sig;
    std::string m_tail;      // the last bytes of the file as last synced
    bool m_tailRead = false; // the last parseFile ended the file and kept its tail
    Fd m_held;               // the file as last synced, kept open so its inode stays its own
    dev_t m_heldDev = 0;     // which file m_held is, while valid
    ino_t m_heldIno = 0;
    bool m_heldWritable = false; // m_held was opened for writing too (a flush may lock it)
    std::string m_writeBuffer;   // a rewrite's output buffer (see Writer)
    ProfileIndex m_index;
    ParseState m_parse;         // where the next bytes of the file go on
    OpenLine m_open;            // the file's last line, while it has no line end
    std::string_view m_lineEnd; // the file's own line end; empty: none seen yet
};

// Fault injection for tests: the next rewrite stops before its rename.
void failNextRename();
void clearFailNextRename();
// For tests: files of this many bytes and more are patched in place and padded (kPatchFrom
// unless set; 0 sets kPatchFrom again), so a small file can take the large file's path.
void setPatchFromForTests(std::size_t bytes);

} // namespace tandril::profile
