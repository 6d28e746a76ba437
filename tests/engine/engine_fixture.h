// One engine scenario: a fresh working directory with a real lookup cache on a manual clock,
// the scripted name service in manual completion mode, a recording window standing in for
// the main window (the test thread plays the UI thread and the worker), the engine with its
// own task table, option sets and run flags, and an output file.
#pragma once

#include "engine/lookup_engine.h"
#include "engine/task_table.h"
#include "nameservice/scripted_name_service.h"
#include "output/line_writer.h"
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"
#include "window/clock.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tandril::test {

class EngineScenario
{
public:
    EngineScenario()
    {
        ensureCacheFile();
        service.setManualCompletion(true);
        m_releasesBefore = tasks().releaseCounts();
        EXPECT_TRUE(out.open(m_dir.file("out.txt").c_str()));
    }
    EngineScenario(const EngineScenario&) = delete;
    EngineScenario& operator=(const EngineScenario&) = delete;

    TaskTable& tasks() { return engine.tasks(); }
    void ensureCacheFile() { cache.ensureCacheFile(); }

    // Hands every posted completion to the completion step of the run's direction.
    void pump(bool forward)
    {
        RecordingHost::Posted p{};
        while (host.takePosted(p)) {
            const int slot = static_cast<int>(p.message) - static_cast<int>(kCompletionMessageBase);
            if (forward) {
                engine.handleForwardRunCompletion(slot, p.wParam, p.lParam);
            } else {
                engine.handleReverseRunCompletion(slot, p.wParam, p.lParam);
            }
        }
    }
    // Releases one round of held completions and handles them.
    void round(bool forward)
    {
        service.completeAll();
        pump(forward);
    }
    void settle(bool forward)
    {
        while (service.pendingCount() != 0 || host.postedCount() != 0) {
            round(forward);
        }
    }

    // The lines written so far, without their CR LF; closes the file.
    std::vector<std::string> lines()
    {
        EXPECT_TRUE(out.close());
        const std::string text = m_dir.read("out.txt");
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find("\r\n", start);
            EXPECT_NE(end, std::string::npos) << "line without CR LF";
            if (end == std::string::npos) {
                break;
            }
            result.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return result;
    }

    std::optional<std::string> cachedName(const char* address)
    {
        char name[600] = {};
        if (!cache.fetchName(address, name, sizeof name)) {
            return std::nullopt;
        }
        return std::string(name);
    }
    std::optional<std::string> cachedAddress(const char* name)
    {
        char address[20] = {};
        if (!cache.fetchAddress(name, address, sizeof address)) {
            return std::nullopt;
        }
        return std::string(address);
    }

    std::uint64_t releasesOfUsedSlots()
    {
        return tasks().releaseCounts().inUse - m_releasesBefore.inUse;
    }
    std::uint64_t releasesOfFreeSlots()
    {
        return tasks().releaseCounts().alreadyFree - m_releasesBefore.alreadyFree;
    }

    OutputOptions& options(RunKind set) { return sets[set]; }
    void setCancel() { run.cancelRequested = 1; }

private:
    TempDir m_dir;
    ScopedChdir m_chdir{m_dir.path()}; // before the cache, whose file is the directory's

public:
    ManualClock clock;
    // The window outlives the service, whose thread may still be inside a post.
    RecordingHost host;
    RecordingWindowSystem boxes;
    ScriptedNameService service;
    LookupCache cache{clock};
    RunControl run;
    OutputOptionSets sets;
    LookupEngine engine{cache, &service, run, &boxes};
    OutputFile out;

private:
    ReleaseCounts m_releasesBefore;
};

} // namespace tandril::test
