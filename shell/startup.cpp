// Start-up and shutdown, in a fixed order: work files (without them nothing else runs),
// task table, settings, name service, cache mark, the main window; then settings saved and
// the farewell shown unless the run was unattended, the name service stopped, pending
// profile writes flushed and the work files deleted.
#include "shell/startup.h"

#include "batch/batch_runs.h"
#include "engine/task_table.h"
#include "shell/command_line.h"
#include "shell/dialog_host.h"
#include "shell/run_control.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "stores/settings.h"

#include <cstdio>

namespace tandril {

namespace {

std::string buildWindowTitle()
{
    char text[64];
    std::snprintf(text, sizeof text, "%s  -  %s", "Tandril 1.11",
                  sizeof(void*) == 8 ? "(64-bit)" : "(32-bit)");
    return text;
}

SocketsInfo gSocketsInfo;

} // namespace

const char* windowTitle()
{
    static const std::string title = buildWindowTitle();
    return title.c_str();
}

SocketsInfo& socketsInfo() { return gSocketsInfo; }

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
            parts.names->configure(resolverSettings()) ? parts.names->startup(gSocketsInfo) : 1;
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
