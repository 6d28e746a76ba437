// The procedures of the output options, performance options, version and farewell dialogs.
#pragma once

#include "nameservice/name_service.h"
#include "output/output_options.h"
#include "window/dialog_host.h"

#include <string>

namespace tandril {

class LookupCache;
class SettingsFile;

// What the dialogs keep between openings.
struct DialogState
{
    SocketsInfo socketsInfo; // what the name service reported at start-up (the version dialog)
    int helpOpened = 0;      // 1 once a Help button opened the manual
};

// Edits one option set on a copy; OK replaces the set.
class OutputOptionsProcedure final : public DialogProcedure
{
public:
    // The set of runKind among sets; Help marks state.helpOpened.
    OutputOptionsProcedure(OutputOptionSets& sets, RunKind runKind, DialogState& state)
        : m_sets(sets), m_runKind(runKind), m_state(state)
    {
    }
    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) override;

    const OutputOptions& workingOptions() const { return m_working; }
    int includeBoxState() const { return m_includeBoxState; }

private:
    void open(DialogHost& dialog);
    void accept(DialogHost& dialog);
    void close(DialogHost& dialog);
    void showIncludeBox(DialogHost& dialog);
    // A list's selection into the working copy: the delimiter's list or a field's.
    void takeSelection(int id, int selection);

    OutputOptionSets& m_sets;
    RunKind m_runKind;
    DialogState& m_state;
    OutputOptions m_working;
    int m_includeBoxState = 0;   // 0 clear, 1 ticked, 2 grayed
    int m_savedIncludeState = 0; // what 209 showed before it was grayed
    bool m_ready = false;        // list notifications count only while true
};

// The cache entry duration in minutes, and Clear Cache.
class PerformanceOptionsProcedure final : public DialogProcedure
{
public:
    PerformanceOptionsProcedure(LookupCache& cache, SettingsFile& settings, DialogState& state)
        : m_cache(cache), m_settings(settings), m_state(state)
    {
    }
    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) override;

private:
    LookupCache& m_cache;
    SettingsFile& m_settings; // lookups_in_flight
    DialogState& m_state;
    long m_minutesShown = 0;
};

inline constexpr int kVersionTimerId = 5;
inline constexpr int kFarewellTimerId = 4;
inline constexpr int kDialogTickMs = 110;
inline constexpr int kVersionTickLimit = 2000;
inline constexpr int kFarewellTickLimit = 40;

// The program's, the resolver's and the system's versions; closes itself on tick 2001.
class VersionDialogProcedure final : public DialogProcedure
{
public:
    explicit VersionDialogProcedure(const SocketsInfo& socketsInfo) : m_socketsInfo(socketsInfo) {}
    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) override;
    int ticks() const { return m_ticks; }

private:
    const SocketsInfo& m_socketsInfo;
    int m_ticks = 0;
};

// Says goodbye; closes itself on tick 41.
class FarewellDialogProcedure final : public DialogProcedure
{
public:
    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) override;
    int ticks() const { return m_ticks; }

private:
    int m_ticks = 0;
};

// "OS Version: %lx%c%lx  Build: %ld   Platform: %s  %s  %s" from uname's fields: major and
// minor of the release in hexadecimal, its third number as the build, the system's name.
std::string formatSystemVersion(const char* systemName, const char* release, const char* version);
// "%s   Reported version %d%c%d" from the resolver's description and highest version.
std::string formatResolverVersion(const SocketsInfo& info);

} // namespace tandril
