/*
 * Checks the one-shot lookups in both directions and the local host display against a scripted
 * name service and a recording window. The direct calls put a name, an address or a failure word
 * into the caller's buffer; the workers show the same words in window controls and then end the
 * run through the shared flags. The lookups hold references to the fixture's service, flags and
 * status display, so a test reads the very objects they changed. A worker test calls start first,
 * since it sets the running state that the worker must clear.
 */
#include "engine/immediate_lookup.h"
#include "nameservice/scripted_name_service.h"
#include "tests/support/recording_host.h"
#include "window/clock.h"
#include "window/control_ids.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace tandril {
namespace {

using test::RecordingHost;

class ImmediateLookupTest : public ::testing::Test
{
protected:
    // An address or name that is not scripted here is answered as not found, which the NotFound
    // and Unknown rows below depend on.
    void SetUp() override
    {
        service.addReverse("10.0.0.1", "one.example");
        service.addReverse("8.1.2.3", "eight.example");
        service.addReverseNoName("10.0.0.2");
        service.addForward("multi.example", {"10.0.0.5", "10.0.0.6"});
        service.addForwardNoAddress("empty.example");
    }

    // The start protocol's part that the workers rely on; the text the worker is handed.
    LookupText start(const char* text)
    {
        // The three flags get the opposite of the values a finished worker leaves, so the later
        // checks for ready 1, running 0 and spinnerActive 0 prove that the worker set them.
        run.ready = 0;
        run.running = 1;
        run.spinnerActive = 1;
        // The copy starts zeroed and strncpy may fill all but its last byte, so the text is
        // terminated even when it is longer than the buffer.
        LookupText copy{};
        std::strncpy(copy.data(), text, copy.size() - 1);
        return copy;
    }

    // Members are built in this order and destroyed in reverse: status needs run and clock, and
    // lookups needs service, run and status, so each must stand below what it refers to. The host
    // comes first so that it outlives the service that posts to it.
    RecordingHost host;
    ScriptedNameService service;
    ManualClock clock;
    RunControl run;
    StatusDisplay status{run, clock};
    ImmediateLookups lookups{&service, run, status};
};

TEST_F(ImmediateLookupTest, AddressResults)
{
    struct Row
    {
        const char* address;
        const char* result;
        bool found;
    };
    const Row rows[] = {
        {"10.0.0.1",        "one.example", true },
        {"1.2.3",           "WrongFormat", false},
        {"one.example",     "WrongFormat", false},
        {"10.0.0.1 ",       "WrongFormat", false},
        {"255.255.255.255", "BadFormat",   false},
        {"300.1.1.1",       "BadFormat",   false},
        {"10.0.0.9",        "NotFound",    false},
        {"10.0.0.2",        "NotFound",    false}, // an entry without an official name
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // The preset text shows up in the comparison if a path returns without writing a result.
        char result[600] = "untouched";
        EXPECT_EQ(lookups.lookupAddressNow(&host, row.address, result, sizeof result), row.found);
        EXPECT_STREQ(result, row.result);
    }
}

TEST_F(ImmediateLookupTest, ResultsAreCutToTheirCapacity)
{
    // Six bytes hold five characters and the terminator, so "one.example" becomes "one.e". The cut
    // does not change the return value: the found name still gives true and the malformed address
    // false.
    char small[6];
    EXPECT_TRUE(lookups.lookupAddressNow(&host, "10.0.0.1", small, sizeof small));
    EXPECT_STREQ(small, "one.e");
    EXPECT_FALSE(lookups.lookupAddressNow(&host, "1.2", small, sizeof small));
    EXPECT_STREQ(small, "Wrong");
    EXPECT_TRUE(lookups.lookupNameNow(&host, "nowhere.example", small, sizeof small));
    EXPECT_STREQ(small, "Unkno");
}

TEST_F(ImmediateLookupTest, NameResults)
{
    struct Row
    {
        const char* name;
        const char* result;
    };
    const Row rows[] = {
        {"multi.example",   "10.0.0.5"}, // only the first address
        {"MULTI.example",   "10.0.0.5"},
        {"empty.example",   "Unknown" },
        {"nowhere.example", "Unknown" },
        {"",                "Unknown" },
        {"a..b",            "Unknown" }, // the name is not tested, only asked
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char result[600] = "untouched";
        // The name direction returns true even when the result is Unknown, unlike the address
        // direction, so a caller must look at the text to learn whether a name resolved.
        EXPECT_TRUE(lookups.lookupNameNow(&host, row.name, result, sizeof result));
        EXPECT_STREQ(result, row.result);
    }
}

TEST_F(ImmediateLookupTest, WithoutAWindowNothingHappens)
{
    char result[16] = "untouched";
    EXPECT_FALSE(lookups.lookupAddressNow(nullptr, "10.0.0.1", result, sizeof result));
    EXPECT_FALSE(lookups.lookupNameNow(nullptr, "multi.example", result, sizeof result));
    EXPECT_STREQ(result, "untouched");
    // The null window is noticed before the name service is asked, so neither the buffer nor the
    // request count changes.
    EXPECT_EQ(service.requestCount(), 0u);
}

TEST_F(ImmediateLookupTest, AddressWorkerNormalisesLooksUpAndEnds)
{
    const LookupText text = start("010.001.002.003");
    // ready must be the very last act: at every update the worker makes it is still 0.
    host.onSetText = [this](int) { EXPECT_EQ(run.ready.load(), 0); };
    lookups.singleAddressWorker(&host, text);
    host.onSetText = nullptr;

    const auto history = host.history();
    ASSERT_FALSE(history.empty());
    // The old result is blanked before the lookup, so the first recorded text is a single space in
    // the result control.
    EXPECT_EQ(history.front(), (std::pair<int, std::string>{kIdAddressResult, " "}));
    EXPECT_EQ(host.text(kIdAddressResult), "eight.example");
    EXPECT_EQ(host.text(kIdStateWord), "DONE");
    EXPECT_EQ(host.text(kIdPercent), "100 % Complete");
    EXPECT_EQ(host.progress(kIdProgressBar), 100);
    EXPECT_EQ(host.text(kIdSpinner), " ");
    EXPECT_EQ(run.running.load(), 0);
    EXPECT_EQ(run.ready.load(), 1);
    EXPECT_EQ(run.spinnerActive.load(), 0);
}

TEST_F(ImmediateLookupTest, AddressWorkerShowsTheFailureWords)
{
    const std::pair<const char*, const char*> rows[] = {
        {"1.2.3",           "WrongFormat"},
        {"255.255.255.255", "BadFormat"  },
        {"10.0.0.77",       "NotFound"   },
    };
    for (const auto& [address, word] : rows) {
        SCOPED_TRACE(address);
        // The flags must be armed again for each row, or the ready flag left by the row before
        // would satisfy the check.
        lookups.singleAddressWorker(&host, start(address));
        EXPECT_EQ(host.text(kIdAddressResult), word);
        EXPECT_EQ(host.text(kIdStateWord), "DONE");
        EXPECT_EQ(run.ready.load(), 1);
    }
}

TEST_F(ImmediateLookupTest, NameWorkerShowsTheFirstAddressOrUnknown)
{
    const LookupText text = start("multi.example");
    host.onSetText = [this](int) { EXPECT_EQ(run.ready.load(), 0); };
    lookups.singleNameWorker(&host, text);
    host.onSetText = nullptr;
    EXPECT_EQ(host.history().front(), (std::pair<int, std::string>{kIdNameResult, " "}));
    EXPECT_EQ(host.text(kIdNameResult), "10.0.0.5");
    EXPECT_EQ(host.text(kIdStateWord), "DONE");
    EXPECT_EQ(host.text(kIdPercent), "100 % Complete");
    EXPECT_EQ(run.ready.load(), 1);
    EXPECT_EQ(run.running.load(), 0);

    // Not normalised: a name is passed as typed.
    lookups.singleNameWorker(&host, start("010.0.0.1"));
    EXPECT_EQ(host.text(kIdNameResult), "Unknown");
}

std::string localHostName()
{
    char name[600] = {};
    // One byte less than the buffer is offered, so the last zero stays as terminator even if the
    // host name fills the rest.
    EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
    return name;
}

TEST_F(ImmediateLookupTest, LocalHostFillsTheFieldsAndTheProbeRange)
{
    const std::string name = localHostName();
    service.addForward(name, {"192.168.7.42", "10.9.9.9"});
    // Set to 1 beforehand so that a display that cleared the flag would be noticed.
    run.ready = 1;
    lookups.showLocalHost(&host);
    EXPECT_EQ(host.text(kIdLastHostName), name);
    EXPECT_EQ(host.text(kIdStateWord), "Local Host");
    EXPECT_EQ(host.text(kIdLastAddress), "192.168.7.42");
    EXPECT_EQ(host.text(kIdAddressInput), "192.168.7.42");
    EXPECT_EQ(host.text(kIdNameResult), "192.168.7.42");
    EXPECT_EQ(host.text(kIdAddressResult), name);
    EXPECT_EQ(host.text(kIdNameInput), name);
    EXPECT_EQ(host.text(kIdProbeStart), "192.168.7.1");
    EXPECT_EQ(host.text(kIdProbeEnd), "192.168.7.255");
    EXPECT_EQ(run.ready.load(), 1); // no flag changes
    EXPECT_EQ(run.running.load(), 0);
}

TEST_F(ImmediateLookupTest, UnresolvedLocalHostGivesUnknownAndTheBareRange)
{
    lookups.showLocalHost(&host); // the fake knows no name for the local host
    EXPECT_EQ(host.text(kIdLastAddress), "Unknown");
    EXPECT_EQ(host.text(kIdAddressInput), "Unknown");
    EXPECT_EQ(host.text(kIdNameResult), "Unknown");
    // Without an address there are no leading parts to keep, so only the two endings remain.
    EXPECT_EQ(host.text(kIdProbeStart), ".1");
    EXPECT_EQ(host.text(kIdProbeEnd), ".255");
}

} // namespace
} // namespace tandril
