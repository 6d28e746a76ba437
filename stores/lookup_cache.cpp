// The lookup cache: two kinds of sections in one profile file, each entry with its store
// time. A cache file that cannot be created turns the cache off until the next operation
// starts, so a read-only directory costs one reset pause, not one per lookup.
#include "stores/lookup_cache.h"

#include "address/address.h"
#include "address/ipv6.h"
#include "stores/address_key.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "window/clock.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tandril {
namespace {

constexpr const char* kHeader =
    "[New Cache File]\r\n[general]\r\nversion=Tandril 1.11\r\n\r\n\r\n\r\n";
constexpr int kResetPauseMs = 2200;
constexpr const char* kNoName = "unknown";
constexpr const char* kNoAddress = "0.0.0.0";
constexpr const char* kNoAddress6 = "::";

constexpr std::uint64_t kNotVerified = ~std::uint64_t{0};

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

} // namespace

LookupCache::LookupCache(std::string path, Clock& clock)
    : m_path(std::move(path)), m_handle(profileHandle(m_path.c_str())), m_clock(clock),
      m_verified(kNotVerified)
{
}

LookupCache::LookupCache(Clock& clock) : LookupCache(makeFullPath(kCacheFileName), clock) {}

// An entry is fresh when its time exists and is no older than the duration.
bool LookupCache::fresh(const ProfileKeyRead& time, std::int64_t now) const
{
    if (time.count == 0) {
        return false;
    }
    return readTime(time.buffer) >= now - static_cast<std::int64_t>(m_durationSeconds.load());
}

void LookupCache::ensureCacheFile()
{
    if (m_off || m_disabled) {
        return;
    }
    // Taken before the read: a change while reading makes the next call look again.
    const std::uint64_t generation = profileGeneration(m_handle);
    if (generation == m_verified.load(std::memory_order_acquire)) {
        return;
    }
    char version[299];
    getPrivateProfileString("general", "version", kNoName, version, sizeof version, m_path.c_str());
    if (std::strcmp(version, kCacheFileVersion) != 0) {
        resetCacheFile(m_path.c_str());
    } else {
        m_verified.store(generation, std::memory_order_release);
    }
}

void LookupCache::resetCacheFile(const char* path)
{
    // The replacement is atomic: deleting and creating anew in one step.
    const bool ok = path && profileReplaceFile(path, kHeader);
    if (!ok && path && m_path == path) {
        m_off = true;
    }
    m_clock.sleepMs(kResetPauseMs);
}

bool LookupCache::storeName(const char* address, const char* name)
{
    char now[24];
    *std::to_chars(now, now + sizeof now - 1, static_cast<long long>(m_clock.now())).ptr = '\0';
    ensureCacheFile();
    if (m_off || m_disabled || !address || !name) {
        return false;
    }
    char key[kAddressKeyCapacity];
    const char* section = addressKey(address, key);
    // The name, then the time only if the name was written.
    const ProfileKeyWrite writes[2] = {
        {"name", name},
        {"time", now },
    };
    return noteWrite(profileWriteKeys(m_handle, section, writes, 2) == 2);
}

bool LookupCache::storeAnswer(const char* name,
                              const char* addressKeyName,
                              const char* timeKeyName,
                              const char* address)
{
    char now[24];
    *std::to_chars(now, now + sizeof now - 1, static_cast<long long>(m_clock.now())).ptr = '\0';
    ensureCacheFile();
    if (m_off || m_disabled || !address || !name) {
        return false;
    }
    char value[kAddressKeyCapacity];
    const ProfileKeyWrite writes[2] = {
        {addressKeyName, addressKey(address, value)},
        {timeKeyName,              now                     },
    };
    return noteWrite(profileWriteKeys(m_handle, name, writes, 2) == 2);
}

bool LookupCache::storeAddress(const char* name, const char* address)
{
    return storeAnswer(name, "address", "time", address);
}

bool LookupCache::readAnswer(const char* name,
                             const char* addressKeyName,
                             const char* timeKeyName,
                             const char* none,
                             char* text,
                             std::size_t textSize,
                             bool& isFresh)
{
    const std::int64_t now = m_clock.now();
    isFresh = false;
    ensureCacheFile();
    if (m_off || m_disabled || !name) {
        copyText(none, text, textSize);
        return false;
    }
    char time[49];
    ProfileKeyRead reads[2] = {
        {addressKeyName, none, text, textSize   },
        {timeKeyName,    "0",  time, sizeof time},
    };
    profileReadKeys(m_handle, name, reads, 2);
    isFresh = fresh(reads[1], now);
    return reads[0].count != 0;
}

bool LookupCache::fetchName(const char* address, char* name, std::size_t size)
{
    const std::int64_t now = m_clock.now();
    ensureCacheFile();
    if (m_off || m_disabled || !address) {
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
    profileReadKeys(m_handle, section, reads, 2);
    const bool hit = reads[0].count != 0 && std::strcmp(name, kNoName) != 0;
    return fresh(reads[1], now) && hit;
}

bool LookupCache::fetchAddress(const char* name, char* address, std::size_t size)
{
    char text[89];
    bool isFresh = false;
    bool hit = false;
    if (readAnswer(name, "address", "time", kNoAddress, text, sizeof text, isFresh)) {
        if (!isCanonicalDottedQuad(text)) {
            normalizeDottedQuad(text, sizeof text);
        }
        hit = std::strcmp(text, kNoAddress) != 0;
    }
    copyText(text, address, size);
    return isFresh && hit;
}

bool LookupCache::storeAddress6(const char* name, const char* address)
{
    return storeAnswer(name, "address6", "time6", address);
}

bool LookupCache::fetchAddress6(const char* name, char* address, std::size_t size)
{
    char text[89];
    bool isFresh = false;
    // Only a whole IPv6 address other than "::" is an answer.
    Ipv6Address parsed;
    const bool hit = readAnswer(name, "address6", "time6", kNoAddress6, text, sizeof text, isFresh)
                     && std::strchr(text, ':') && parseIpv6(text, parsed) && !isUnspecified(parsed);
    if (hit) {
        formatIpv6(parsed, text, sizeof text);
    }
    copyText(hit && isFresh ? text : kNoAddress6, address, size);
    return hit && isFresh;
}

} // namespace tandril
