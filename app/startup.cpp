// Start-up and shutdown, in a fixed order: work files (without them nothing else runs),
// task table, settings, name service, cache mark, the main window; then settings saved and
// the farewell shown unless the run was unattended, the name service stopped, pending
// profile writes flushed and the work files deleted.
#include "app/startup.h"

#include "app/command_line.h"
#include "batch/batch_runs.h"
#include "engine/task_table.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "ui/dialogs.h"
#include "ui/templates.h"
#include "window/dialog_host.h"
#include "window/run_control.h"

#include <cstdio>

namespace tandril {

int runProgram(const ProgramParts& parts)
{
    windowTitle();

    if (!createWorkFiles()) {
        parts.windows->messageBox("Cannot Set Up Temp Files", "Fatal Error", BoxIcon::Warning);
        return kExitSetupFailed;
    }

    clearAllTasks();

    setSettingsFilePath(makeFullPath("tandril.ini"));
    loadSettings(settingsFilePath().c_str());

    // Started after the settings: they name the servers, the timeout and the tries.
    int startupResult = 1;
    if (parts.names != nullptr) {
        setNameService(parts.names);
        startupResult =
            parts.names->configure(resolverSettings()) ? parts.names->startup(socketsInfo()) : 1;
    }

    ensureCacheFile();

    // An unattended run whose name service did not start has nothing to run: it fails
    // without rewriting the settings or waiting on the farewell.
    const bool unattendedFailure = startupResult != 0 && commandLineSelectsRun();
    if (startupResult != 0) {
        parts.windows->messageBox("Could not load Windows Sockets DLL.", windowTitle(),
                                  BoxIcon::Error);
        if (unattendedFailure) {
            autoRun().unattended = 1;
            autoRun().failed = 1;
        }
    } else {
        parts.runMainWindow();
    }
    joinWorker();

    const bool unattended = autoRun().unattended != 0;
    if (!unattended) {
        saveSettings();
    }
    if (parts.names != nullptr) {
        parts.names->cleanup();
    }
    profileFlushAll();
    if (!unattended && parts.runFarewell) {
        parts.runFarewell();
    }
    deleteWorkFiles();

    if (unattended && (autoRun().failed != 0 || lastRunOutcome() == RunOutcome::Failed)) {
        return kExitRunFailed;
    }
    return kExitOk;
}

} // namespace tandril
