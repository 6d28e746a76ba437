// The outcome tables of issuing and of both completions, row by row. Each row runs four
// times: includeInvalidResults on and off, listOnlyFound off and on. The line a row expects
// is the one written with includeInvalidResults on and listOnlyFound off; the other runs
// derive theirs (with verification on and includeInvalidResults off only "OK" is written;
// listOnlyFound leaves out the rows marked so). completedCount, the cache and the requests
// made are the same in all four runs.
#include "tests/engine/engine_fixture.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace tandril {
namespace {

using test::EngineScenario;

// The values name points in the sequence of runRow, which raises the flag once and does not lower
// it. A cancel set at issue is therefore still pending at the later steps of the same item.
enum class Cancel {
    Never,
    AtIssue,        // pending when the item is issued
    AtCompletion,   // set after issuing, pending when the own reply arrives
    AtConfirmation, // set after the own reply, pending when the confirming reply arrives
};

// A refused request still counts in the service's requestCount, so a row with Everything expects 1
// request when the item gets as far as asking.
enum class Refuse {
    Never,
    Everything,    // every request returns 0
    AfterTheFirst, // the first request starts, later ones are refused
};

// A row names only what differs from these defaults.
struct Row
{
    const char* text;
    const char* item;
    // Has no useful default, because verification decides whether a second lookup follows; each
    // row states it.
    int verify;
    std::function<void(EngineScenario&)> script = {}; // the name service and cache first
    Cancel cancel = Cancel::Never;
    Refuse refuse = Refuse::Never;
    const char* line = nullptr;  // nullptr: no line at all
    // The count as last shown tells on which side of the line the counter was raised. With
    // completed at 1, a shown "1" means that it was raised before the line was written and "0"
    // that it was raised afterwards. It is compared only in the runs that expect a line.
    const char* shown = nullptr; // control 153 at the line (nullptr: not checked)
    int completed = 0;
    // Counts the requests handed to the service, own and confirming together. An answer from the
    // cache adds nothing, so 0 proves that the item was settled without asking.
    std::size_t requests = 0;
    bool leftOutByListOnlyFound = false;
    // The cache afterwards: the name for the address / the address for the name (nullptr: miss).
    const char* cacheKeyAddress = nullptr;
    // Looked at only when cacheKeyAddress is set. A key with no cachedName beside it is a real
    // check: the entry must be missing, which shows that an unconfirmed or failed answer was not
    // stored.
    const char* cachedName = nullptr;
    const char* cacheKeyName = nullptr;
    const char* cachedAddress = nullptr;
    ForwardFamily family = ForwardFamily::Ipv4; // what a forward run asks for
};

std::string statusOf(const std::string& line)
{
    // Default layout: hex, decimal, host, reversed host, reverse name, status, count.
    std::size_t start = 0;
    for (int i = 0; i < 5; ++i) {
        start = line.find(',', start) + 1;
    }
    return line.substr(start, line.find(',', start) - start);
}

// Plays one item from claim to release in a scenario of its own, so no cache entry, flag or count
// leaks from one run to the next. The two reply steps are driven by hand, which lets a cancel or a
// refusal fall exactly between them.
void runRow(const Row& row, bool forward, int include, int listOnly)
{
    SCOPED_TRACE(std::string(row.text) + " | include " + std::to_string(include) + " listOnlyFound "
                 + std::to_string(listOnly));
    EngineScenario s;
    const RunKind set = forward ? RunKind::RunForwardBatch : RunKind::RunReverseBatch;
    s.options(set).verifyResultValidity = row.verify;
    s.options(set).includeInvalidResults = include;
    s.options(set).listOnlyFound = listOnly;
    // The script comes before the item is issued, because a cache hit or an answer has to be in
    // place when the engine looks for it. Rows that leave it out keep an empty function, which
    // must not be called.
    if (row.script) {
        row.script(s);
    }
    // Reverse rows leave this at Ipv4 even when their item is an IPv6 address. Their confirming
    // AAAA request must therefore follow from the item's own address and not from this setting.
    s.engine.setForwardFamily(row.family);
    if (row.refuse == Refuse::Everything) {
        s.service.refuseRequests(true);
    }
    if (row.cancel == Cancel::AtIssue) {
        s.setCancel();
    }

    // A new table hands out slot 0 first. The ASSERT ends only this run, so the remaining rows are
    // still tried.
    const int slot = s.tasks().claimTask();
    ASSERT_EQ(slot, 0);
    if (forward) {
        s.engine.issueForwardLookup(&s.host, slot, row.item, &s.out, s.options(set), 1);
    } else {
        s.engine.issueReverseLookup(&s.host, slot, row.item, &s.out, s.options(set), 1);
    }
    // The own request has been accepted by now, so the refusal hits the next one: the
    // confirmation, or the AAAA request that follows an A lookup without data.
    if (row.refuse == Refuse::AfterTheFirst) {
        s.service.refuseRequests(true);
    }
    if (row.cancel == Cancel::AtCompletion) {
        s.setCancel();
    }
    // Exactly one round: it delivers the replies held so far, and a request made while handling
    // them stays held until the next round. For an item whose first answer came from the cache,
    // this round already brings the confirming reply.
    s.round(forward);
    if (row.cancel == Cancel::AtConfirmation) {
        s.setCancel();
    }
    // Brings in the remaining replies, if there are any. Rows that finished while being issued
    // pass through here without a single round.
    s.settle(forward);

    // Starts as no line and takes the row's line only if both filters let it through, so one table
    // entry covers four different outputs.
    std::optional<std::string> expected;
    if (row.line) {
        expected = row.line;
        if (listOnly && row.leftOutByListOnlyFound) {
            expected.reset();
        } else if (row.verify && !include && statusOf(row.line) != "OK") {
            // The filter for invalid results works only together with verification. An unverified
            // "1.2.3" with an empty status is still written when includeInvalidResults is 0, while
            // the same kind of failure with verification on is dropped.
            expected.reset();
        }
    }
    // Reading the lines closes the output file, so this has to wait until the item has settled.
    const std::vector<std::string> lines = s.lines();
    if (expected) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], *expected);
        if (row.shown) {
            EXPECT_EQ(s.host.text(kIdCompletedCount), row.shown);
        }
    } else {
        // The streamed message is evaluated only when the comparison fails, and then there is at
        // least one line, so front is not called on an empty vector.
        EXPECT_EQ(lines.size(), 0u) << lines.front();
    }
    // The count is independent of the output: an item filtered out of the file still counts, and a
    // row without any line may expect 0 or 1.
    EXPECT_EQ(s.tasks().completedCount.load(), row.completed);
    EXPECT_EQ(s.service.requestCount(), row.requests);
    EXPECT_EQ(s.tasks().countTasksInUse(), 0);
    // Exactly one release of a slot in use and none of a free slot. Together with the empty table
    // this rules out both a slot that is never given back and one that is given back twice.
    EXPECT_EQ(s.releasesOfUsedSlots(), 1u);
    EXPECT_EQ(s.releasesOfFreeSlots(), 0u);
    if (row.cacheKeyAddress) {
        const auto name = s.cachedName(row.cacheKeyAddress);
        // Presence is compared before content, so a row expecting a miss fails when an entry
        // exists, whatever the entry says.
        EXPECT_EQ(name.has_value(), row.cachedName != nullptr);
        if (name && row.cachedName) {
            EXPECT_EQ(*name, row.cachedName);
        }
    }
    if (row.cacheKeyName) {
        const auto address = s.cachedAddress(row.cacheKeyName);
        EXPECT_EQ(address.has_value(), row.cachedAddress != nullptr);
        if (address && row.cachedAddress) {
            EXPECT_EQ(*address, row.cachedAddress);
        }
    }
}

// Takes each row through the four combinations of the two filters, beginning with the one the
// table is written for. A failure there points at the engine's outcome; a failure only in the
// later combinations points at the filtering.
void runRows(const std::vector<Row>& rows, bool forward)
{
    for (const Row& row : rows) {
        for (int include : {1, 0}) {
            for (int listOnly : {0, 1}) {
                runRow(row, forward, include, listOnly);
            }
        }
    }
}

// Script helpers.
auto reverse(const char* address, const char* name)
{
    // The captured pointers are copied but not the characters, so the arguments must outlive the
    // row table; string literals and constants do.
    return [=](EngineScenario& s) { s.service.addReverse(address, name); };
}
// Runs a before b, and the result can be passed to both again when a row needs three steps. The
// functions are copied into the closure, so temporaries may be given.
auto both(std::function<void(EngineScenario&)> a, std::function<void(EngineScenario&)> b)
{
    return [=](EngineScenario& s) {
        a(s);
        b(s);
    };
}
// The order of the addresses matters to the tests: the engine compares or stores the first one,
// and rows put the matching address second to prove that it is ignored.
auto forwardTo(const char* name, std::vector<std::string> addresses)
{
    return [=](EngineScenario& s) { s.service.addForward(name, addresses); };
}
auto cacheName(const char* address, const char* name)
{
    // Stores only the name for the address. The opposite direction stays a miss, so a verified
    // reverse item with just this entry still has to make one request to confirm the name. The
    // ASSERT reports a failed store but returns only from this lambda.
    return [=](EngineScenario& s) { ASSERT_TRUE(s.cache.storeName(address, name)); };
}
auto cacheAddress(const char* name, const char* address)
{
    return [=](EngineScenario& s) { ASSERT_TRUE(s.cache.storeAddress(name, address)); };
}

auto reverse6(const char* address, const char* name)
{
    return [=](EngineScenario& s) { s.service.addReverse6(address, name); };
}
// Scripts AAAA answers apart from the A answers of the same name. A row can thus give a name one
// kind and not the other, which is how the IPv6 and Any runs are told apart.
auto forward6(const char* name, std::vector<std::string> addresses)
{
    return [=](EngineScenario& s) { s.service.addForward6(name, addresses); };
}
auto forwardError(const char* name, int error)
{
    return [=](EngineScenario& s) { s.service.addForwardError(name, error); };
}
auto cacheAddress6(const char* name, const char* address)
{
    // The IPv6 address of a name is an entry of its own beside the IPv4 one. Rows store one kind
    // and check that it does not confirm an item of the other.
    return [=](EngineScenario& s) { ASSERT_TRUE(s.cache.storeAddress6(name, address)); };
}

// Appears in the expected lines as 0a000001: the four parts 10, 0, 0 and 1 as two hex digits each.
constexpr const char* kAddr = "10.0.0.1";

// ---------------------------------------------------------------------------------------
// Reverse runs: issuing, own reply, confirming reply.

TEST(ReverseRun, IssuingOutcomes)
{
    // The table aligner of clang-format 14 crashes on these rows.
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "not a dotted quad", .item = "10.0.0.1.5", .verify = 1,
         .line = "00000000,10.0.0.1.5,WrongFormat,WrongFormat,WrongFormat,,1", .shown = "0"},
        {.text = "not a dotted quad, no verification", .item = "1.2.3", .verify = 0,
         .line = "00000000,1.2.3,WrongFormat,WrongFormat,WrongFormat,,1"},
        {.text = "dotted quad of 20 characters", .item = "0000000010.000.0.001", .verify = 1,
         .line = "00000000,0000000010.000.0.00,WrongFormat,WrongFormat,WrongFormat,,1"},
        {.text = "inet_addr refuses", .item = "255.255.255.255", .verify = 1,
         .line = "ffffffff,255.255.255.255,BadFormat,BadFormat,BadFormat,,1"},
        {.text = "fresh cache entry, no verification: +1 before the line", .item = kAddr,
         .verify = 0, .script = cacheName(kAddr, "cached.example"),
         .line = "0a000001,10.0.0.1,cached.example,example.cached,cached.example,OK,1",
         .shown = "1", .completed = 1, .cacheKeyAddress = kAddr, .cachedName = "cached.example"},
        {.text = "fresh cache entry, no verification, cancel pending", .item = kAddr, .verify = 0,
         .script = cacheName(kAddr, "cached.example"), .cancel = Cancel::AtIssue,
         .line = "0a000001,10.0.0.1,cached.example,example.cached,cached.example,OK,1",
         .shown = "1", .completed = 1},
        {.text = "cache miss while a cancel is pending", .item = kAddr, .verify = 1,
         .cancel = Cancel::AtIssue, .cacheKeyAddress = kAddr},
        {.text = "request refused", .item = kAddr, .verify = 1, .refuse = Refuse::Everything,
         .line = "0a000001,10.0.0.1,AsyncCallFailed,AsyncCallFailed,,AsyncCallFailed,1",
         .shown = "0", .requests = 1},
        {.text = "request refused, no verification", .item = kAddr, .verify = 0,
         .refuse = Refuse::Everything,
         .line = "0a000001,10.0.0.1,AsyncCallFailed,AsyncCallFailed,,AsyncCallFailed,1",
         .shown = "0", .requests = 1},
        {.text = "confirmation from the cache agrees: +1 after the line", .item = kAddr,
         .verify = 1,
         .script = both(cacheName(kAddr, "a.example"), cacheAddress("a.example", kAddr)),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "0",
         .completed = 1},
        {.text = "confirmation from the cache: another address", .item = kAddr, .verify = 1,
         .script = both(cacheName(kAddr, "a.example"), cacheAddress("a.example", "10.0.0.9")),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,IPaddrMismatch,1", .shown = "0",
         .completed = 1},
        {.text = "confirmation from the cache, cancel pending: +1, no line", .item = kAddr,
         .verify = 1, .script = cacheName(kAddr, "a.example"), .cancel = Cancel::AtIssue,
         .completed = 1},
        {.text = "confirmation request refused", .item = kAddr, .verify = 1,
         .script = cacheName(kAddr, "a.example"), .refuse = Refuse::Everything,
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,FwdAsyncCallFailed,1",
         .shown = "0", .completed = 1, .requests = 1},
        {.text = "name from the cache confirmed by a request", .item = kAddr, .verify = 1,
         .script = both(cacheName(kAddr, "a.example"), forwardTo("a.example", {kAddr})),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "1",
         .completed = 1, .requests = 1, .cacheKeyName = "a.example", .cachedAddress = kAddr},
        {.text = "name from the cache, the request finds another address", .item = kAddr,
         .verify = 1,
         .script = both(cacheName(kAddr, "a.example"), forwardTo("a.example", {"10.0.0.2"})),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,FailedFwd,1", .shown = "1",
         .completed = 1, .requests = 1, .cacheKeyName = "a.example"},
    };
    // clang-format on
    runRows(rows, false);
}

// IPv6 items: the canonical text in the decimal field and 32 hex digits, the cache keyed by the
// canonical text, confirmed only by the name's IPv6 entry.
TEST(ReverseRun, Ipv6IssuingOutcomes)
{
    // The canonical spelling, which the engine must reach from any other. "2001:0DB8:0::1" is
    // issued in one row and finds the cache entry stored under this text, and the line shows this
    // text too. Items that are not usable addresses keep their typed text and eight zeros in the
    // hex field.
    constexpr const char* kSix = "2001:db8::1";
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "the unspecified address", .item = "::", .verify = 1,
         .line = "00000000,::,WrongFormat,WrongFormat,WrongFormat,,1", .shown = "0"},
        {.text = "two double colons", .item = "1::2::3", .verify = 1,
         .line = "00000000,1::2::3,WrongFormat,WrongFormat,WrongFormat,,1", .shown = "0"},
        {.text = "IPv6 item from the cache, any spelling", .item = "2001:0DB8:0::1", .verify = 0,
         .script = cacheName(kSix, "six.example"),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,OK,1",
         .shown = "1", .completed = 1, .cacheKeyAddress = kSix, .cachedName = "six.example"},
        {.text = "IPv6 item confirmed by the name's IPv6 entry", .item = kSix, .verify = 1,
         .script = both(cacheName(kSix, "six.example"), cacheAddress6("six.example", "2001:DB8::1")),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,OK,1",
         .shown = "0", .completed = 1},
        {.text = "the name's IPv6 entry holds another address", .item = kSix, .verify = 1,
         .script = both(cacheName(kSix, "six.example"), cacheAddress6("six.example", "2001:db8::2")),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,IPaddrMismatch,1",
         .shown = "0", .completed = 1},
        {.text = "the name's IPv4 entry confirms no IPv6 item: AAAA is asked", .item = kSix,
         .verify = 1,
         .script = both(cacheName(kSix, "six.example"), cacheAddress("six.example", "10.0.0.1")),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,FailedNameLookup,1",
         .shown = "1", .completed = 1, .requests = 1},
        {.text = "IPv6 request cannot start", .item = kSix, .verify = 1,
         .refuse = Refuse::Everything,
         .line = "20010db8000000000000000000000001,2001:db8::1,AsyncCallFailed,AsyncCallFailed,,AsyncCallFailed,1",
         .shown = "0", .requests = 1},
    };
    // clang-format on
    runRows(rows, false);
}

// An IPv6 item's own ip6.arpa reply, confirmed by the name's first AAAA address.
TEST(ReverseRun, Ipv6RepliesOutcomes)
{
    // Addresses are compared by value: "2001:0db8::1" confirms this item although it is spelled
    // differently. Only the first one counts, so a list with 2001:db8::2 in front gives FailedFwd
    // even though the item's own address follows. The last row scripts nothing, and the service
    // answers an unscripted address as not found.
    constexpr const char* kSix = "2001:db8::1";
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "name found, no verification", .item = kSix, .verify = 0,
         .script = reverse6(kSix, "six.example"),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,OK,1",
         .completed = 1, .requests = 1, .cacheKeyAddress = "2001:DB8:0::1", .cachedName = "six.example"},
        {.text = "confirmed by the first AAAA address", .item = kSix, .verify = 1,
         .script = both(reverse6(kSix, "six.example"), forward6("six.example", {"2001:0db8::1", "2001:db8::2"})),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,OK,1",
         .completed = 1, .requests = 2},
        {.text = "the first AAAA address is another", .item = kSix, .verify = 1,
         .script = both(reverse6(kSix, "six.example"), forward6("six.example", {"2001:db8::2", kSix})),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,FailedFwd,1",
         .completed = 1, .requests = 2},
        {.text = "the name has an A record only", .item = kSix, .verify = 1,
         .script = both(both(reverse6(kSix, "six.example"), forwardTo("six.example", {"10.0.0.1"})),
                        [](EngineScenario& s) { s.service.addForward6Error("six.example", kErrNoData); }),
         .line = "20010db8000000000000000000000001,2001:db8::1,six.example,example.six,six.example,FailedNameLookup,1",
         .completed = 1, .requests = 2},
        {.text = "no name", .item = kSix, .verify = 1,
         .line = "20010db8000000000000000000000001,2001:db8::1,NotFound,NotFound,NotFound,,1",
         .completed = 1, .requests = 1, .leftOutByListOnlyFound = true},
    };
    // clang-format on
    runRows(rows, false);
}

// Forward runs asking AAAA (family 6), or A and then AAAA for a name without A (any).
TEST(ForwardRun, AddressFamilies)
{
    constexpr const char* kName = "host.example";
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "6: the first AAAA address", .item = kName, .verify = 0,
         .script = both(forwardTo(kName, {"10.0.0.1"}), forward6(kName, {"2001:db8::7", "2001:db8::8"})),
         .line = "20010db8000000000000000000000007,2001:db8::7,host.example,example.host,,OK,1",
         .completed = 1, .requests = 1, .family = ForwardFamily::Ipv6},
        {.text = "6: no AAAA record", .item = kName, .verify = 0,
         .script = forwardTo(kName, {"10.0.0.1"}),
         .line = "00000000000000000000000000000000,::,host.example,example.host,,FailedNameLookup,1",
         .completed = 1, .requests = 1, .leftOutByListOnlyFound = true,
         .family = ForwardFamily::Ipv6},
        {.text = "6: confirmed through ip6.arpa", .item = kName, .verify = 1,
         .script = both(forward6(kName, {"2001:db8::7"}), reverse6("2001:db8::7", kName)),
         .line = "20010db8000000000000000000000007,2001:db8::7,host.example,example.host,host.example,OK,1",
         .completed = 1, .requests = 2, .cacheKeyAddress = "2001:db8::7", .cachedName = kName,
         .family = ForwardFamily::Ipv6},
        {.text = "6: ip6.arpa names another host", .item = kName, .verify = 1,
         .script = both(forward6(kName, {"2001:db8::7"}), reverse6("2001:db8::7", "other.example")),
         .line = "20010db8000000000000000000000007,2001:db8::7,host.example,example.host,other.example,RevFailedMatch,1",
         .completed = 1, .requests = 2, .family = ForwardFamily::Ipv6},
        {.text = "any: an A record answers, AAAA is not asked", .item = kName, .verify = 0,
         .script = both(forwardTo(kName, {"10.0.0.1"}), forward6(kName, {"2001:db8::7"})),
         .line = "0a000001,10.0.0.1,host.example,example.host,,OK,1",
         .completed = 1, .requests = 1, .family = ForwardFamily::Any},
        {.text = "any: no A record, the first AAAA address", .item = kName, .verify = 0,
         .script = both(forwardError(kName, kErrNoData), forward6(kName, {"2001:db8::7"})),
         .line = "20010db8000000000000000000000007,2001:db8::7,host.example,example.host,,OK,1",
         .completed = 1, .requests = 2, .family = ForwardFamily::Any},
        {.text = "any: no such name, AAAA is not asked", .item = kName, .verify = 0,
         .script = forward6(kName, {"2001:db8::7"}),
         .line = "00000000,0.0.0.0,host.example,example.host,,FailedNameLookup,1",
         .completed = 1, .requests = 1, .leftOutByListOnlyFound = true,
         .family = ForwardFamily::Any},
        {.text = "any: neither A nor AAAA", .item = kName, .verify = 0,
         .script = both(forwardError(kName, kErrNoData), [](EngineScenario& s) { s.service.addForward6Error("host.example", kErrNoData); }),
         .line = "00000000000000000000000000000000,::,host.example,example.host,,FailedNameLookup,1",
         .completed = 1, .requests = 2, .leftOutByListOnlyFound = true,
         .family = ForwardFamily::Any},
        {.text = "any: no A record, AAAA cannot start", .item = kName, .verify = 0,
         .script = forwardError(kName, kErrNoData), .refuse = Refuse::AfterTheFirst,
         .line = "00000000000000000000000000000000,::,host.example,example.host,,AsyncCallFailed,1",
         .completed = 1, .requests = 2, .family = ForwardFamily::Any},
        {.text = "any: no A record, cancel before AAAA", .item = kName, .verify = 0,
         .script = forwardError(kName, kErrNoData), .cancel = Cancel::AtCompletion,
         .line = "00000000,0.0.0.0,host.example,example.host,,FailedNameLookup,1",
         .completed = 1, .requests = 1, .leftOutByListOnlyFound = true,
         .family = ForwardFamily::Any},
    };
    // clang-format on
    runRows(rows, true);
}

// An own reply that ends the item is counted once, whatever it says. The error replies raise the
// counter before the line, so "1" is shown; the others write first and show "0". With verification
// on, a found name is not stored, because only an unverified run files the name under its address.
TEST(ReverseRun, OwnReplyOutcomes)
{
    auto error = [](int code) {
        return [=](EngineScenario& s) { s.service.addReverseError(kAddr, code); };
    };
    // One line serves all four error codes, since a reverse line does not show the code. The codes
    // differ only in the listOnlyFound filter: 11001 and 11004 say that there is no name and may
    // be left out, while 11002 and 11003 leave the question open and are always listed.
    const char* notFound = "0a000001,10.0.0.1,NotFound,NotFound,NotFound,,1";
    // The table aligner of clang-format 14 crashes on these rows.
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "no such name (11001)", .item = kAddr, .verify = 1, .script = error(11001),
         .line = notFound, .shown = "1", .completed = 1, .requests = 1,
         .leftOutByListOnlyFound = true, .cacheKeyAddress = kAddr},
        {.text = "no data (11004)", .item = kAddr, .verify = 1, .script = error(11004),
         .line = notFound, .shown = "1", .completed = 1, .requests = 1,
         .leftOutByListOnlyFound = true},
        {.text = "no such name, no verification", .item = kAddr, .verify = 0,
         .script = error(11001), .line = notFound, .shown = "1", .completed = 1, .requests = 1,
         .leftOutByListOnlyFound = true},
        {.text = "server failure (11002) is never left out", .item = kAddr, .verify = 1,
         .script = error(11002), .line = notFound, .shown = "1", .completed = 1, .requests = 1},
        {.text = "refused answer (11003) is never left out", .item = kAddr, .verify = 0,
         .script = error(11003), .line = notFound, .shown = "1", .completed = 1, .requests = 1},
        {.text = "no official name", .item = kAddr, .verify = 1,
         .script = [](EngineScenario& s) { s.service.addReverseNoName(kAddr); },
         .line = "0a000001,10.0.0.1,NotFoundNull,NotFoundNull,NotFoundNull,Failed,1", .shown = "0",
         .completed = 1, .requests = 1, .cacheKeyAddress = kAddr},
        {.text = "a PTR to the root: an empty name is no official name", .item = kAddr, .verify = 1,
         .script = reverse(kAddr, ""),
         .line = "0a000001,10.0.0.1,NotFoundNull,NotFoundNull,NotFoundNull,Failed,1", .shown = "0",
         .completed = 1, .requests = 1, .cacheKeyAddress = kAddr},
        {.text = "a PTR to the root, no verification", .item = kAddr, .verify = 0,
         .script = reverse(kAddr, ""),
         .line = "0a000001,10.0.0.1,NotFoundNull,NotFoundNull,NotFoundNull,Failed,1", .shown = "0",
         .completed = 1, .requests = 1, .cacheKeyAddress = kAddr},
        {.text = "name found, no verification: storeName", .item = kAddr, .verify = 0,
         .script = reverse(kAddr, "a.example"),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "0",
         .completed = 1, .requests = 1, .cacheKeyAddress = kAddr, .cachedName = "a.example",
         .cacheKeyName = "a.example"},
        {.text = "name found, verification, cancel pending", .item = kAddr, .verify = 1,
         .script = reverse(kAddr, "a.example"), .cancel = Cancel::AtCompletion, .completed = 1,
         .requests = 1, .cacheKeyAddress = kAddr, .cacheKeyName = "a.example"},
        {.text = "name found, verification, request refused", .item = kAddr, .verify = 1,
         .script = reverse(kAddr, "a.example"), .refuse = Refuse::AfterTheFirst,
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,AsyncCallFailed,1", .shown = "0",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr},
    };
    // clang-format on
    runRows(rows, false);
}

// The confirming reply raises the counter before its line, so each row shows "1". Only an agreeing
// first address is stored, and under the name alone: the name for the address remains a miss even
// after OK.
TEST(ReverseRun, ConfirmingReplyOutcomes)
{
    // Gives every row the same successful own lookup, so the rows differ only in how the
    // confirmation of a.example goes. Each therefore expects two requests.
    auto named = [](std::function<void(EngineScenario&)> confirm) {
        return both(reverse(kAddr, "a.example"), confirm);
    };
    // The table aligner of clang-format 14 crashes on these rows.
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "the name does not resolve", .item = kAddr, .verify = 1,
         .script = named([](EngineScenario& s) { s.service.addForwardError("a.example", 11001); }),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,FailedNameLookup,1", .shown = "1",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr, .cacheKeyName = "a.example"},
        {.text = "no address list", .item = kAddr, .verify = 1,
         .script = named([](EngineScenario& s) { s.service.addForwardNoAddress("a.example"); }),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,NullPtrReturn,1", .shown = "1",
         .completed = 1, .requests = 2},
        {.text = "first address 0.0.0.0", .item = kAddr, .verify = 1,
         .script = named(forwardTo("a.example", {"0.0.0.0", kAddr})),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,FailedFwd,1", .shown = "1",
         .completed = 1, .requests = 2},
        {.text = "item's address only second in the list", .item = kAddr, .verify = 1,
         .script = named(forwardTo("a.example", {"10.0.0.9", kAddr})),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,FailedFwd,1", .shown = "1",
         .completed = 1, .requests = 2, .cacheKeyName = "a.example"},
        {.text = "first address agrees: storeAddress only", .item = kAddr, .verify = 1,
         .script = named(forwardTo("a.example", {kAddr})),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "1",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr, .cacheKeyName = "a.example",
         .cachedAddress = kAddr},
        {.text = "cancel while the confirmation is out changes nothing", .item = kAddr, .verify = 1,
         .script = named(forwardTo("a.example", {kAddr})), .cancel = Cancel::AtConfirmation,
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "1",
         .completed = 1, .requests = 2},
    };
    // clang-format on
    runRows(rows, false);
}

// ---------------------------------------------------------------------------------------
// Forward runs.

constexpr const char* kName = "a.example";

// Names are compared with case: "A.example" from the cache does not confirm "a.example" and gives
// RevFailedMatch. A pending cancel before the confirmation leaves the count at 0 here, whereas the
// matching reverse row counts the item. A refused confirmation puts AsyncCallFailed into both the
// reverse name and the status; a reverse run uses FwdAsyncCallFailed after a cached name and
// leaves the name fields alone.
TEST(ForwardRun, IssuingOutcomes)
{
    // The table aligner of clang-format 14 crashes on these rows.
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "two adjacent dots", .item = "a..example", .verify = 1,
         .line = "00000000,0.0.0.0,a..example,example..a,,WrongFormat,1", .shown = "0"},
        {.text = "fresh cache entry, no verification: +1 before the line", .item = kName,
         .verify = 0, .script = cacheAddress(kName, kAddr),
         .line = "0a000001,10.0.0.1,a.example,example.a,,OK,1", .shown = "1", .completed = 1},
        {.text = "cache miss while a cancel is pending", .item = kName, .verify = 1,
         .cancel = Cancel::AtIssue, .cacheKeyName = kName},
        {.text = "request refused", .item = kName, .verify = 1, .refuse = Refuse::Everything,
         .line = "00000000,0.0.0.0,a.example,example.a,,AsyncCallFailed,1", .shown = "0",
         .requests = 1},
        {.text = "confirmation from the cache agrees", .item = kName, .verify = 1,
         .script = both(cacheAddress(kName, kAddr), cacheName(kAddr, kName)),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "0",
         .completed = 1},
        {.text = "confirmation from the cache differs in case", .item = kName, .verify = 1,
         .script = both(cacheAddress(kName, kAddr), cacheName(kAddr, "A.example")),
         .line = "0a000001,10.0.0.1,a.example,example.a,A.example,RevFailedMatch,1", .shown = "0",
         .completed = 1},
        {.text = "confirmation from the cache, cancel pending: no line, count unchanged",
         .item = kName, .verify = 1, .script = cacheAddress(kName, kAddr),
         .cancel = Cancel::AtIssue},
        {.text = "confirmation request refused", .item = kName, .verify = 1,
         .script = cacheAddress(kName, kAddr), .refuse = Refuse::Everything,
         .line = "0a000001,10.0.0.1,a.example,example.a,AsyncCallFailed,AsyncCallFailed,1",
         .shown = "0", .completed = 1, .requests = 1},
    };
    // clang-format on
    runRows(rows, true);
}

TEST(ForwardRun, OwnReplyOutcomes)
{
    auto error = [](int code) {
        return [=](EngineScenario& s) { s.service.addForwardError(kName, code); };
    };
    // Shared by the failing codes, since the own lookup's code does not appear in a forward line.
    // The host name and its reversed form are the item's, because they are known before any reply.
    const char* failed = "00000000,0.0.0.0,a.example,example.a,,FailedNameLookup,1";
    // The table aligner of clang-format 14 crashes on these rows.
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "no such name (11001)", .item = kName, .verify = 1, .script = error(11001),
         .line = failed, .shown = "0", .completed = 1, .requests = 1,
         .leftOutByListOnlyFound = true, .cacheKeyName = kName},
        {.text = "no data (11004), no verification", .item = kName, .verify = 0,
         .script = error(11004), .line = failed, .shown = "0", .completed = 1, .requests = 1,
         .leftOutByListOnlyFound = true},
        {.text = "timeout (11002) is never left out", .item = kName, .verify = 1,
         .script = error(11002), .line = failed, .shown = "0", .completed = 1, .requests = 1},
        {.text = "an expired entry's address stays", .item = kName, .verify = 1,
         .script = both(cacheAddress(kName, "10.0.0.7"), [](EngineScenario& s) { s.clock.advance(7201); s.service.addForwardError(kName, 11002); }),
         .line = "00000000,10.0.0.7,a.example,example.a,,FailedNameLookup,1", .shown = "0",
         .completed = 1, .requests = 1, .cacheKeyName = kName},
        {.text = "no address list", .item = kName, .verify = 1,
         .script = [](EngineScenario& s) { s.service.addForwardNoAddress(kName); },
         .line = "00000000,0.0.0.0,a.example,example.a,,NullPtrReturn,1", .shown = "0",
         .completed = 1, .requests = 1, .cacheKeyName = kName},
        {.text = "first address 0.0.0.0", .item = kName, .verify = 1,
         .script = forwardTo(kName, {"0.0.0.0"}),
         .line = "00000000,0.0.0.0,a.example,example.a,,,1", .shown = "0", .completed = 1,
         .requests = 1, .cacheKeyName = kName},
        {.text = "address found, no verification: storeAddress", .item = kName, .verify = 0,
         .script = forwardTo(kName, {kAddr, "10.0.0.2"}),
         .line = "0a000001,10.0.0.1,a.example,example.a,,OK,1", .shown = "0", .completed = 1,
         .requests = 1, .cacheKeyAddress = kAddr, .cacheKeyName = kName, .cachedAddress = kAddr},
        {.text = "address found, verification, cancel pending: no line, count unchanged",
         .item = kName, .verify = 1, .script = forwardTo(kName, {kAddr}),
         .cancel = Cancel::AtCompletion, .requests = 1, .cacheKeyAddress = kAddr,
         .cacheKeyName = kName, .cachedAddress = kAddr},
        {.text = "address found, confirmation refused", .item = kName, .verify = 1,
         .script = forwardTo(kName, {kAddr}), .refuse = Refuse::AfterTheFirst,
         .line = "0a000001,10.0.0.1,a.example,example.a,AsyncCallFailed,AsyncCallFailed,1",
         .shown = "0", .completed = 1, .requests = 2, .cacheKeyAddress = kAddr,
         .cacheKeyName = kName, .cachedAddress = kAddr},
        {.text = "address found, name of the address in the cache", .item = kName, .verify = 1,
         .script = both(forwardTo(kName, {kAddr}), cacheName(kAddr, kName)),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "0",
         .completed = 1, .requests = 1, .cacheKeyName = kName, .cachedAddress = kAddr},
    };
    // clang-format on
    runRows(rows, true);
}

// All these rows write the line before raising the counter, so they show "0", unlike the
// confirming replies of a reverse run. What the server answered is stored even if it does not
// match: "A.Example" gives RevFailedMatch but is cached as the name of the address.
TEST(ForwardRun, ConfirmingReplyOutcomes)
{
    // Every row first finds kAddr for the name, so only the confirming reverse lookup varies. Its
    // error code becomes part of the status: 11001 gives FailedRev11001 and 11002 gives
    // FailedRev11002.
    auto found = [](std::function<void(EngineScenario&)> confirm) {
        return both(forwardTo(kName, {kAddr}), confirm);
    };
    // The table aligner of clang-format 14 crashes on these rows.
    // clang-format off
    const std::vector<Row> rows = {
        {.text = "the address has no name", .item = kName, .verify = 1,
         .script = found([](EngineScenario& s) { s.service.addReverseError(kAddr, 11001); }),
         .line = "0a000001,10.0.0.1,a.example,example.a,NotFound,FailedRev11001,1", .shown = "0",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr, .cacheKeyName = kName,
         .cachedAddress = kAddr},
        {.text = "a failing server's code is shown", .item = kName, .verify = 1,
         .script = found([](EngineScenario& s) { s.service.addReverseError(kAddr, 11002); }),
         .line = "0a000001,10.0.0.1,a.example,example.a,NotFound,FailedRev11002,1", .shown = "0",
         .completed = 1, .requests = 2},
        {.text = "no official name", .item = kName, .verify = 1,
         .script = found([](EngineScenario& s) { s.service.addReverseNoName(kAddr); }),
         .line = "0a000001,10.0.0.1,a.example,example.a,NotFoundNull,Failed,1", .shown = "0",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr},
        {.text = "a PTR to the root", .item = kName, .verify = 1,
         .script = found(reverse(kAddr, "")),
         .line = "0a000001,10.0.0.1,a.example,example.a,NotFoundNull,Failed,1", .shown = "0",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr},
        {.text = "the same name: both entries stored", .item = kName, .verify = 1,
         .script = found(reverse(kAddr, kName)),
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "0",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr, .cachedName = kName,
         .cacheKeyName = kName, .cachedAddress = kAddr},
        {.text = "a name differing in case", .item = kName, .verify = 1,
         .script = found(reverse(kAddr, "A.Example")),
         .line = "0a000001,10.0.0.1,a.example,example.a,A.Example,RevFailedMatch,1", .shown = "0",
         .completed = 1, .requests = 2, .cacheKeyAddress = kAddr, .cachedName = "A.Example",
         .cacheKeyName = kName, .cachedAddress = kAddr},
        {.text = "cancel while the confirmation is out changes nothing", .item = kName, .verify = 1,
         .script = found(reverse(kAddr, kName)), .cancel = Cancel::AtConfirmation,
         .line = "0a000001,10.0.0.1,a.example,example.a,a.example,OK,1", .shown = "0",
         .completed = 1, .requests = 2},
    };
    // clang-format on
    runRows(rows, true);
}

// ---------------------------------------------------------------------------------------
// Entry checks of both completions.

TEST(Completion, EntryChecks)
{
    // The rows fix the order of the two checks. With handle 0 and slot 25 both are wrong, and the
    // box must report the null handle, so the handle is tested before the slot.
    struct EntryRow
    {
        const char* text;
        bool forward;
        int slot;
        std::uintptr_t handle;
        // A handle is shown as eight hex digits with leading zeros, so 0xabcd becomes 0000abcd.
        const char* box; // "NULL" for the null-handle box, else the handle as shown
    };
    // Both directions answer alike: a null handle is reported, never silently dropped.
    const EntryRow rows[] = {
        {"reverse, handle 0",             false, 0,  0,          "NULL"    },
        {"forward, handle 0",             true,  0,  0,          "NULL"    },
        {"reverse, handle 0 and slot 25", false, 25, 0,          "NULL"    },
        {"reverse, slot 25",              false, 25, 0xabcd,     "0000abcd"},
        {"reverse, slot -1",              false, -1, 0x1,        "00000001"},
        {"forward, slot 25",              true,  25, 0x12345678, "12345678"},
        {"forward, slot -1",              true,  -1, 0x1,        "00000001"},
    };
    for (const EntryRow& row : rows) {
        SCOPED_TRACE(row.text);
        EngineScenario s;
        const int slot = s.tasks().claimTask();
        // The claimed slot is filled in as if a lookup were out. A completion that wrongly fell
        // back to this slot would then have a window and a file to write to, and the checks below
        // would see it.
        s.tasks().task(slot).kind = row.forward ? LookupKind::Forward : LookupKind::Reverse;
        s.tasks().task(slot).window = &s.host;
        s.tasks().task(slot).outputFile = &s.out;
        if (row.forward) {
            s.engine.handleForwardRunCompletion(row.slot, row.handle, 0);
        } else {
            s.engine.handleReverseRunCompletion(row.slot, row.handle, 0);
        }
        const auto boxes = s.boxes.boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].first, "ERROR");
        EXPECT_EQ(boxes[0].second,
                  std::string(row.box) == "NULL"
                      ? std::string("Got NULL Task handle")
                      : "Async routine got invalid task handle: " + std::string(row.box));
        // Nothing else: the claimed slot is untouched, nothing written or counted.
        EXPECT_EQ(s.tasks().countTasksInUse(), 1);
        // Both counters are unsigned and cannot cancel each other out, so a sum of 0 means that
        // neither kind of release took place.
        EXPECT_EQ(s.releasesOfUsedSlots() + s.releasesOfFreeSlots(), 0u);
        EXPECT_EQ(s.tasks().completedCount.load(), 0);
        EXPECT_TRUE(s.lines().empty());
        EXPECT_TRUE(s.host.history().empty());
    }
}

TEST(Completion, ForAFreeSlotOrAStrangeKindOnlyReleases)
{
    for (bool forward : {false, true}) {
        SCOPED_TRACE(forward ? "forward" : "reverse");
        EngineScenario s;
        if (forward) {
            // Slot 3 was never claimed, and the handle is nonzero so that the call passes the
            // entry checks. The success code in the last argument shows that even a good reply
            // does nothing for a free slot except the counted release.
            s.engine.handleForwardRunCompletion(3, 77, makeCompletionLParam(0));
        } else {
            s.engine.handleReverseRunCompletion(3, 77, makeCompletionLParam(0));
        }
        EXPECT_EQ(s.tasks().task(3).kind.load(), LookupKind::Free);
        EXPECT_EQ(s.releasesOfFreeSlots(), 1u);

        ASSERT_EQ(s.tasks().claimTask(), 0);
        // The value 7 is none of the kinds the engine issues. The slot is in use, so this release
        // is counted with the used slots, whereas the one above counted as already free.
        s.tasks().task(0).kind = LookupKind{7};
        s.tasks().task(0).outputFile = &s.out;
        if (forward) {
            s.engine.handleForwardRunCompletion(0, 77, 0);
        } else {
            s.engine.handleReverseRunCompletion(0, 77, 0);
        }
        EXPECT_EQ(s.tasks().task(0).kind.load(), LookupKind::Free);
        EXPECT_EQ(s.releasesOfUsedSlots(), 1u);
        // The slot had an output file, so an empty result means that no line was attempted for the
        // strange kind, not that there was nowhere to write it.
        EXPECT_TRUE(s.lines().empty());
        EXPECT_EQ(s.tasks().completedCount.load(), 0);
        EXPECT_TRUE(s.boxes.boxes().empty());
    }
}

// ---------------------------------------------------------------------------------------
// Requests and slots.

TEST(Issuing, RequestsCarryTheSlotsMessageAndTheItem)
{
    EngineScenario s;
    s.service.addReverse("10.0.0.3", "c.example");
    s.service.addForward("c.example", {"10.0.0.3"});
    // Slots 0 and 1 are claimed only to reach slot 2. With a slot other than 0, the message number
    // proves that the slot is added to the base.
    ASSERT_EQ(s.tasks().claimTask(), 0);
    ASSERT_EQ(s.tasks().claimTask(), 1);
    ASSERT_EQ(s.tasks().claimTask(), 2);
    s.engine.issueReverseLookup(&s.host, 2, "10.0.0.3", &s.out, s.options(RunKind::RunReverseBatch),
                                4);
    auto requests = s.service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].direction, ScriptedNameService::Direction::AddressToName);
    EXPECT_EQ(requests[0].key, "10.0.0.3");
    // The message is the only link from a reply back to its slot: pump subtracts the base again to
    // find it.
    EXPECT_EQ(requests[0].message, kCompletionMessageBase + 2);
    EXPECT_EQ(s.tasks().task(2).kind.load(), LookupKind::Reverse);

    // One round delivers the own reply, and its handling sends the confirmation. This needs
    // verification to be on, which the untouched options provide.
    s.round(false);
    requests = s.service.requests();
    ASSERT_EQ(requests.size(), 2u); // the confirmation, same message
    EXPECT_EQ(requests[1].direction, ScriptedNameService::Direction::NameToAddress);
    EXPECT_EQ(requests[1].key, "c.example");
    EXPECT_EQ(requests[1].message, kCompletionMessageBase + 2);
    // Both requests of the slot use the same message, so the slot's kind is what tells which reply
    // is awaited. It has changed from Reverse to Forward although this is still a reverse run, and
    // its completions still go to the reverse handler.
    EXPECT_EQ(s.tasks().task(2).kind.load(), LookupKind::Forward);

    s.settle(false);
    const auto lines = s.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0a000003,10.0.0.3,c.example,example.c,c.example,OK,4");
    // The two slots claimed at the start were never issued, and finishing slot 2 must leave them
    // in use.
    EXPECT_EQ(s.tasks().countTasksInUse(), 2);
}

TEST(Issuing, CompletionsInAnyOrderFinishTheirOwnSlots)
{
    EngineScenario s;
    // Without verification each item ends with its first reply, so the order of the replies alone
    // decides the order of the lines.
    s.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    const char* addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (int i = 0; i < 3; ++i) {
        s.service.addReverse(addresses[i], "h" + std::to_string(i) + ".example");
        const int slot = s.tasks().claimTask();
        ASSERT_EQ(slot, i);
        s.engine.issueReverseLookup(&s.host, slot, addresses[i], &s.out,
                                    s.options(RunKind::RunReverseBatch), i + 1);
    }
    // The replies are released for slot 2, then slot 0, and last for slot 1, the only one still
    // held. The lines must follow that order, while their last field keeps the count given at
    // issue: 3, 1, 2.
    ASSERT_TRUE(s.service.completeSlot(kCompletionMessageBase + 2));
    ASSERT_TRUE(s.service.completeSlot(kCompletionMessageBase + 0));
    s.pump(false);
    EXPECT_EQ(s.tasks().countTasksInUse(), 1);
    ASSERT_TRUE(s.service.completeNext());
    s.pump(false);
    EXPECT_EQ(s.lines(), (std::vector<std::string>{
                             "0a000003,10.0.0.3,h2.example,example.h2,h2.example,OK,3",
                             "0a000001,10.0.0.1,h0.example,example.h0,h0.example,OK,1",
                             "0a000002,10.0.0.2,h1.example,example.h1,h1.example,OK,2",
                         }));
    EXPECT_EQ(s.tasks().completedCount.load(), 3);
    EXPECT_EQ(s.host.text(kIdCompletedCount), "2"); // written before its own raise
}

// Every backslash of a field opens a whole \DDD escape.
bool escapesWhole(const std::string& text)
{
    // Needs three more characters after the backslash, so the index i + 3 must lie inside the
    // text. "p\001" passes with i = 1 and size 5; "p\00" has size 4 and fails. The cast keeps
    // isdigit within its valid range for characters with the high bit set.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 3 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1]))
                || !std::isdigit(static_cast<unsigned char>(text[i + 2]))
                || !std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
                return false;
            }
            // Skips the three digits just checked; the loop's own step then moves to the character
            // after the escape.
            i += 3;
        }
    }
    return true;
}

// Splits at every comma and keeps empty fields, so a default line always gives seven entries. An
// empty line gives one empty field.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        // For the last field comma is npos. The length is then larger than what remains, and
        // substr stops at the end of the text.
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

// A name longer than the 599 characters of a name field is cut between escapes, never
// inside one, and is neither confirmed nor cached: the name in the field is not the name the
// server gave. A name of exactly 599 characters is whole.
TEST(NameField, CutNamesAreNeitherConfirmedNorCached)
{
    // Four characters in the text for one byte on the wire.
    const std::string escape = "\\001";
    std::string controlBytes; // 255 wire bytes of control bytes: 63, 63, 63 and 61 per label
    for (int label = 0; label < 4; ++label) {
        if (label > 0) {
            controlBytes += '.';
        }
        for (int i = 0; i < (label < 3 ? 63 : 61); ++i) {
            controlBytes += escape;
        }
    }
    // The labels hold 63 + 63 + 63 + 61 = 250 bytes, written as 1000 characters, and three dots
    // join them. On the wire, four length bytes and the closing root byte bring the 250 up to 255,
    // the longest name allowed.
    ASSERT_EQ(controlBytes.size(), 1003u);
    struct Case
    {
        const char* text;
        std::string name;
        std::string field; // what the name fields hold
        const char* status;
    };
    // Puts the given number of plain characters before the first escape, which shifts all escapes
    // by that amount. It goes on to at least 700 characters, well past the 599 that fit, so the
    // cut falls inside the run of escapes.
    auto plainThenEscapes = [&](std::size_t plain) {
        std::string name(plain, 'p');
        while (name.size() < 700) {
            name += escape;
        }
        return name;
    };
    // Cutting at 599 characters would keep the 598 letters and the dot. The dot is dropped as
    // well, so the field ends at 598.
    const std::string dotAtTheEnd = std::string(598, 'd') + ".tail";
    std::vector<Case> cases = {
        {"599 characters fit", std::string(599, 'n'),                    std::string(599, 'n'),                              "OK"},
        {"600 characters are cut",                    std::string(600,            'n'), std::string(599, 'n'),                   "NameTooLong"},
        {"255 wire bytes of control bytes",       controlBytes,                      controlBytes.substr(0,             598),
         "NameTooLong"},
        {"a cut never ends in a separator",        dotAtTheEnd,                       std::string(598,              'd'),           "NameTooLong"                        },
    };
    // The field's end falls on each of an escape's four characters in turn.
    for (std::size_t plain = 0; plain < 4; ++plain) {
        const std::string name = plainThenEscapes(plain);
        // Whole escapes are counted in what the plain characters leave free. No plain character
        // gives 599 / 4 = 149 escapes and 596 characters; one, two and three give 597, 598 and
        // 599. In the control byte case two full labels with their dots take 506, and 23 more
        // escapes end at 598.
        cases.push_back({"plain then escapes", name, name.substr(0, plain + (599 - plain) / 4 * 4),
                         "NameTooLong"});
    }
    for (const Case& c : cases) {
        for (int verify : {1, 0}) {
            SCOPED_TRACE(std::string(c.text) + (verify ? ", verified" : ", unverified"));
            // Checks the table's own expectation, so a wrongly computed field is not blamed on the
            // engine.
            ASSERT_TRUE(escapesWhole(c.field));
            EngineScenario s;
            s.options(RunKind::RunReverseBatch).verifyResultValidity = verify;
            s.service.addReverse(kAddr, c.name);
            // The cut text itself is given a matching address. If the engine did ask for it, the
            // lookup would succeed and the item would look confirmed, so the request count and the
            // status below prove that it did not ask.
            s.service.addForward(c.field, {kAddr});
            ASSERT_EQ(s.tasks().claimTask(), 0);
            s.engine.issueReverseLookup(&s.host, 0, kAddr, &s.out,
                                        s.options(RunKind::RunReverseBatch), 1);
            s.settle(false);
            const auto lines = s.lines();
            ASSERT_EQ(lines.size(), 1u);
            const auto fields = fieldsOf(lines[0]);
            ASSERT_EQ(fields.size(), 7u) << lines[0];
            EXPECT_EQ(fields[2], c.field);
            EXPECT_EQ(fields[4], c.field);
            EXPECT_EQ(fields[5], c.status);
            // The reversed host turns the order of the labels around but not the characters within
            // them, so escapes stay whole and the length does not change.
            EXPECT_TRUE(escapesWhole(fields[3])) << fields[3];
            EXPECT_EQ(fields[3].size(), c.field.size());
            const bool cut = std::string(c.status) == "NameTooLong";
            // A second request is made only for a whole name with verification on. A cut name ends
            // after its own reply, with or without verification.
            EXPECT_EQ(s.service.requestCount(), verify && !cut ? 2u : 1u);
            // The two cache directions exclude each other here. An unverified whole name is stored
            // under its address, a verified one stores the address under the name, and a cut name
            // leaves both empty.
            EXPECT_EQ(s.cachedName(kAddr).has_value(), !cut && !verify);
            EXPECT_EQ(s.cachedAddress(c.field.c_str()).has_value(), !cut && verify);
            EXPECT_EQ(s.tasks().completedCount.load(), 1);
            EXPECT_EQ(s.tasks().countTasksInUse(), 0);
        }
    }

    // A forward run's confirming name cut the same way: not stored for the address.
    EngineScenario s;
    s.service.addForward(kName, {kAddr});
    s.service.addReverse(kAddr, controlBytes);
    ASSERT_EQ(s.tasks().claimTask(), 0);
    s.engine.issueForwardLookup(&s.host, 0, kName, &s.out, s.options(RunKind::RunForwardBatch), 1);
    s.settle(true);
    const auto lines = s.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The cut applies to the reverse name field of a forward run in the same way, ending after 598
    // characters, and NameTooLong takes the place of a comparison with the item.
    EXPECT_EQ(lines[0], "0a000001,10.0.0.1,a.example,example.a," + controlBytes.substr(0, 598)
                            + ",NameTooLong,1");
    EXPECT_FALSE(s.cachedName(kAddr).has_value());
    // The address came from the own lookup, which was complete, so it is kept even though the
    // confirming name was not usable.
    EXPECT_EQ(s.cachedAddress(kName), std::optional<std::string>(kAddr));
}

TEST(Issuing, WithoutAWindowOrANameServiceRequestsAreRefused)
{
    EngineScenario s;
    // A second engine on the same cache and flags but with a task table of its own. Slots must be
    // claimed and counted through withoutNames, as the scenario's table knows nothing of them.
    LookupEngine withoutNames(s.cache, nullptr, s.run, &s.boxes);
    ASSERT_EQ(withoutNames.tasks().claimTask(), 0);
    withoutNames.issueForwardLookup(&s.host, 0, kName, &s.out, s.options(RunKind::RunForwardBatch),
                                    1);
    // No round is needed: without a name service the item ends while it is being issued, with the
    // same line as a request that the service refused.
    const auto lines = s.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "00000000,0.0.0.0,a.example,example.a,,AsyncCallFailed,1");
    EXPECT_EQ(withoutNames.tasks().countTasksInUse(), 0);
}

} // namespace
} // namespace tandril

namespace tandril {
namespace {

// A worker issues more items than there are slots while the test thread plays the UI thread;
// the fake answers from its own thread. Every item ends with exactly one line.
TEST(Threads, WorkerAndUiThreadShareTheTable)
{
    EngineScenario s;
    // The other tests hold replies back until a round. Here the service must answer by itself, or
    // the worker would wait for free slots without end.
    s.service.setManualCompletion(false);
    s.options(RunKind::RunReverseBatch).verifyResultValidity = 1;
    constexpr int kItems = 80;
    for (int i = 0; i < kItems; ++i) {
        const std::string address = "10.1.0." + std::to_string(i + 1);
        const std::string name = "h" + std::to_string(i) + ".example";
        // Takes the items 3, 10, 17 and so on up to 73, which makes 11 of the 80. They end with
        // their own reply, while the others need a confirming request, so slots are held for
        // different lengths of time.
        if (i % 7 == 3) {
            s.service.addReverseError(address, 11001, i % 3);
            continue;
        }
        s.service.addReverse(address, name, i % 3);
        s.service.addForward(name, {address}, i % 2);
    }
    std::atomic<bool> issued{false};
    std::thread worker([&] {
        for (int i = 0; i < kItems; ++i) {
            int slot;
            // A negative result means that no slot is free. The wait has a time limit and is
            // followed by another claim, so a free slot that was taken or signalled in between
            // costs at most one more turn.
            while ((slot = s.tasks().claimTask()) < 0) {
                s.tasks().waitForFreeSlot(std::chrono::milliseconds(440));
            }
            const std::string address = "10.1.0." + std::to_string(i + 1);
            s.engine.issueReverseLookup(&s.host, slot, address.c_str(), &s.out,
                                        s.options(RunKind::RunReverseBatch), 1);
        }
        issued = true;
    });
    // The issued flag is read before the table. Once it is set the worker claims nothing more, so
    // an empty table is final; read the other way round, the table could look empty just before
    // the last item was claimed.
    while (!issued.load() || s.tasks().countTasksInUse() != 0) {
        test::RecordingHost::Posted p{};
        // The short time limit brings the loop back to its condition when no message comes, so it
        // can notice that the worker has finished.
        if (s.host.takePosted(p, std::chrono::milliseconds(20))) {
            s.engine.handleReverseRunCompletion(
                static_cast<int>(p.message - kCompletionMessageBase), p.wParam, p.lParam);
        }
    }
    // The worker uses the scenario by reference, so it has to be finished before the file is
    // closed and before the scenario goes away.
    worker.join();
    EXPECT_EQ(s.tasks().completedCount.load(), kItems);
    const auto lines = s.lines();
    // All 80 lines are expected, the 11 failures included. This relies on the default options,
    // which write invalid results and do not restrict the list to found items.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kItems));
    int ok = 0;
    for (const std::string& line : lines) {
        ok += statusOf(line) == "OK";
    }
    // (80 + 3) / 7 = 11 in whole numbers, the count of items with i % 7 == 3, which leaves 69 for
    // OK.
    EXPECT_EQ(ok, kItems - (kItems + 3) / 7);
    EXPECT_EQ(s.releasesOfUsedSlots(), static_cast<std::uint64_t>(kItems));
    EXPECT_EQ(s.releasesOfFreeSlots(), 0u);
}

// Items beyond the free slots wait in the feed; each completion refills the slot it freed
// from the feed on the completion's own thread, in the order the items came, and a full
// feed refuses more.
TEST(Feed, FreedSlotsTakeTheWaitingItemsInOrder)
{
    EngineScenario s;
    // Gives the table two slots, so that five items are enough to leave some waiting.
    ASSERT_TRUE(s.engine.prepareRun(2));
    const OutputOptions& options = s.options(RunKind::RunReverseBatch);
    s.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    // The member function handed over is the step that issues an item, which makes this feed a
    // reverse one. The replies must then go to the reverse completion, as round(false) does.
    s.engine.openFeed(&LookupEngine::issueReverseLookup, &s.host, &s.out, options);
    for (int i = 1; i <= 5; ++i) {
        const std::string address = "10.2.0." + std::to_string(i);
        s.service.addReverse(address, "h" + std::to_string(i) + ".example");
        ASSERT_TRUE(s.engine.feedItem(address.c_str(), i));
    }
    // Feeding alone issued nothing; this first pump fills both free slots, and items 3 to 5 stay
    // behind. Later refills come from the completions.
    s.engine.pumpFeed();
    EXPECT_EQ(s.service.requests().size(), 2u);
    EXPECT_EQ(s.engine.feedLength(), 3);
    EXPECT_EQ(s.tasks().countTasksInUse(), 2);

    // The two new requests go out while the replies are being handled. Since the service holds
    // them back, the feed stops at one waiting item instead of running empty.
    s.round(false); // two answers: their slots go to the next two items
    auto requests = s.service.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].key, "10.2.0.3");
    EXPECT_EQ(requests[3].key, "10.2.0.4");
    EXPECT_EQ(s.engine.feedLength(), 1);

    // While both slots are busy the feed fills up to its 256 items and refuses the next.
    for (int i = 0; i < 255; ++i) {
        // One item is still waiting, so 255 more make exactly 256. The one after that must be
        // refused.
        ASSERT_TRUE(s.engine.feedItem(("10.3.0." + std::to_string(i)).c_str(), 1));
    }
    EXPECT_FALSE(s.engine.feedItem("10.3.1.0", 1));
    s.engine.closeFeed(); // drops the 256 never issued; the fifth item is one of them
    EXPECT_EQ(s.engine.feedLength(), 0);

    s.settle(false);
    // Closing the feed does not touch the two items in flight: they still finish and write their
    // lines, but their freed slots find nothing to take, so the request count stays at 4.
    EXPECT_EQ(s.service.requests().size(), 4u);
    EXPECT_EQ(s.lines(), (std::vector<std::string>{
                             "0a020001,10.2.0.1,h1.example,example.h1,h1.example,OK,1",
                             "0a020002,10.2.0.2,h2.example,example.h2,h2.example,OK,2",
                             "0a020003,10.2.0.3,h3.example,example.h3,h3.example,OK,3",
                             "0a020004,10.2.0.4,h4.example,example.h4,h4.example,OK,4",
                         }));
    EXPECT_EQ(s.tasks().completedCount.load(), 4);
    EXPECT_EQ(s.tasks().countTasksInUse(), 0);
}

// A service that takes requests beyond the lookups in flight is told the setting, and the
// table holds a slot for each of those too (within bounds), all filled from the feed.
TEST(Feed, EveryRequestTheServiceTakesAheadHasItsSlot)
{
    EngineScenario s;
    s.service.setRequestsAhead(3);
    // Two lookups in flight and three requests ahead make five slots. The service is told only the
    // 2, because the rest is its own allowance.
    ASSERT_TRUE(s.engine.prepareRun(2));
    EXPECT_EQ(s.service.toldLookupsInFlight(), 2);
    EXPECT_EQ(s.tasks().size(), 5);
    s.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    s.engine.openFeed(&LookupEngine::issueReverseLookup, &s.host, &s.out,
                      s.options(RunKind::RunReverseBatch));
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(s.engine.feedItem(("10.5.0." + std::to_string(i)).c_str(), 1));
    }
    s.engine.pumpFeed();
    // Five of the eight items are sent at once, one for each slot, and three wait. With slots for
    // the two lookups alone, the service would never receive the requests it can take ahead.
    EXPECT_EQ(s.service.requests().size(), 5u);
    EXPECT_EQ(s.engine.feedLength(), 3);
    s.engine.closeFeed();
    s.settle(false);
    EXPECT_EQ(s.tasks().countTasksInUse(), 0);

    // Both numbers are far above their limits. Each is cut to its own maximum before they are
    // added, so the table has a fixed upper size and the service is told the reduced setting too.
    s.service.setRequestsAhead(1 << 20);
    ASSERT_TRUE(s.engine.prepareRun(1 << 20));
    EXPECT_EQ(s.service.toldLookupsInFlight(), kMaxLookupsInFlight);
    EXPECT_EQ(s.tasks().size(), kMaxLookupsInFlight + kMaxRequestsAhead);
}

// A cancel empties the feed at the next completion: the waiting items are never issued nor
// counted, and no slot stays in use.
TEST(Feed, ACancelDropsTheWaitingItems)
{
    EngineScenario s;
    ASSERT_TRUE(s.engine.prepareRun(2));
    s.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    s.engine.openFeed(&LookupEngine::issueReverseLookup, &s.host, &s.out,
                      s.options(RunKind::RunReverseBatch));
    for (int i = 1; i <= 5; ++i) {
        const std::string address = "10.4.0." + std::to_string(i);
        s.service.addReverse(address, "h" + std::to_string(i) + ".example");
        ASSERT_TRUE(s.engine.feedItem(address.c_str(), 1));
    }
    s.engine.pumpFeed();
    // Set after the pump, so two items are already out and three are waiting. Set earlier, it
    // could not show the difference between the two groups.
    s.setCancel();
    s.settle(false);
    EXPECT_EQ(s.service.requests().size(), 2u);
    // Checked before closeFeed, which would empty the feed anyway; the zero here is the work of
    // the completions.
    EXPECT_EQ(s.engine.feedLength(), 0);
    EXPECT_EQ(s.tasks().countTasksInUse(), 0);
    // The two items in flight still get their lines, because an unverified reply ends its item
    // even while a cancel is pending.
    EXPECT_EQ(s.lines().size(), 2u);
    s.engine.closeFeed();
}

// A request a cancel withdrew before any server was asked leaves its item out: its slot comes
// free with no line and no count, whether it was the item's own request or the confirming one.
TEST(Feed, ARequestWithdrawnByACancelLeavesItsItemOut)
{
    EngineScenario s;
    // Three slots let all three items go out together, so none of them depends on a slot freed by
    // another.
    ASSERT_TRUE(s.engine.prepareRun(3));
    s.engine.outcomes().reset();
    s.options(RunKind::RunReverseBatch).verifyResultValidity = 1;
    // The first item loses its own request and the second its confirming one, after its name was
    // already found. The third runs normally and shows that the others do not disturb it.
    s.service.addReverseError("10.6.0.1", kErrWithdrawn);
    s.service.addReverse("10.6.0.2", "two.example");
    s.service.addForwardError("two.example", kErrWithdrawn);
    s.service.addReverse("10.6.0.3", "three.example");
    s.service.addForward("three.example", {"10.6.0.3"});
    s.engine.openFeed(&LookupEngine::issueReverseLookup, &s.host, &s.out,
                      s.options(RunKind::RunReverseBatch));
    for (const char* address : {"10.6.0.1", "10.6.0.2", "10.6.0.3"}) {
        ASSERT_TRUE(s.engine.feedItem(address, 1));
    }
    s.engine.pumpFeed();
    s.settle(false);
    s.engine.closeFeed();
    EXPECT_EQ(s.lines(), (std::vector<std::string>{
                             "0a060003,10.6.0.3,three.example,example.three,three.example,OK,1"}));
    // Only the third item is counted as an outcome. The withdrawn ones fall in no class at all,
    // not even NoAnswer, so the total matches the lines written.
    EXPECT_EQ(s.engine.outcomes().counts().total(), 1);
    EXPECT_EQ(s.tasks().countTasksInUse(), 0);
}

} // namespace
} // namespace tandril
