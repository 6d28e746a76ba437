// The persistent lookup cache "~cache2.ini": address-to-name and name-to-address entries
// with the time they were stored, fresh for the cache duration.
#pragma once

#include "stores/profile.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tandril {

class Clock;

inline constexpr const char* kCacheFileName = "~cache2.ini";
inline constexpr const char* kCacheFileVersion = "Tandril 1.11";
inline constexpr int kDefaultCacheDurationSeconds = 7200;

// Fetches run on the worker, stores on the UI thread; each profile call is atomic per file.
// A cache file that cannot be created turns the cache off until the next operation starts.
class LookupCache
{
public:
    // The cache in the file at path; the clock gives store times and the reset pause.
    LookupCache(std::string path, Clock& clock);
    // The cache file "~cache2.ini" of the working directory.
    explicit LookupCache(Clock& clock);
    LookupCache(const LookupCache&) = delete;
    LookupCache& operator=(const LookupCache&) = delete;

    // The cache file's full path.
    const std::string& path() const { return m_path; }

    // Seconds an entry stays fresh; 7200 until the settings are loaded.
    int durationSeconds() const { return m_durationSeconds.load(); }
    // Entries stay fresh for seconds from now on (the settings, the performance options).
    void setDurationSeconds(int seconds) { m_durationSeconds = seconds; }

    // Makes sure the file carries the version mark; a file without it is reset.
    void ensureCacheFile();
    // Replaces the file at path with an empty cache and pauses 2200 ms; when that fails for
    // the cache's own file, the cache is off until the next operation starts.
    void resetCacheFile(const char* path);
    // Stores the name found for an address, then the time; true when both were written.
    bool storeName(const char* address, const char* name);
    // Stores the address found for a name, then the time; true when both were written.
    bool storeAddress(const char* name, const char* address);
    // The cached name of an address into name (at most size - 2 characters, "unknown" when
    // there is none); true only for a fresh entry.
    bool fetchName(const char* address, char* name, std::size_t size);
    // The cached address of a name into address ("0.0.0.0" when there is none), normalised;
    // true only for a fresh entry.
    bool fetchAddress(const char* name, char* address, std::size_t size);

    // A name's IPv6 address (its first AAAA record), kept beside its IPv4 address under keys
    // of its own ("address6", "time6"): an IPv4 lookup never reads it, nor an IPv6 one the
    // IPv4 address. The address is stored and returned as its RFC 5952 text ("::" when there
    // is none).
    bool storeAddress6(const char* name, const char* address);
    bool fetchAddress6(const char* name, char* address, std::size_t size);

    // An operation starts: a cache turned off by a failed creation is tried again.
    void beginOperation() { m_off = false; }
    // No entry is read or written from now on (a run asked for no cache), or again.
    void setDisabled(bool disabled) { m_disabled = disabled; }
    // A store failed since the last call (the file could not be written): the run's new
    // entries are lost. Clears the mark.
    bool takeWriteFailure() { return m_writeFailed.exchange(false); }

private:
    // Marks a failed store; returns ok.
    bool noteWrite(bool ok)
    {
        if (!ok) {
            m_writeFailed = true;
        }
        return ok;
    }
    // An entry stored at time is still fresh at now.
    bool fresh(const ProfileKeyRead& time, std::int64_t now) const;
    // A name's address under addressKey and the time under timeKey, one family's answer.
    bool
    storeAnswer(const char* name, const char* addressKey, const char* timeKey, const char* address);
    // The value of a name's addressKey into text (none when it has none or the cache is off);
    // true when the name has the key, with isFresh by its timeKey.
    bool readAnswer(const char* name,
                    const char* addressKey,
                    const char* timeKey,
                    const char* none,
                    char* text,
                    std::size_t textSize,
                    bool& isFresh);

    std::string m_path;
    ProfileHandle m_handle; // m_path's file
    Clock& m_clock;
    std::atomic<int> m_durationSeconds{kDefaultCacheDurationSeconds};
    // The file's generation at which its version mark was last found right: until the index
    // says a value may have changed, the check costs one comparison instead of a read.
    std::atomic<std::uint64_t> m_verified;
    std::atomic<bool> m_off{false};
    std::atomic<bool> m_disabled{false};
    std::atomic<bool> m_writeFailed{false};
};

} // namespace tandril
