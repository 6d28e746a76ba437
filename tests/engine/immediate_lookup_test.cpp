#include "engine/immediate_lookup.h"
#include "nameservice/scripted_name_service.h"
#include "tests/support/recording_host.h"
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
    void SetUp() override
    {
        resetRunControl();
        setNameService(&service);
        service.addReverse("10.0.0.1", "one.example");
        service.addReverse("8.1.2.3", "eight.example");
        service.addReverseNoName("10.0.0.2");
        service.addForward("multi.example", {"10.0.0.5", "10.0.0.6"});
        service.addForwardNoAddress("empty.example");
    }
    void TearDown() override
    {
        setNameService(nullptr);
        resetRunControl();
    }

    // The start protocol's part that the workers rely on.
    void start(const char* text)
    {
        RunControl& rc = runControl();
        rc.ready = 0;
        rc.running = 1;
        rc.spinnerActive = 1;
        std::memset(rc.lookupText, 0, sizeof rc.lookupText);
        std::strncpy(rc.lookupText, text, sizeof rc.lookupText - 1);
    }

    RecordingHost host;
    ScriptedNameService service;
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
        char result[600] = "untouched";
        EXPECT_EQ(lookupAddressNow(&host, row.address, result, sizeof result), row.found);
        EXPECT_STREQ(result, row.result);
    }
}

TEST_F(ImmediateLookupTest, ResultsAreCutToTheirCapacity)
{
    char small[6];
    EXPECT_TRUE(lookupAddressNow(&host, "10.0.0.1", small, sizeof small));
    EXPECT_STREQ(small, "one.e");
    EXPECT_FALSE(lookupAddressNow(&host, "1.2", small, sizeof small));
    EXPECT_STREQ(small, "Wrong");
    EXPECT_TRUE(lookupNameNow(&host, "nowhere.example", small, sizeof small));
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
        EXPECT_TRUE(lookupNameNow(&host, row.name, result, sizeof result));
        EXPECT_STREQ(result, row.result);
    }
}

TEST_F(ImmediateLookupTest, WithoutAWindowNothingHappens)
{
    char result[16] = "untouched";
    EXPECT_FALSE(lookupAddressNow(nullptr, "10.0.0.1", result, sizeof result));
    EXPECT_FALSE(lookupNameNow(nullptr, "multi.example", result, sizeof result));
    EXPECT_STREQ(result, "untouched");
    EXPECT_EQ(service.requestCount(), 0u);
}

TEST_F(ImmediateLookupTest, AddressWorkerNormalisesLooksUpAndEnds)
{
    start("010.001.002.003");
    // ready must be the very last act: at every update the worker makes it is still 0.
    host.onSetText = [](int) { EXPECT_EQ(runControl().ready.load(), 0); };
    singleAddressWorker(&host);
    host.onSetText = nullptr;

    EXPECT_STREQ(runControl().lookupText, "8.1.2.3");
    const auto history = host.history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front(), (std::pair<int, std::string>{kIdAddressResult, " "}));
    EXPECT_EQ(host.text(kIdAddressResult), "eight.example");
    EXPECT_EQ(host.text(kIdStateWord), "DONE");
    EXPECT_EQ(host.text(kIdPercent), "100 % Complete");
    EXPECT_EQ(host.progress(kIdProgressBar), 100);
    EXPECT_EQ(host.text(kIdSpinner), " ");
    EXPECT_EQ(runControl().running.load(), 0);
    EXPECT_EQ(runControl().ready.load(), 1);
    EXPECT_EQ(runControl().spinnerActive.load(), 0);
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
        start(address);
        singleAddressWorker(&host);
        EXPECT_EQ(host.text(kIdAddressResult), word);
        EXPECT_EQ(host.text(kIdStateWord), "DONE");
        EXPECT_EQ(runControl().ready.load(), 1);
    }
}

TEST_F(ImmediateLookupTest, NameWorkerShowsTheFirstAddressOrUnknown)
{
    start("multi.example");
    host.onSetText = [](int) { EXPECT_EQ(runControl().ready.load(), 0); };
    singleNameWorker(&host);
    host.onSetText = nullptr;
    EXPECT_EQ(host.history().front(), (std::pair<int, std::string>{kIdNameResult, " "}));
    EXPECT_EQ(host.text(kIdNameResult), "10.0.0.5");
    EXPECT_EQ(host.text(kIdStateWord), "DONE");
    EXPECT_EQ(host.text(kIdPercent), "100 % Complete");
    EXPECT_EQ(runControl().ready.load(), 1);
    EXPECT_EQ(runControl().running.load(), 0);

    start("010.0.0.1"); // not normalised: a name is passed as typed
    singleNameWorker(&host);
    EXPECT_EQ(host.text(kIdNameResult), "Unknown");
    EXPECT_STREQ(runControl().lookupText, "010.0.0.1");
}

std::string localHostName()
{
    char name[600] = {};
    EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
    return name;
}

TEST_F(ImmediateLookupTest, LocalHostFillsTheFieldsAndTheProbeRange)
{
    const std::string name = localHostName();
    service.addForward(name, {"192.168.7.42", "10.9.9.9"});
    runControl().ready = 1;
    showLocalHost(&host);
    EXPECT_EQ(host.text(kIdLastHostName), name);
    EXPECT_EQ(host.text(kIdStateWord), "Local Host");
    EXPECT_EQ(host.text(kIdLastAddress), "192.168.7.42");
    EXPECT_EQ(host.text(kIdAddressInput), "192.168.7.42");
    EXPECT_EQ(host.text(kIdNameResult), "192.168.7.42");
    EXPECT_EQ(host.text(kIdAddressResult), name);
    EXPECT_EQ(host.text(kIdNameInput), name);
    EXPECT_EQ(host.text(kIdProbeStart), "192.168.7.1");
    EXPECT_EQ(host.text(kIdProbeEnd), "192.168.7.255");
    EXPECT_EQ(runControl().ready.load(), 1); // no flag changes
    EXPECT_EQ(runControl().running.load(), 0);
}

TEST_F(ImmediateLookupTest, UnresolvedLocalHostGivesUnknownAndTheBareRange)
{
    showLocalHost(&host); // the fake knows no name for the local host
    EXPECT_EQ(host.text(kIdLastAddress), "Unknown");
    EXPECT_EQ(host.text(kIdAddressInput), "Unknown");
    EXPECT_EQ(host.text(kIdNameResult), "Unknown");
    EXPECT_EQ(host.text(kIdProbeStart), ".1");
    EXPECT_EQ(host.text(kIdProbeEnd), ".255");
}

} // namespace
} // namespace tandril
