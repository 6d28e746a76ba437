// The main window "TANDRIL_DIALOG": every button with its gating, the starts of the
// immediate lookups, the probe and both batches, completion routing, timer 3, close
// handling, file selection and the centring of dialogs.
#pragma once

#include "nameservice/name_service.h"
#include "output/output_options.h"
#include "window/dialog_host.h"

#include <string>

namespace tandril {

class BatchRuns;
class Clock;
class ImmediateLookups;
class LookupCache;
class LookupEngine;
class SettingsFile;
class StatusDisplay;
class WorkerThread;
struct DialogState;
struct OutputOptionSets;
struct RunControl;

inline constexpr int kMainTimerId = 3;
inline constexpr int kMainTimerFirstMs = 500;
inline constexpr int kMainTimerMs = 220;
// The completion messages of every slot a run may have (lookups_in_flight at most 10,000).
inline constexpr unsigned kLastCompletionMessage =
    kCompletionMessageBase + static_cast<unsigned>(kMaxLookupsInFlight) - 1;

// The unattended run a command line asks for. The main window hands it its opening, every
// tick of timer 3 and every start it refused; it lives above the window's layer.
class AutoRunDriver
{
public:
    virtual ~AutoRunDriver() = default;
    // The window's opening: fills its fields from the options.
    virtual void open(DialogHost& window) = 0;
    // Every tick of timer 3: starts, watches and ends the selected operation.
    virtual void tick(DialogHost& window, DialogProcedure& mainProcedure) = 0;
    // A start was refused (an empty or overlong path field).
    virtual void startRefused() = 0;
};

// What the main window works on, each part owned by the program's state and outliving the
// window.
struct MainWindowParts
{
    RunControl& run;
    StatusDisplay& status;
    WorkerThread& worker;
    Clock& clock;
    LookupEngine& engine;        // completions
    ImmediateLookups& immediate; // buttons 511 and 512, the local host
    BatchRuns& runs;             // the probe and both batches
    OutputOptionSets& optionSets;
    LookupCache& cache;     // the performance options
    SettingsFile& settings; // the performance options' lookups in flight
    DialogState& dialogs;   // the version dialog's report, helpOpened
};

class MainWindowProcedure final : public DialogProcedure
{
public:
    // Without a driver the window only answers its user.
    explicit MainWindowProcedure(const MainWindowParts& parts, AutoRunDriver* autoRun = nullptr)
        : m_parts(parts), m_autoRun(autoRun)
    {
    }
    bool handle(DialogHost& window, unsigned message, std::uintptr_t wParam, long lParam) override;

private:
    void open(DialogHost& window);
    void command(DialogHost& window, int id, unsigned notification);
    void tick(DialogHost& window);
    // The destroy handling: ends the window while ready, else the busy warning.
    bool destroy(DialogHost& window);
    void startLookup(DialogHost& window, int id);
    void startProbe(DialogHost& window);
    void startBatch(DialogHost& window, bool forward);
    void openOutputOptions(DialogHost& window, RunKind runKind);
    // A probe whose walk would pass 255.255.255.255 goes ahead only when the user says so.
    bool probeConfirmed(DialogHost& window, const char* start, const char* end);
    // A start that cannot go ahead: ready again, and the driver told.
    void refuseStart();

    MainWindowParts m_parts;
    AutoRunDriver* m_autoRun;
    bool m_ended = false;
};

// Centres the dialog on the screen, keeping its size.
void centreOnScreen(DialogHost& dialog);
// As centreOnScreen, 14 pixels higher, never above y = 1.
void centreMainWindow(DialogHost& window);

// Lets the user pick the file of a path field: opens the chooser in the folder and with
// the name of the field's text (split at its last '/'); the field takes the chosen path
// and is left unchanged on cancel.
void browseForFile(DialogHost& window,
                   int field,
                   const char* filter,
                   const char* title,
                   const char* defaultExtension,
                   bool mustExist);

} // namespace tandril
