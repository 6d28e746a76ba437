// The settings file "tandril.ini": cache duration and the three output option sets, and the
// name-service keys of section "general".
#pragma once

#include "nameservice/name_service.h"

#include <string>

namespace tandril {

class LookupCache;
struct OutputOptionSets;

inline constexpr const char* kSettingsFileName = "tandril.ini";

// The working directory, whatever its length (empty if it cannot be read).
std::string workingDirectory();
// A text containing '/' stays as it is; otherwise it becomes working directory + '/' + text.
std::string makeFullPath(const std::string& path);

class SettingsFile
{
public:
    // The settings at path (start-up: "tandril.ini" of the working directory).
    explicit SettingsFile(std::string path);

    // Where save() writes.
    const std::string& path() const { return m_path; }

    // Loads the cache duration into cache and every option set into sets (defaults for what
    // is absent), and the name-service keys into resolver(). False when the file exists but
    // cannot be read.
    bool load(const char* path, OutputOptionSets& sets, LookupCache& cache);
    // Writes the cache duration and every option set to path(), key by key in a fixed order.
    void save(const OutputOptionSets& sets, const LookupCache& cache) const;

    // Name-service settings read by the last load ("name_servers", "lookup_timeout_ms",
    // "lookup_tries"); empty/0 when absent.
    const ResolverConfig& resolver() const { return m_resolver; }

private:
    std::string m_path;
    ResolverConfig m_resolver;
};

} // namespace tandril
