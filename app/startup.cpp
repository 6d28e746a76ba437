// Start-up and shutdown, in a fixed order: work files (without them nothing else runs),
// task table, settings, name service, cache mark, the main window; then settings saved and
// the farewell shown unless the run was unattended, the name service stopped, pending
// profile writes flushed and the work files deleted.
#include "app/startup.h"

#include "app/command_line.h"
#include "app/exit_status.h"
#include "app/run_summary.h"
#include "stores/profile.h"
#include "stores/system_reason.h"
#include "ui/program_state.h"
#include "ui/templates.h"
#include "window/dialog_host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tandril {

namespace {

// The system's reason why a file that exists cannot be read.
std::string unreadableReason(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return systemReason(errno);
    }
    ::close(fd);
    return systemReason(EISDIR);
}

} // namespace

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

    // A settings file that exists but cannot be read would leave a run on other name
    // servers and options than the user's: an unattended run does not start, the window
    // says so once and goes on with the defaults (and does not write over the file).
    const bool settingsRead =
        state.settings.load(state.settings.path().c_str(), state.optionSets, state.cache);
    if (!settingsRead) {
        const std::string& path = state.settings.path();
        const std::string message = "Cannot open file: " + path;
        state.windows.messageBox(message.c_str(), "Can't open", BoxIcon::Warning);
        printReason(path, unreadableReason(path));
        if (commandLine.selectsRun()) {
            state.occurrences.deleteWorkFiles();
            return kExitRunFailed;
        }
    }

    // Started after the settings: they name the servers, the timeout and the tries.
    NameService* names = state.names;
    int startupResult = 1;
    std::string startupReason;
    if (names != nullptr) {
        if (names->configure(state.settings.resolver())) {
            startupResult = names->startup(state.dialogs.socketsInfo);
        } else {
            startupReason = unusableServersReason(state.settings.resolver().servers);
        }
    }

    state.cache.ensureCacheFile();

    // An unattended run whose name service did not start has nothing to run: it fails
    // without rewriting the settings or waiting on the farewell.
    const bool unattendedFailure = startupResult != 0 && commandLine.selectsRun();
    if (startupResult != 0) {
        state.windows.messageBox("Could not load Windows Sockets DLL.", windowTitle(),
                                 BoxIcon::Error);
        printReason(state.settings.path(), startupReason);
        if (unattendedFailure) {
            autoRun.unattended = 1;
            autoRun.failed = 1;
        }
    } else {
        parts.runMainWindow();
    }
    state.worker.join();
    if (parts.runEnded) {
        parts.runEnded(state, autoRun);
    }

    const bool unattended = autoRun.unattended != 0;
    if (!unattended && settingsRead) {
        state.settings.save(state.optionSets, state.cache);
    }
    if (names != nullptr) {
        names->cleanup();
    }
    if (!unattended) {
        state.occurrences.writeCounts(); // an unattended run's file is deleted unread below
    }
    profileFlushAll();
    if (!unattended && parts.runFarewell) {
        parts.runFarewell();
    }
    state.occurrences.deleteWorkFiles();

    if (!unattended) {
        return kExitOk;
    }
    if (autoRun.usageRefused != 0) {
        return kExitUsage;
    }
    if (autoRun.failed != 0 || state.runs.lastRunOutcome() == RunOutcome::Failed) {
        return kExitRunFailed;
    }
    const ServerQueryCounts queries =
        names != nullptr ? names->serverQueryCounts() : ServerQueryCounts{};
    if (autoRun.started != 0 && noServerAnswered(queries.completed, queries.unanswered)) {
        return kExitNoAnswer;
    }
    return kExitOk;
}

} // namespace tandril
