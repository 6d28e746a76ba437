// The output options, performance options, version and farewell dialog procedures, each
// on a loop-less headless dialog driven by queued input.
#include "tests/ui/window_fixture.h"
#include "ui/dialogs.h"
#include "ui/templates.h"
#include "window/clock.h"

#include <cstring>
#include <list>

namespace tandril::test {
namespace {

// Opens each dialog on a headless window system, feeds it clicks, typed text and timer messages,
// and checks both what the controls show and what reaches the stored settings. The fixtures own
// the option sets, cache and settings that the procedures work on, so a test can set them before
// opening and read them after OK or Cancel. Input is followed by processPending, which delivers
// whatever is still posted, before results are checked. The last tests cover the version text and
// the dialogs that close themselves by counting timer ticks, through a helper shared by both.
class OutputOptionsTest : public ::testing::Test
{
protected:
    // Each call adds a procedure over the same option sets, so a test may open several dialogs in
    // turn. The dialog keeps a pointer to the list element, which a vector could move when it
    // grows.
    HeadlessDialog& open(RunKind runKind)
    {
        procedures.emplace_back(outputOptionSets, runKind, dialogs);
        return windows.open(outputOptionsDialogTemplate(), &procedures.back());
    }
    // Delivers posted messages right after the click, so the next click or check sees its full
    // effect.
    void click(HeadlessDialog& d, int id)
    {
        d.click(id);
        windows.processPending();
    }

    OutputOptionSets outputOptionSets;
    DialogState dialogs;
    HeadlessWindowSystem windows;
    std::list<OutputOptionsProcedure> procedures; // each stays where its dialog points
};

// A kind's entry in its drop-down list.
template <typename Kind> int item(Kind kind) { return static_cast<int>(kind); }

// Compares bytes, so a field added to the struct is covered without a change here. This relies on
// the struct having no padding and no members whose bytes can differ for equal values.
bool sameOptions(const OutputOptions& a, const OutputOptions& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(OutputOptionsTest, OpensTheForwardSetWithItsTitleAndOkReplacesOnlyThatSet)
{
    // A reference into the sets: the checks after OK read the stored set through it, while the two
    // sets below are copied to detect any change.
    OutputOptions& forward = outputOptionSets[RunKind::RunForwardBatch];
    forward.fields[0] = FieldKind::Hostname;
    forward.fields[6] = FieldKind::None;
    forward.whichDelimiter = DelimiterKind::Tab;
    forward.fixedLengthOutput = 1;
    const OutputOptions probe = outputOptionSets[RunKind::RunProbe];
    const OutputOptions reverse = outputOptionSets[RunKind::RunReverseBatch];

    // The sizes have to be known before the dialog opens, since it places itself then. The
    // expected place is 1024/2 - 400/2 = 312 and 768/2 - 301/2 = 384 - 150 = 234, with each half
    // cut to a whole number; halving the difference of 467 instead would give 233.
    windows.setScreenSize({1024, 768});
    windows.setWindowSize("OUTPUT_OPTIONS_DIALOG", {400, 301});
    HeadlessDialog& d = open(RunKind::RunForwardBatch);
    EXPECT_EQ(d.title(), "Forward Lookup Batch Output Options");
    ASSERT_FALSE(d.moves().empty());
    EXPECT_EQ(d.moves().back(), std::make_pair(312, 234)); // centred on the screen
    EXPECT_EQ(d.focusedControl(), kIdOptionsFirstField);
    EXPECT_EQ(d.listItems(kIdOptionsFirstField).size(), 8u);
    EXPECT_EQ(d.listItems(kIdOptionsDelimiter),
              (std::vector<std::string>{"Comma", "Space", "Tab"}));
    // The list for fields[n] is control 201 + n, so 201 shows fields[0] and 207 shows fields[6].
    EXPECT_EQ(d.listSelection(201), item(FieldKind::Hostname));
    EXPECT_EQ(d.listSelection(207), item(FieldKind::None));
    EXPECT_EQ(d.listSelection(kIdOptionsDelimiter), item(DelimiterKind::Tab));
    // Verify and include were not set above, so their 1 is the default of a new set, as is the 0
    // of the only-found box that the click below turns into 1.
    EXPECT_EQ(d.checkState(kIdOptionsVerify), 1);
    EXPECT_EQ(d.checkState(kIdOptionsInclude), 1);
    EXPECT_EQ(d.checkState(kIdOptionsFixedLength), 1);
    EXPECT_EQ(d.checkState(kIdOptionsOnlyFound), 0);

    // The false on the second selection leaves out the close-up notification that normally follows
    // a choice, so OK has to pick up that list's selection by itself.
    d.selectListItem(203, item(FieldKind::Status));       // from the drop-down
    d.selectListItem(204, item(FieldKind::Count), false); // by keyboard alone: taken over by OK
    d.selectListItem(kIdOptionsDelimiter, item(DelimiterKind::Space));
    click(d, kIdOptionsOnlyFound);
    click(d, kIdOk);
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(forward.fields[2], FieldKind::Status);
    EXPECT_EQ(forward.fields[3], FieldKind::Count);
    EXPECT_EQ(forward.whichDelimiter, DelimiterKind::Space);
    EXPECT_EQ(forward.listOnlyFound, 1);
    EXPECT_EQ(forward.fixedLengthOutput, 1);
    // Only the forward set may change; a procedure that wrote to the wrong kind would show up
    // here.
    EXPECT_TRUE(sameOptions(outputOptionSets[RunKind::RunProbe], probe));
    EXPECT_TRUE(sameOptions(outputOptionSets[RunKind::RunReverseBatch], reverse));
}

TEST_F(OutputOptionsTest, TitlesFollowTheRunKind)
{
    // Indexed by the numeric value of RunKind: 0 is the probe, 1 the reverse batch and 2 the
    // forward batch. Reordering the enumeration means reordering these.
    const char* titles[] = {"Probe Output Options", "Reverse Lookup Batch Output Options",
                            "Forward Lookup Batch Output Options"};
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        HeadlessDialog& d = open(static_cast<RunKind>(kind));
        EXPECT_EQ(d.title(), titles[kind]);
    }
}

TEST_F(OutputOptionsTest, CancelAfterChangesLeavesTheSetExactlyAsItWas)
{
    // A copy from before opening, so a procedure that writes a choice into the set at once,
    // instead of waiting for OK, fails the comparison. The changes go through both lists and check
    // boxes.
    const OutputOptions before = outputOptionSets[RunKind::RunReverseBatch];
    HeadlessDialog& d = open(RunKind::RunReverseBatch);
    d.selectListItem(201, item(FieldKind::None));
    d.selectListItem(kIdOptionsDelimiter, item(DelimiterKind::Tab));
    click(d, kIdOptionsVerify);
    click(d, kIdOptionsFixedLength);
    click(d, kIdOptionsOnlyFound);
    click(d, kIdCancel);
    EXPECT_TRUE(d.ended());
    EXPECT_TRUE(sameOptions(outputOptionSets[RunKind::RunReverseBatch], before));
}

TEST_F(OutputOptionsTest, TheVerifyBoxGraysTheIncludeBoxAndRestoresIt)
{
    // Both starting values are tried because restoring a fixed value would pass for one of them.
    // With 0 the include box goes 0, 2 (grayed), 2 after the ignored click, 0 again, then 1.
    for (int include : {0, 1}) {
        SCOPED_TRACE(include);
        outputOptionSets[RunKind::RunProbe].includeInvalidResults = include;
        HeadlessDialog& d = open(RunKind::RunProbe);
        EXPECT_EQ(d.checkState(kIdOptionsInclude), include);
        d.click(kIdOptionsVerify);
        windows.processPending();
        EXPECT_EQ(d.checkState(kIdOptionsVerify), 0);
        EXPECT_EQ(d.checkState(kIdOptionsInclude), 2);
        d.click(kIdOptionsInclude); // ignored while grayed
        windows.processPending();
        EXPECT_EQ(d.checkState(kIdOptionsInclude), 2);
        d.click(kIdOptionsVerify);
        windows.processPending();
        EXPECT_EQ(d.checkState(kIdOptionsVerify), 1);
        EXPECT_EQ(d.checkState(kIdOptionsInclude), include);
        d.click(kIdOptionsInclude); // toggles again once verification is back
        windows.processPending();
        EXPECT_EQ(d.checkState(kIdOptionsInclude), 1 - include);
    }
}

TEST_F(OutputOptionsTest, OkWithVerificationOffStoresIncludeAsSet)
{
    // Starts at 0 so that the 1 at the end must come from OK: turning verification off grays the
    // include box, and a grayed box is stored as 1, not as the value it had before.
    outputOptionSets[RunKind::RunReverseBatch].includeInvalidResults = 0;
    HeadlessDialog& d = open(RunKind::RunReverseBatch);
    click(d, kIdOptionsVerify);
    click(d, kIdOk);
    EXPECT_EQ(outputOptionSets[RunKind::RunReverseBatch].verifyResultValidity, 0);
    EXPECT_EQ(outputOptionSets[RunKind::RunReverseBatch].includeInvalidResults, 1);
}

TEST_F(OutputOptionsTest, AKindOutOfRangeShowsNoSelectionAndIsKept)
{
    // The list has eight entries, so 9 lies past its end and -1 before its start. The 9 is the
    // telling case: writing the empty selection back would store -1 and fail, whereas for the
    // delimiter that would go unnoticed.
    outputOptionSets[RunKind::RunProbe].fields[4] = FieldKind{9};
    outputOptionSets[RunKind::RunProbe].whichDelimiter = DelimiterKind{-1};
    HeadlessDialog& d = open(RunKind::RunProbe);
    EXPECT_EQ(d.listSelection(205), -1);
    EXPECT_EQ(d.listSelection(kIdOptionsDelimiter), -1);
    click(d, kIdOk);
    EXPECT_EQ(outputOptionSets[RunKind::RunProbe].fields[4], FieldKind{9});
    EXPECT_EQ(outputOptionSets[RunKind::RunProbe].whichDelimiter, DelimiterKind{-1});
}

TEST_F(OutputOptionsTest, HelpOpensTheOutputFormatSection)
{
    // Help must not end the dialog, and the counter in the shared dialog state goes up by one for
    // the opening.
    HeadlessDialog& d = open(RunKind::RunProbe);
    click(d, kIdOptionsHelp);
    EXPECT_EQ(windows.helpSections(), std::vector<std::string>{"Output Format Options"});
    EXPECT_EQ(dialogs.helpOpened, 1);
    EXPECT_FALSE(d.ended());
}

// Gives each test a cache and settings in a temporary directory, with a clock driven by hand. The
// cache is optional because it can only be built after the directory change in SetUp.
class PerformanceOptionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_chdir.emplace(dir.path());
        cache.emplace(clock); // the cache file of the working directory
    }
    // The cache goes first, while its directory is still current. Left to the destructors,
    // m_chdir, declared last, would be destroyed first and the cache would outlive the change of
    // directory.
    void TearDown() override
    {
        cache.reset();
        m_chdir.reset();
    }

    TempDir dir;
    ManualClock clock;
    std::optional<LookupCache> cache;
    SettingsFile settings{"tandril.ini"};
    DialogState dialogs;
    HeadlessWindowSystem windows;

private:
    std::optional<ScopedChdir> m_chdir;
};

TEST_F(PerformanceOptionsTest, OkAppliesTheMinutesWithItsRules)
{
    // Minutes are stored as seconds and must fit a signed 32-bit number: 35791394 * 60 =
    // 2147483640 fits, 35791395 * 60 = 2147483700 does not and falls back to 120 minutes, 7200
    // seconds. Text without a number keeps the shown minutes, but the zero rule still applies to
    // them, so a shown 0 also becomes 7200. Trailing letters are ignored: " 45min" gives 45 * 60 =
    // 2700.
    const struct
    {
        const char* text;
        int seconds; // duration on opening
        const char* shown;
        const char* typed;
        int button;
        int expected;
    } rows[] = {
        {"default settings",          3600, "60", "60",                   kIdOk,     3600      },
        {"zero becomes 120 minutes",  3600, "60", "0",                    kIdOk,     7200      },
        {"negative too",              3600, "60", "-3",                   kIdOk,     7200      },
        {"no number keeps the shown", 1800, "30", "abc",                  kIdOk,     1800      },
        {"shown zero becomes 120",    0,    "0",  "x",                    kIdOk,     7200      },
        {"leading blanks and digits", 3600, "60", " 45min",               kIdOk,     2700      },
        {"too many for 32 bits",      3600, "60", "35791395",             kIdOk,     7200      },
        {"largest that fits",         3600, "60", "35791394",             kIdOk,     2147483640},
        {"far too many",              3600, "60", "99999999999999999999", kIdOk,     7200      },
        {"cancel changes nothing",    3600, "60", "45",                   kIdCancel, 3600      },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Set before opening, because the dialog fills its field from the cache then; 1800 seconds
        // show as 30.
        cache->setDurationSeconds(row.seconds);
        PerformanceOptionsProcedure p(*cache, settings, dialogs);
        HeadlessDialog& d = windows.open(performanceOptionsDialogTemplate(), &p);
        EXPECT_EQ(d.text(kIdCacheMinutes), row.shown);
        d.typeText(kIdCacheMinutes, row.typed);
        d.click(row.button);
        windows.processPending();
        EXPECT_TRUE(d.ended());
        EXPECT_EQ(cache->durationSeconds(), row.expected);
    }
}

// The lookups in flight: shown on opening, taken on OK (clamped into 1..10,000), kept on
// Cancel or when no number is typed.
TEST_F(PerformanceOptionsTest, OkTakesTheLookupsInFlight)
{
    // Unlike the minutes, a number too low is raised to the nearest limit and not replaced by a
    // default: 0 and -5 both give 1, and 123456 gives 10000. The starting value differs from the
    // expected one except in the rows where it must be kept.
    const struct
    {
        const char* text;
        int before;
        const char* shown;
        const char* typed;
        int button;
        int expected;
    } rows[] = {
        {"a thousand",             25,   "25",   "1000",   kIdOk,     1000 },
        {"more than allowed",      25,   "25",   "123456", kIdOk,     10000},
        {"zero becomes one",       300,  "300",  "0",      kIdOk,     1    },
        {"negative becomes one",   300,  "300",  "-5",     kIdOk,     1    },
        {"no number keeps it",     300,  "300",  "many",   kIdOk,     300  },
        {"cancel changes nothing", 2000, "2000", "40",     kIdCancel, 2000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The same settings object serves all rows, so each one sets its own starting value and
        // does not depend on the row before.
        settings.setLookupsInFlight(row.before);
        PerformanceOptionsProcedure p(*cache, settings, dialogs);
        HeadlessDialog& d = windows.open(performanceOptionsDialogTemplate(), &p);
        EXPECT_EQ(d.text(kIdLookupsInFlight), row.shown);
        d.typeText(kIdLookupsInFlight, row.typed);
        d.click(row.button);
        windows.processPending();
        EXPECT_TRUE(d.ended());
        EXPECT_EQ(settings.lookupsInFlight(), row.expected);
    }
}

TEST_F(PerformanceOptionsTest, ClearCacheEmptiesTheCacheAndStaysOpen)
{
    // The entry is stored and read back first; otherwise the failed fetch at the end would prove
    // nothing.
    cache->ensureCacheFile();
    ASSERT_TRUE(cache->storeName("10.0.0.1", "one.test"));
    char name[100] = {};
    ASSERT_TRUE(cache->fetchName("10.0.0.1", name, sizeof name));
    cache->setDurationSeconds(3600);
    // Taken as a baseline, so that only pauses made by the dialog count. Clearing pauses for 2200
    // ms in all, which the manual clock records without the test waiting.
    const std::int64_t pausedBefore = clock.pausedMs();

    PerformanceOptionsProcedure p(*cache, settings, dialogs);
    HeadlessDialog& d = windows.open(performanceOptionsDialogTemplate(), &p);
    // Cancel is clicked after clearing and does not bring the entry back: clearing takes effect at
    // once, not on OK.
    d.click(kIdClearCache);
    d.click(kIdCancel);
    windows.processPending();
    EXPECT_FALSE(cache->fetchName("10.0.0.1", name, sizeof name));
    EXPECT_EQ(clock.pausedMs() - pausedBefore, 2200);
    EXPECT_EQ(cache->durationSeconds(), 3600);
}

TEST(VersionTextTest, SystemAndResolverLinesKeepTheirFormats)
{
    // The minor number is printed in hexadecimal, so 12 appears as c and 10 as a. The build keeps
    // its low 16 bits: 65538 - 65536 = 2. Reading stops at the first character that is not a
    // digit, so "0-18" gives build 0, and parts that are absent count as 0.
    const struct
    {
        const char* text;
        const char* release;
        const char* expected;
    } rows[] = {
        {"minor in hexadecimal", "6.12.5-amd64",
         "OS Version: 6.c  Build: 5   Platform: Linux  #1 SMP  "                                          },
        {"Debian kernel",        "6.1.0-18-amd64",
         "OS Version: 6.1  Build: 0   Platform: Linux  #1 SMP  "                                          },
        {"build cut to 16 bits", "4.10.65538",
         "OS Version: 4.a  Build: 2   Platform: Linux  #1 SMP  "                                          },
        {"no minor",             "5",              "OS Version: 5.0  Build: 0   Platform: Linux  #1 SMP  "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The rows leave out the last blank of the line, which is added here.
        EXPECT_EQ(formatSystemVersion("Linux", row.release, "#1 SMP"),
                  std::string(row.expected) + " ");
    }
    // The low byte is the major version and the high byte the minor one; 0x0002, printed as 2.0,
    // is the case that tells them apart.
    EXPECT_EQ(formatResolverVersion({"c-ares 1.18.1", "", 0x0202}),
              "c-ares 1.18.1   Reported version 2.2");
    EXPECT_EQ(formatResolverVersion({"r", "", 0x0101}), "r   Reported version 1.1");
    EXPECT_EQ(formatResolverVersion({"r", "", 0x0002}), "r   Reported version 2.0");
    EXPECT_STREQ(windowTitle(),
                 sizeof(void*) == 8 ? "Tandril 1.11  -  (64-bit)" : "Tandril 1.11  -  (32-bit)");
}

// Ticks are delivered by hand: the dialogs count them, they do not measure time.
template <typename Procedure, typename... Args>
void expectClosesOnTick(const DialogTemplate& dialog,
                        int timerId,
                        int closingTick,
                        const Args&... args)
{
    HeadlessWindowSystem windows;
    // The arguments come in as constant references and are used again for the procedures below, so
    // they must stay alive for the whole call.
    Procedure p(args...);
    HeadlessDialog& d = windows.open(dialog, &p);
    EXPECT_TRUE(d.timerActive(timerId));
    // Posts one tick fewer than needed; for 41 that is 40. The message after the loop carries
    // another timer's id and must not count, so ticks() still reads 40 and the next real tick
    // closes the dialog.
    for (int i = 1; i < closingTick; ++i) {
        d.post(kMsgTimer, static_cast<std::uintptr_t>(timerId), 0);
    }
    d.post(kMsgTimer, static_cast<std::uintptr_t>(timerId + 10), 0); // not its timer
    windows.processPending();
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(p.ticks(), closingTick - 1);
    EXPECT_TRUE(d.timerActive(timerId));
    d.post(kMsgTimer, static_cast<std::uintptr_t>(timerId), 0);
    windows.processPending();
    EXPECT_TRUE(d.ended());

    // OK, Escape and the close request close at once.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        // A new procedure and dialog for each way, as the one before has ended. Its timer must be
        // stopped as well, or ticks would go on arriving for a closed dialog.
        Procedure q(args...);
        HeadlessDialog& e = windows.open(dialog, &q);
        if (way == 0) {
            e.click(kIdOk);
        } else if (way == 1) {
            e.pressEscape();
        } else {
            e.requestClose();
        }
        windows.processPending();
        EXPECT_TRUE(e.ended());
        EXPECT_FALSE(e.timerActive(timerId));
    }
}

TEST(SelfClosingDialogTest, FarewellClosesOnTick41)
{
    // Stays open through 40 ticks and closes on the 41st.
    expectClosesOnTick<FarewellDialogProcedure>(thanksDialogTemplate(), kFarewellTimerId, 41);
}

TEST(SelfClosingDialogTest, VersionClosesOnTick2001)
{
    // Lives until the helper returns, because each procedure built there is given this same
    // object.
    const SocketsInfo info;
    expectClosesOnTick<VersionDialogProcedure>(versionDialogTemplate(), kVersionTimerId, 2001,
                                               info);
}

} // namespace
} // namespace tandril::test
