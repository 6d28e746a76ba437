// The program's state as start-up makes it, for a window test (TestProgram, on which the
// headless fixture below and the Qt host's window fixture stand), and a main window on the
// headless host, run on a UI thread of its own, with the scripted name service, fresh work
// files and a program state of its own, in a temporary working directory. Tests drive it as
// the user would (click, type, close) and read its controls.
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

// A program state of a test's own in a temporary working directory, made as start-up makes
// it: its work files created and the name service started. finish() is shutdown's part: the
// worker joined, the name service cleaned up, the work files deleted.
class TestProgram
{
public:
    TestProgram() : m_chdir(dir.path()) {}
    ~TestProgram() { finish(); }
    TestProgram(const TestProgram&) = delete;
    TestProgram& operator=(const TestProgram&) = delete;

    // After the change of directory: the state's files are those of the working directory.
    void start(WindowSystem& windows, NameService& names)
    {
        m_names = &names;
        state.emplace(windows, &names, clock);
        ASSERT_TRUE(state->occurrences.createWorkFiles());
        ASSERT_EQ(names.startup(state->dialogs.socketsInfo), 0);
    }
    void finish()
    {
        if (state && m_names != nullptr) {
            state->worker.join();
            m_names->cleanup();
            state->occurrences.deleteWorkFiles();
            m_names = nullptr;
        }
    }
    bool ready() const { return state->run.ready.load() == 1; }

    TempDir dir;
    SystemClock clock;

private:
    ScopedChdir m_chdir; // given back after the state went

public:
    std::optional<ProgramState> state; // from start on

private:
    NameService* m_names = nullptr;
};

class MainWindowFixture : public ::testing::Test
{
protected:
    void SetUp() override { program.start(windows, names); }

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
        program.finish();
        procedure.reset();
        state.reset();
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

    TestProgram program;
    TempDir& dir = program.dir;
    SystemClock& clock = program.clock;
    std::optional<ProgramState>& state = program.state;
    ScriptedNameService names;
    HeadlessWindowSystem windows;
    std::optional<MainWindowProcedure> procedure;
    std::thread ui;
    HeadlessDialog* window = nullptr;
};

} // namespace tandril::test
