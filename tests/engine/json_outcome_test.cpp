// The outcome a JSON line reports: that of the item's own lookup, whatever the confirming
// lookup did; NOERROR for an answer from the cache; null for an item no lookup was made for.
#include "tests/engine/engine_fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace tandril {
namespace {

using test::EngineScenario;

// A row keeps the status and the outcome apart because they can disagree: a name that was found
// but not confirmed has status FailedNameLookup and outcome NOERROR.
struct OutcomeRow
{
    const char* text;
    bool forward;
    const char* item;
    int verify;
    // Left empty by rows that end before any lookup, such as a malformed address.
    std::function<void(EngineScenario&)> script;
    const char* status;  // the line's "Status" member
    const char* outcome; // the line's "outcome" member as written
};

// The line's member key as written: "\"Status\":\"OK\"" for a string, null as it stands.
std::string memberText(const char* key, const char* value)
{
    // The text null is written bare and anything else in quotes, so an empty status gives
    // "Status":"" and not null.
    const std::string text = value;
    return "\"" + std::string(key) + "\":" + (text == "null" ? text : "\"" + text + "\"");
}

TEST(JsonOutcome, IsTheOwnLookupsOutcome)
{
    const char* kAddr = "10.0.0.1";
    const char* kName = "a.example";
    // Both lambdas copy what they capture. The inner one runs later, inside the row loop, when the
    // outer call and its parameter are gone.
    auto reverseTo = [=](const char* name) {
        return [=](EngineScenario& s) { s.service.addReverse(kAddr, name); };
    };
    // clang-format off
    const OutcomeRow rows[] = {
        {"malformed address", false, "1.2.3", 1, {}, "", "null"},
        {"address inet_addr refuses", false, "255.255.255.255", 1, {}, "", "null"},
        {"request refused", false, kAddr, 1,
         [](EngineScenario& s) { s.service.refuseRequests(true); }, "AsyncCallFailed", "null"},
        {"no such name", false, kAddr, 1,
         [=](EngineScenario& s) { s.service.addReverseError(kAddr, kErrHostNotFound); }, "",
         "NXDOMAIN"},
        {"no data", false, kAddr, 1,
         [=](EngineScenario& s) { s.service.addReverseError(kAddr, kErrNoData); }, "", "NODATA"},
        {"found and confirmed", false, kAddr, 1,
         [=](EngineScenario& s) {
             // The own lookup is scripted first and the confirming one second, each under the key
             // that the engine will ask for: the address, then the name found for it.
             reverseTo(kName)(s);
             s.service.addForward(kName, {kAddr});
         }, "OK", "NOERROR"},
        {"found, the confirmation finds nothing", false, kAddr, 1,
         [=](EngineScenario& s) {
             reverseTo(kName)(s);
             s.service.addForwardError(kName, kErrTryAgain);
         }, "FailedNameLookup", "NOERROR"},
        {"from the cache", false, kAddr, 0,
         [=](EngineScenario& s) { ASSERT_TRUE(s.cache.storeName(kAddr, kName)); }, "OK",
         "NOERROR"},
        {"name without an address", true, kName, 1,
         [=](EngineScenario& s) { s.service.addForwardError(kName, kErrNoData); },
         "FailedNameLookup", "NODATA"},
        {"name found, the confirmation finds no name", true, kName, 1,
         [=](EngineScenario& s) {
             s.service.addForward(kName, {kAddr});
             s.service.addReverseError(kAddr, kErrHostNotFound);
         }, "FailedRev11001", "NOERROR"},
        {"name from the cache", true, kName, 0,
         [=](EngineScenario& s) { ASSERT_TRUE(s.cache.storeAddress(kName, kAddr)); }, "OK",
         "NOERROR"},
        {"IPv6 answer from the cache", true, kName, 0,
         [=](EngineScenario& s) {
             // The family has to be set before the item is issued, because it decides which of the
             // name's cached addresses is looked up. The script runs early enough for that.
             s.engine.setForwardFamily(ForwardFamily::Ipv6);
             ASSERT_TRUE(s.cache.storeAddress6(kName, "2001:db8::1"));
         }, "OK", "NOERROR"},
        {"name with two dots in a row", true, "a..example", 1, {}, "WrongFormat", "null"},
    };
    // clang-format on
    for (const OutcomeRow& row : rows) {
        SCOPED_TRACE(row.text);
        EngineScenario s;
        const RunKind set = row.forward ? RunKind::RunForwardBatch : RunKind::RunReverseBatch;
        s.options(set).verifyResultValidity = row.verify;
        // Status is the only field chosen and the other positions are emptied, so the expected
        // line is just Status followed by outcome. Any other field left at its default would add a
        // member and break the exact comparison.
        s.options(set).fields[0] = FieldKind::Status;
        for (int p = 1; p < kFieldCount; ++p) {
            s.options(set).fields[p] = FieldKind::None;
        }
        s.out.setJsonLines(true);
        // Calling an empty std::function throws, so rows without a script are skipped here.
        if (row.script) {
            row.script(s);
        }
        const int slot = s.tasks().claimTask();
        ASSERT_EQ(slot, 0);
        if (row.forward) {
            s.engine.issueForwardLookup(&s.host, slot, row.item, &s.out, s.options(set), 1);
        } else {
            s.engine.issueReverseLookup(&s.host, slot, row.item, &s.out, s.options(set), 1);
        }
        // Rows answered from the cache, refused or malformed are already finished when issuing
        // returns; settle then has nothing to wait for and leaves at once.
        s.settle(row.forward);
        const std::vector<std::string> lines = s.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "{" + memberText("Status", row.status) + ","
                                + memberText("outcome", row.outcome) + "}");
    }
}

} // namespace
} // namespace tandril
