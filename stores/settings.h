// The settings file "tandril.ini": cache duration and the three output option sets, and the
// name-service keys of section "general".
#pragma once

#include "nameservice/name_service.h"

#include <string>

namespace tandril {

class LookupCache;
struct OutputOptionSets;

inline constexpr const char* kSettingsFileName = "tandril.ini";
inline constexpr int kMaxQueriesPerSecond = 1000000;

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
    // "lookup_tries"; empty/0 when absent), with "lookups_in_flight" (25 when absent, a
    // number outside 1..10,000 clamped into it) and "queries_per_second" (0, no cap, when
    // absent; clamped into 0..kMaxQueriesPerSecond).
    const ResolverConfig& resolver() const { return m_resolver; }
    // "line_end_lf" of section "general" by the last load: 1 ends a named output file's lines
    // with LF instead of CR LF.
    bool lineEndLf() const { return m_lineEndLf; }
    // "output_jsonl" of section "general" by the last load: 1 writes every run's items as JSON
    // lines. save() writes it only where the file says otherwise.
    bool outputJsonl() const { return m_outputJsonl; }
    // The file the last load read ("" before any): a settings file named on the command line
    // is in use as much as path() and is never written over by a run.
    const std::string& loadedPath() const { return m_loadedPath; }

    // The lookups a run keeps in flight at most; save() writes it once it is not the default
    // or the file has the key.
    int lookupsInFlight() const { return m_resolver.lookupsInFlight; }
    // Clamped into 1..10,000 (the performance options); the next run takes it.
    void setLookupsInFlight(int lookupsInFlight);

    // "ipv6" of section "general" by the last load: 1 lets the reverse batch and the probe
    // take IPv6 addresses besides IPv4 ones; 0 (the default) keeps them IPv4 only. save()
    // writes it once it is not the default or the file has the key.
    bool ipv6() const { return m_ipv6; }
    void setIpv6(bool on) { m_ipv6 = on; }

private:
    std::string m_path;
    std::string m_loadedPath;
    ResolverConfig m_resolver;
    bool m_lineEndLf = false;
    bool m_outputJsonl = false;
    bool m_ipv6 = false;
};

} // namespace tandril
