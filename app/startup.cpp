// Start-up and shutdown, in a fixed order: work files (without them nothing else runs),
// task table, settings, name service, cache mark, the main window; then settings saved and
// the farewell shown unless the run was unattended, the name service stopped, pending
// profile writes flushed and the work files deleted.
#include "app/startup.h"

#include "app/command_line.h"
#include "stores/profile.h"
#include "ui/program_state.h"
#include "ui/templates.h"
#include "window/dialog_host.h"

namespace tandril {

int runProgram(ProgramState& state,
               const CommandLine& commandLine,
               AutoRun& autoRun,
               const ProgramParts& parts)
{
    windowTitle();

    if (!state.occurrences.createWorkFiles()) {
        state.windows.messageBox("Cannot Set Up Temp Files", "Fatal Error", BoxIcon::Warning);
        return kExitSetupFailed;
    }

    state.engine.tasks().clearAllTasks();

    state.settings.load(state.settings.path().c_str(), state.optionSets, state.cache);

    // Started after the settings: they name the servers, the timeout and the tries.
    NameService* names = state.names;
    int startupResult = 1;
    if (names != nullptr) {
        startupResult = names->configure(state.settings.resolver())
                            ? names->startup(state.dialogs.socketsInfo)
                            : 1;
    }

    state.cache.ensureCacheFile();

    // An unattended run whose name service did not start has nothing to run: it fails
    // without rewriting the settings or waiting on the farewell.
    const bool unattendedFailure = startupResult != 0 && commandLine.selectsRun();
    if (startupResult != 0) {
        state.windows.messageBox("Could not load Windows Sockets DLL.", windowTitle(),
                                 BoxIcon::Error);
        if (unattendedFailure) {
            autoRun.unattended = 1;
            autoRun.failed = 1;
        }
    } else {
        parts.runMainWindow();
    }
    state.worker.join();

    const bool unattended = autoRun.unattended != 0;
    if (!unattended) {
        state.settings.save(state.optionSets, state.cache);
    }
    if (names != nullptr) {
        names->cleanup();
    }
    state.occurrences.writeCounts();
    profileFlushAll();
    if (!unattended && parts.runFarewell) {
        parts.runFarewell();
    }
    state.occurrences.deleteWorkFiles();

    if (unattended && (autoRun.failed != 0 || state.runs.lastRunOutcome() == RunOutcome::Failed)) {
        return kExitRunFailed;
    }
    return kExitOk;
}

} // namespace tandril
