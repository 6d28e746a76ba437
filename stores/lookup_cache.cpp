// The lookup cache: two kinds of sections in one profile file, each entry with its store
// time. A cache file that cannot be created turns the cache off until the next operation
// starts, so a read-only directory costs one reset pause, not one per lookup.
#include "stores/lookup_cache.h"

#include "address/address.h"
#include "stores/address_key.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "window/clock.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tandril {
namespace {

constexpr const char* kHeader =
    "[New Cache File]\r\n[general]\r\nversion=Tandril 1.11\r\n\r\n\r\n\r\n";
constexpr int kResetPauseMs = 2200;
constexpr const char* kNoName = "unknown";
constexpr const char* kNoAddress = "0.0.0.0";

constexpr std::uint64_t kNotVerified = ~std::uint64_t{0};

std::atomic<int> gDurationSeconds{7200};
// The file's generation at which its version mark was last found right: until the index says
// a value may have changed, the check costs one comparison instead of a read.
std::atomic<std::uint64_t> gVerified{kNotVerified};
std::atomic<bool> gOff{false};
std::atomic<bool> gPathBuilt{false};
std::mutex gPathMutex;
std::string gPath;
ProfileHandle gHandle; // gPath's file, set with it

void copyText(const char* text, char* buffer, std::size_t size)
{
    if (size == 0) {
        return;
    }
    const std::size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// The text read as atol reads it: leading white space, a sign, digits; no digits give 0; a
// number out of range gives the largest or smallest.
long long readTime(const char* p)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    unsigned long long v = 0;
    constexpr unsigned long long kLimit = 1ull << 63;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v >= kLimit) {
            return negative ? LLONG_MIN : LLONG_MAX;
        }
    }
    return negative ? -static_cast<long long>(v) : static_cast<long long>(v);
}

// Step 4 of a fetch: the entry's time must exist and be no older than the duration.
bool fresh(const ProfileKeyRead& time, std::int64_t now)
{
    if (time.count == 0) {
        return false;
    }
    return readTime(time.buffer) >= now - static_cast<std::int64_t>(gDurationSeconds.load());
}

ProfileHandle cacheFile()
{
    cacheFilePath();
    return gHandle;
}

} // namespace

int cacheDurationSeconds() { return gDurationSeconds.load(); }

void setCacheDurationSeconds(int seconds) { gDurationSeconds = seconds; }

const std::string& cacheFilePath()
{
    if (!gPathBuilt.load(std::memory_order_acquire)) {
        std::lock_guard lock(gPathMutex);
        if (!gPathBuilt.load(std::memory_order_relaxed)) {
            gPath = makeFullPath(kCacheFileName);
            gHandle = profileHandle(gPath.c_str());
            gPathBuilt.store(true, std::memory_order_release);
        }
    }
    return gPath;
}

void ensureCacheFile()
{
    if (gOff) {
        return;
    }
    const std::string& path = cacheFilePath();
    // Taken before the read: a change while reading makes the next call look again.
    const std::uint64_t generation = profileGeneration(gHandle);
    if (generation == gVerified.load(std::memory_order_acquire)) {
        return;
    }
    char version[299];
    getPrivateProfileString("general", "version", kNoName, version, sizeof version, path.c_str());
    if (std::strcmp(version, kCacheFileVersion) != 0) {
        resetCacheFile(path.c_str());
    } else {
        gVerified.store(generation, std::memory_order_release);
    }
}

void resetCacheFile(const char* path)
{
    // The replacement is atomic: deleting and creating anew in one step.
    const bool ok = path && profileReplaceFile(path, kHeader);
    if (!ok && path && cacheFilePath() == path) {
        gOff = true;
    }
    clock().sleepMs(kResetPauseMs);
}

bool storeName(const char* address, const char* name)
{
    char now[24];
    std::snprintf(now, sizeof now, "%lld", static_cast<long long>(clock().now()));
    ensureCacheFile();
    if (gOff || !address || !name) {
        return false;
    }
    char key[kAddressKeyCapacity];
    const char* section = addressKey(address, key);
    // The name, then the time only if the name was written.
    const ProfileKeyWrite writes[2] = {
        {"name", name},
        {"time", now },
    };
    return profileWriteKeys(cacheFile(), section, writes, 2) == 2;
}

bool storeAddress(const char* name, const char* address)
{
    char now[24];
    std::snprintf(now, sizeof now, "%lld", static_cast<long long>(clock().now()));
    ensureCacheFile();
    if (gOff || !address || !name) {
        return false;
    }
    char value[kAddressKeyCapacity];
    const ProfileKeyWrite writes[2] = {
        {"address", addressKey(address, value)},
        {"time",         now                     },
    };
    return profileWriteKeys(cacheFile(), name, writes, 2) == 2;
}

bool fetchName(const char* address, char* name, std::size_t size)
{
    const std::int64_t now = clock().now();
    ensureCacheFile();
    if (gOff || !address) {
        copyText(kNoName, name, size);
        return false;
    }
    char key[kAddressKeyCapacity];
    const char* section = addressKey(address, key);
    char time[49];
    // The name at most size - 2 characters, as the callers expect; both keys in one lookup.
    ProfileKeyRead reads[2] = {
        {"name", kNoName, name, size > 0 ? size - 1 : 0},
        {"time", "0",     time, sizeof time            },
    };
    profileReadKeys(cacheFile(), section, reads, 2);
    const bool hit = reads[0].count != 0 && std::strcmp(name, kNoName) != 0;
    return fresh(reads[1], now) && hit;
}

bool fetchAddress(const char* name, char* address, std::size_t size)
{
    const std::int64_t now = clock().now();
    ensureCacheFile();
    if (gOff || !name) {
        copyText(kNoAddress, address, size);
        return false;
    }
    char text[89];
    char time[49];
    ProfileKeyRead reads[2] = {
        {"address", kNoAddress, text, sizeof text},
        {"time",    "0",        time, sizeof time},
    };
    profileReadKeys(cacheFile(), name, reads, 2);
    bool hit = false;
    if (reads[0].count != 0) {
        if (!isCanonicalDottedQuad(text)) {
            normalizeDottedQuad(text, sizeof text);
        }
        hit = std::strcmp(text, kNoAddress) != 0;
    }
    hit = fresh(reads[1], now) && hit;
    copyText(text, address, size);
    return hit;
}

void cacheBeginOperation() { gOff = false; }

void resetLookupCacheForTests()
{
    std::lock_guard lock(gPathMutex);
    gPath.clear();
    gHandle = ProfileHandle{};
    gPathBuilt = false;
    gOff = false;
    gVerified = kNotVerified;
    gDurationSeconds = 7200;
}

} // namespace tandril
