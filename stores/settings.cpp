// The settings file: cache duration in minutes and the three output option sets, read
// with the classic defaults and written back key by key in a fixed order. Keys this
// program does not write (the name-service keys) stay in the file as they are.
#include "stores/settings.h"

#include "output/output_options.h"
#include "stores/input_file.h"
#include "stores/lookup_cache.h"
#include "stores/profile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tandril {
namespace {

constexpr const char* kGeneral = "general";
constexpr long kDefaultMinutes = 60;
constexpr long kNegativeMinutes = 120;
constexpr int kOverflowSeconds = 7200;

const char* const kFlagKeys[4] = {"include_invalid_results", "list_only_found",
                                  "verify_result_validity", "fixed_length_output"};

// The flags in the order of kFlagKeys.
constexpr std::int32_t OutputOptions::*kFlags[4] = {
    &OutputOptions::includeInvalidResults, &OutputOptions::listOnlyFound,
    &OutputOptions::verifyResultValidity, &OutputOptions::fixedLengthOutput};

// "%ld": blanks, a sign, digits. False when there is no number (the default applies).
bool readLong(const char* p, long* out)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (v > (LONG_MAX - digit) / 10) {
            v = LONG_MAX; // as strtol clamps
            break;
        }
        v = v * 10 + digit;
    }
    *out = negative ? (v == LONG_MAX ? LONG_MIN : -v) : v;
    return true;
}

int secondsFromMinutes(long minutes)
{
    if (minutes < 0) {
        minutes = kNegativeMinutes;
    }
    if (minutes > INT32_MAX / 60) {
        return kOverflowSeconds;
    }
    return static_cast<int>(minutes * 60);
}

// The file exists and cannot be read: a directory, or no permission.
bool unreadable(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    struct stat st
    {
    };
    const bool directory = ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode);
    ::close(fd);
    return directory;
}

// Settings that come through a pipe or a device are read once, whole (a signal ends the
// wait for them), into an anonymous memory file that the profile reads as it reads
// any file; it stays open for the life of the process. Null when they could not be read.
const char* streamedSettings(const char* path)
{
    constexpr std::size_t kLimit = 1 << 20;
    static std::mutex mutex;
    static std::deque<std::string> copies; // their texts never move
    std::string text;
    if (!readWholeInput(path, text, kLimit, interruptStopCheck())) {
        return nullptr;
    }
    const int fd = ::memfd_create("tandril-settings", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard lock(mutex);
    copies.push_back("/proc/self/fd/" + std::to_string(fd));
    return copies.back().c_str();
}

ResolverConfig loadResolver(const char* path)
{
    ResolverConfig resolver;
    std::vector<char> text(4096);
    getPrivateProfileString(kGeneral, "name_servers", "", text.data(), text.size(), path);
    const char* p = text.data();
    while (*p) {
        while (*p == ',' || *p == ' ' || *p == '\t') {
            ++p;
        }
        const char* start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t') {
            ++p;
        }
        if (p > start) {
            resolver.servers.emplace_back(start, p);
        }
    }
    const int timeout = getPrivateProfileInt(kGeneral, "lookup_timeout_ms", 0, path);
    const int tries = getPrivateProfileInt(kGeneral, "lookup_tries", 0, path);
    resolver.timeoutMs = timeout > 0 ? timeout : 0;
    resolver.tries = tries > 0 ? tries : 0;
    // A number outside the range is clamped into it; no number at all is the default.
    char number[40];
    getPrivateProfileString(kGeneral, "lookups_in_flight", "", number, sizeof number, path);
    long inFlight = kDefaultLookupsInFlight;
    if (readLong(number, &inFlight)) {
        inFlight = std::clamp<long>(inFlight, kMinLookupsInFlight, kMaxLookupsInFlight);
    }
    resolver.lookupsInFlight = static_cast<int>(inFlight);
    getPrivateProfileString(kGeneral, "queries_per_second", "", number, sizeof number, path);
    long perSecond = 0;
    if (readLong(number, &perSecond)) {
        perSecond = std::clamp<long>(perSecond, 0, kMaxQueriesPerSecond);
    }
    resolver.queriesPerSecond = static_cast<int>(perSecond);
    return resolver;
}

// A key of section "general" where 1 is on and anything else off, written only when the file
// means otherwise: a file that never had the key, or has it as it stands, keeps its bytes.
void saveGeneralFlag(const char* key, bool on, const char* path)
{
    if ((getPrivateProfileInt(kGeneral, key, 0, path) == 1) != on) {
        writePrivateProfileString(kGeneral, key, on ? "1" : "0", path);
    }
}

} // namespace

std::string workingDirectory()
{
    std::vector<char> buffer(512);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

std::string makeFullPath(const std::string& path)
{
    if (path.find('/') != std::string::npos) {
        return path;
    }
    const std::string dir = workingDirectory();
    if (dir.empty()) {
        return path;
    }
    return dir.back() == '/' ? dir + path : dir + '/' + path;
}

SettingsFile::SettingsFile(std::string path) : m_path(std::move(path))
{
    m_resolver.lookupsInFlight = kDefaultLookupsInFlight;
}

void SettingsFile::setLookupsInFlight(int lookupsInFlight)
{
    m_resolver.lookupsInFlight =
        std::clamp(lookupsInFlight, kMinLookupsInFlight, kMaxLookupsInFlight);
}

bool SettingsFile::load(const char* path, OutputOptionSets& sets, LookupCache& cache)
{
    if (path != nullptr && isStreamInput(path)) {
        path = streamedSettings(path);
        if (path == nullptr) {
            return false;
        }
    }
    const bool readable = !unreadable(path);

    char text[40];
    getPrivateProfileString(kGeneral, "cache_duration_minutes", "60", text, sizeof text, path);
    long minutes = kDefaultMinutes;
    if (!readLong(text, &minutes)) {
        minutes = kDefaultMinutes; // empty or not a number: as if absent
    }
    cache.setDurationSeconds(secondsFromMinutes(minutes));

    for (int k = 0; k < kRunKindCount; ++k) {
        char section[16];
        std::snprintf(section, sizeof section, "OPTION%02d", k);
        const OutputOptions defaults;
        OutputOptions& set = sets.sets[k];
        auto read = [&](const char* key, std::int32_t fallback) {
            const int v = getPrivateProfileInt(section, key, -1, path);
            return v == -1 ? fallback : v;
        };
        for (int i = 0; i < 4; ++i) {
            set.*kFlags[i] = read(kFlagKeys[i], defaults.*kFlags[i]);
        }
        set.whichDelimiter = static_cast<DelimiterKind>(
            read("which_delimiter", static_cast<std::int32_t>(defaults.whichDelimiter)));
        for (int i = 0; i < kFieldCount; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "FORMAT%02d", i);
            set.fields[i] = static_cast<FieldKind>(read(key, i + 1));
        }
    }
    m_resolver = loadResolver(path);
    m_lineEndLf = getPrivateProfileInt(kGeneral, "line_end_lf", 0, path) == 1;
    m_outputJsonl = getPrivateProfileInt(kGeneral, "output_jsonl", 0, path) == 1;
    m_ipv6 = getPrivateProfileInt(kGeneral, "ipv6", 0, path) == 1;
    m_loadedPath = path;
    return readable;
}

// As lookups_in_flight: a file that never had the key keeps its bytes while it is off.
void SettingsFile::save(const OutputOptionSets& sets, const LookupCache& cache) const
{
    const char* p = m_path.c_str();
    char value[24];
    std::snprintf(value, sizeof value, "%ld", static_cast<long>(cache.durationSeconds() / 60));
    writePrivateProfileString(kGeneral, "cache_duration_minutes", value, p);
    // Written once it differs from the default or the file has it: a file that never had
    // the key keeps its bytes.
    char stored[8];
    const bool present =
        getPrivateProfileString(kGeneral, "lookups_in_flight", "\x01", stored, sizeof stored, p)
            != 1
        || stored[0] != '\x01';
    if (present || lookupsInFlight() != kDefaultLookupsInFlight) {
        std::snprintf(value, sizeof value, "%d", lookupsInFlight());
        writePrivateProfileString(kGeneral, "lookups_in_flight", value, p);
    }
    saveGeneralFlag("output_jsonl", m_outputJsonl, p);
    saveGeneralFlag("ipv6", m_ipv6, p);
    for (int k = 0; k < kRunKindCount; ++k) {
        char section[16];
        std::snprintf(section, sizeof section, "OPTION%02d", k);
        const OutputOptions& set = sets.sets[k];
        auto put = [&](const char* key, std::int32_t v) {
            std::snprintf(value, sizeof value, "%d", static_cast<int>(v));
            writePrivateProfileString(section, key, value, p);
        };
        for (int i = 0; i < 4; ++i) {
            put(kFlagKeys[i], set.*kFlags[i] != 0 ? 1 : 0);
        }
        put("which_delimiter", static_cast<std::int32_t>(set.whichDelimiter));
        for (int i = 0; i < kFieldCount; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "FORMAT%02d", i);
            put(key, static_cast<std::int32_t>(set.fields[i]));
        }
    }
    profileFlush(p);
}

} // namespace tandril
