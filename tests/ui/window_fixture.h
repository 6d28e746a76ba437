// A main window on the headless host, run on a UI thread of its own, with the scripted name
// service, fresh work files and a program state of its own, in a temporary working
// directory. Tests drive it as the user would (click, type, close) and read its controls.
#pragma once

#include "batch/batch_runs.h"
#include "engine/task_table.h"
#include "nameservice/scripted_name_service.h"
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "tests/support/temp_dir.h"
#include "ui/headless/headless_host.h"
#include "ui/main_window.h"
#include "ui/program_state.h"
#include "ui/templates.h"
#include "window/control_ids.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace tandril::test {

class MainWindowFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_chdir.emplace(dir.path());
        // After the change of directory: the state's files are those of the working directory.
        state.emplace(windows, &names, clock);
        ASSERT_TRUE(state->occurrences.createWorkFiles());
        names.startup(state->dialogs.socketsInfo);
    }

    void TearDown() override
    {
        if (ui.joinable()) {
            if (window != nullptr && !window->ended()) {
                names.setManualCompletion(false);
                names.completeAll();
                windows.waitUntil([this] { return state->run.ready.load() == 1; });
                windows.requestClose();
            }
            ui.join();
        }
        if (state) {
            state->worker.join();
            names.cleanup();
            state->occurrences.deleteWorkFiles();
        }
        procedure.reset();
        state.reset();
        m_chdir.reset();
    }

    // Opens the main window on its UI thread and waits until its opening has been handled.
    // autoRun drives an unattended run from the window's timer (none: the user alone).
    void openWindow(AutoRunDriver* autoRun = nullptr)
    {
        procedure.emplace(state->windowParts(), autoRun);
        ui = std::thread([this] { windows.runModal(mainDialogTemplate(), *procedure); });
        window = windows.waitForDialog("TANDRIL_DIALOG");
        ASSERT_NE(window, nullptr);
        windows.flush();
    }

    // Clicks and waits until the click has been handled.
    void click(int id)
    {
        windows.click(id);
        windows.flush();
    }

    bool waitForState(const std::string& word)
    {
        return windows.waitUntil([&] { return window->text(kIdStateWord) == word; });
    }

    bool waitIdleAgain()
    {
        return windows.waitUntil([this] { return state->run.ready.load() == 1; });
    }

    TempDir dir;
    ScriptedNameService names;
    HeadlessWindowSystem windows;
    SystemClock clock;
    std::optional<ProgramState> state;
    std::optional<MainWindowProcedure> procedure;
    std::thread ui;
    HeadlessDialog* window = nullptr;

private:
    std::optional<ScopedChdir> m_chdir;
};

} // namespace tandril::test
