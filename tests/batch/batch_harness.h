// Runs batches and probes as the main window does: a headless dialog whose UI thread hands
// each completion message to the reverse or forward completion by forwardMode, the start
// protocol, a manual clock (the pauses do not sleep), a fresh working directory with its work
// files, and a window that records every state word and progress text the run shows.
#pragma once

#include "batch/batch_runs.h"
#include "engine/lookup_engine.h"
#include "engine/task_table.h"
#include "nameservice/name_service.h"
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "tests/support/temp_dir.h"
#include "ui/headless/headless_host.h"
#include "window/clock.h"
#include "window/control_ids.h"
#include "window/forwarding_dialog_host.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandril::test {

inline const DialogTemplate& batchTestTemplate()
{
    static const DialogTemplate t = [] {
        DialogTemplate d{"BATCH_TEST_DIALOG", "batch test", 300, 200, true, {}};
        for (int id : {kIdProbeStart, kIdProbeEnd, 151, 152, 153, 154, 155, 156, 157}) {
            d.controls.push_back({id, ControlKind::ReadOnlyEdit, "", 0, 0, 50, 10});
        }
        d.controls.push_back({158, ControlKind::ProgressBar, "", 0, 0, 50, 10});
        return d;
    }();
    return t;
}

// The main window's routing of completion messages.
class CompletionRouter final : public DialogProcedure
{
public:
    CompletionRouter(LookupEngine& engine, const RunControl& run) : m_engine(engine), m_run(run) {}
    bool handle(DialogHost&, unsigned message, std::uintptr_t wParam, long lParam) override
    {
        if (message >= kCompletionMessageBase
            && message < kCompletionMessageBase + kMaxLookupsInFlight) {
            const int slot = static_cast<int>(message - kCompletionMessageBase);
            if (m_run.forwardMode) {
                m_engine.handleForwardRunCompletion(slot, wParam, lParam);
            } else {
                m_engine.handleReverseRunCompletion(slot, wParam, lParam);
            }
            return true;
        }
        return false;
    }

private:
    LookupEngine& m_engine;
    const RunControl& m_run;
};

// The headless dialog, with a record of what controls 154 and 157 were set to, in order.
class RecordingWindow final : public ForwardingDialogHost
{
public:
    explicit RecordingWindow(HeadlessDialog& inner) : ForwardingDialogHost(inner) {}

    std::vector<std::string> states() const
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    std::vector<std::string> progressTexts() const
    {
        std::lock_guard lock(m_mutex);
        return m_progress;
    }
    void clearRecords()
    {
        std::lock_guard lock(m_mutex);
        m_states.clear();
        m_progress.clear();
    }

    // Called with every text set, before the control shows it (set before a run starts).
    void onSetText(std::function<void(int, const std::string&)> hook) { m_hook = std::move(hook); }

    void setText(int id, const char* text) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (id == kIdStateWord) {
                m_states.emplace_back(text);
            } else if (id == kIdPercent) {
                m_progress.emplace_back(text);
            }
        }
        if (m_hook) {
            m_hook(id, text);
        }
        ForwardingDialogHost::setText(id, text);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_states;
    std::vector<std::string> m_progress;
    std::function<void(int, const std::string&)> m_hook;
};

enum class BatchRun {
    Reverse,
    Forward,
    Probe,
};

class BatchHarness
{
public:
    // service: the name service the engine uses (the test owns it); clock: the one the run
    // pauses and waits on (the harness's manual clock when null).
    explicit BatchHarness(NameService* service, Clock* clock = nullptr)
        : m_clock(clock ? *clock : m_manualClock), m_status(m_run, m_clock, &m_system),
          m_cache(m_clock), m_engine(m_cache, service, m_run, &m_system),
          m_runs(m_engine, m_occurrences, m_cache, m_settings, m_run, m_status, m_clock),
          m_router(m_engine, m_run)
    {
        if (!m_occurrences.createWorkFiles()) {
            ADD_FAILURE() << "work files";
        }
        m_cache.ensureCacheFile();
        m_ui = std::thread([this] { m_system.runModal(batchTestTemplate(), m_router); });
        HeadlessDialog* dialog = m_system.waitForDialog("BATCH_TEST_DIALOG");
        if (!dialog) {
            throw std::runtime_error("test dialog did not open");
        }
        m_window = std::make_unique<RecordingWindow>(*dialog);
        m_dialog = dialog;
    }

    ~BatchHarness()
    {
        waitDone();
        m_worker.join();
        m_dialog->send([this] { m_dialog->endDialog(0); });
        m_ui.join();
        m_occurrences.deleteWorkFiles();
    }
    BatchHarness(const BatchHarness&) = delete;
    BatchHarness& operator=(const BatchHarness&) = delete;

    const TempDir& dir() const { return m_dir; }
    RecordingWindow& window() { return *m_window; }
    HeadlessDialog& dialog() { return *m_dialog; }
    HeadlessWindowSystem& system() { return m_system; }
    ManualClock& manualClock() { return m_manualClock; }
    RunControl& run() { return m_run; }
    BatchRuns& runs() { return m_runs; }
    TaskTable& tasks() { return m_engine.tasks(); }
    LookupCache& cache() { return m_cache; }
    OccurrenceStore& occurrences() { return m_occurrences; }
    const SettingsFile& settings() const { return m_settings; }
    SettingsFile& settings() { return m_settings; }
    // The option set a start of that kind copies.
    OutputOptions& options(RunKind kind) { return m_optionSets[kind]; }

    // The start protocol, then the worker. input/output are paths (or range texts for a probe
    // in start/end).
    void start(BatchRun run,
               const std::string& input,
               const std::string& output,
               const std::string& end = {})
    {
        RunControl& rc = m_run;
        ASSERT_EQ(rc.ready.load(), 1);
        rc.ready = 0;
        BatchInputs batch;
        ProbeInputs probe;
        if (run == BatchRun::Probe) {
            input.copy(probe.rangeStartText, sizeof probe.rangeStartText - 1);
            end.copy(probe.rangeEndText, sizeof probe.rangeEndText - 1);
            output.copy(probe.outputPath, sizeof probe.outputPath - 1);
            probe.options = m_optionSets[RunKind::RunProbe];
        } else {
            input.copy(batch.inputPath, sizeof batch.inputPath - 1);
            output.copy(batch.outputPath, sizeof batch.outputPath - 1);
            batch.options = m_optionSets[run == BatchRun::Forward ? RunKind::RunForwardBatch
                                                                  : RunKind::RunReverseBatch];
        }
        rc.cancelRequested = 0;
        rc.running = 1;
        rc.forwardMode = run == BatchRun::Forward ? 1 : 0;
        DialogHost* w = m_window.get();
        m_status.ResetStatus(w);
        m_status.ShowState(w, run == BatchRun::Probe ? "PROBING - Setup" : "RUNNING");
        rc.spinnerActive = 1;
        m_window->clearRecords();
        BatchRuns& runs = m_runs;
        m_worker.start([&runs, w, run, batch, probe] {
            if (run == BatchRun::Reverse) {
                runs.runReverseBatch(w, batch);
            } else if (run == BatchRun::Forward) {
                runs.runForwardBatch(w, batch);
            } else {
                runs.runRangeProbe(w, probe);
            }
        });
    }

    bool waitDone(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        const bool done = m_system.waitUntil([this] { return m_run.ready.load() == 1; }, timeout);
        if (done) {
            m_worker.join();
            m_system.flush();
        }
        return done;
    }

    std::string state() { return m_window->text(kIdStateWord); }

private:
    TempDir m_dir;
    ScopedChdir m_cd{m_dir.path()}; // before the stores, whose files are the directory's
    ManualClock m_manualClock;
    Clock& m_clock;
    HeadlessWindowSystem m_system;
    RunControl m_run;
    StatusDisplay m_status;
    OutputOptionSets m_optionSets;
    SettingsFile m_settings{makeFullPath(kSettingsFileName)};
    LookupCache m_cache;
    OccurrenceStore m_occurrences;
    LookupEngine m_engine;
    BatchRuns m_runs;
    CompletionRouter m_router;
    std::thread m_ui;
    HeadlessDialog* m_dialog = nullptr;
    std::unique_ptr<RecordingWindow> m_window;
    WorkerThread m_worker;
};

// The lines of a file split at CR LF (the last line end required).
inline std::vector<std::string> crlfLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back("<no CR LF>" + bytes.substr(at));
            break;
        }
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

} // namespace tandril::test
