// The program's state, created once at start-up (app/ owns it) and handed down by reference:
// the run flags, the status display and the worker, the option sets, the stores, the lookup
// engine with its task table, the runs and what the dialogs keep. It sits here, below the
// program's assembly, so that every test of the window makes its own with the same wiring.
// Nothing of it is process-wide.
#pragma once

#include "batch/batch_runs.h"
#include "engine/immediate_lookup.h"
#include "engine/lookup_engine.h"
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/settings.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "window/clock.h"
#include "window/run_control.h"
#include "window/status_display.h"

namespace tandril {

class NameService;
class WindowSystem;

struct ProgramState
{
    // The paths of the settings, cache and work files are those of the working directory at
    // this moment. names may be null (every lookup then fails to start).
    ProgramState(WindowSystem& windows, NameService* names, Clock& clock);
    ProgramState(const ProgramState&) = delete;
    ProgramState& operator=(const ProgramState&) = delete;

    // What the main window procedure works on.
    MainWindowParts windowParts();

    WindowSystem& windows;
    NameService* names;
    Clock& clock;
    RunControl run;
    StatusDisplay status;
    OutputOptionSets optionSets;
    SettingsFile settings;
    LookupCache cache;
    OccurrenceStore occurrences;
    LookupEngine engine;
    ImmediateLookups immediate;
    BatchRuns runs;
    DialogState dialogs;
    // Last, so that it is destroyed first: its destructor joins a worker still using the rest.
    WorkerThread worker;
};

} // namespace tandril
