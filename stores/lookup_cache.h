// The persistent lookup cache "~cache2.ini": address-to-name and name-to-address entries
// with the time they were stored, fresh for cacheDurationSeconds.
#pragma once

#include <cstddef>
#include <string>

namespace tandril {

inline constexpr const char* kCacheFileName = "~cache2.ini";
inline constexpr const char* kCacheFileVersion = "Tandril 1.11";

// Seconds an entry stays fresh; 7200 until the settings are loaded.
int cacheDurationSeconds();
void setCacheDurationSeconds(int seconds);

// The cache file's full path (built on first use from the working directory).
const std::string& cacheFilePath();

void ensureCacheFile();
void resetCacheFile(const char* path);
bool storeName(const char* address, const char* name);
bool storeAddress(const char* name, const char* address);
bool fetchName(const char* address, char* name, std::size_t size);
bool fetchAddress(const char* name, char* address, std::size_t size);

// An operation starts: a cache turned off by a failed creation is tried again.
void cacheBeginOperation();
// Forgets the path and the off state (tests, a new working directory).
void resetLookupCacheForTests();

} // namespace tandril
