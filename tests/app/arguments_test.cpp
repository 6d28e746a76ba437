// The command line checked argument by argument: the slash form selecting and filling what
// the window's options always did, typos refused with the nearest option, and the
// conventional form's options, operands and refusals, every message exactly.
#include "app/arguments.h"
#include "app/command_line.h"
#include "app/probe_range.h"
#include "output/output_options.h"
#include "stores/profile.h"
#include "tests/support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace tandril::test {
namespace {

using Args = std::vector<std::string>;

// PrintToString quotes the strings one by one and escapes control characters, so a failure trace
// shows where one argument ends and the next begins. An empty argument, or one holding a blank,
// stays visible where a plain join would hide it.
std::string show(const Args& args) { return ::testing::PrintToString(args); }

// What the joined command line, searched as the window's options always were, selects and
// takes from the same arguments.
RunMode modeTheWindowRuns(const Args& args)
{
    // This is the reference the parser is measured against: it takes the mode from a search of the
    // whole joined line and never calls parseArguments. Sharing code with the parser would make
    // the comparison prove nothing.
    const CommandLine line(args);
    bool batch = false;
    bool reverse = false;
    bool forward = false;
    bool probe = false;
    // The three checks run in this fixed order whatever the order of the arguments, and a later
    // one overwrites the direction an earlier one set. Reordering them changes the mode expected
    // for rows that combine mode options.
    if (line.hasOption("/revbatch")) {
        batch = reverse = true;
        forward = false;
    }
    // Checked after /revbatch, so with both given the direction ends as forward: batch stays true,
    // reverse goes back to false, and the result is RunMode::Forward.
    if (line.hasOption("/fwdbatch")) {
        batch = forward = true;
        reverse = false;
    }
    // Sets the direction to reverse but leaves batch alone. With /fwdbatch and /probe together,
    // batch is already true and forward is now cleared, so the result is RunMode::Reverse, neither
    // Forward nor Probe.
    if (line.hasOption("/probe")) {
        probe = reverse = true;
        forward = false;
    }
    // Batch is tested before probe, so /probe counts as a probe only when no batch option was
    // found. /revbatch with /probe returns here as Reverse.
    if (batch && reverse) {
        return RunMode::Reverse;
    }
    if (batch && forward) {
        return RunMode::Forward;
    }
    // Reached only with batch false: whenever batch is true, exactly one of reverse and forward is
    // true as well, and one of the returns above has been taken.
    return probe ? RunMode::Probe : RunMode::None;
}

// The reference for option values, the counterpart of modeTheWindowRuns. It returns an optional so
// that an option that was not found differs from one found with empty text; a bare string would
// make the two compare equal and hide a difference in the parser.
std::optional<std::string> valueTheWindowTakes(const Args& args, const char* option)
{
    std::string value;
    const bool found = CommandLine(args).optionValueText(option, value);
    return found ? std::optional<std::string>(value) : std::nullopt;
}

// Gives the tests a working directory of their own and a freshly reset profile, so neither files
// lying in the directory the tests were started from nor profile state left by another test can
// change a result. Tests that call only pure functions, such as NearestOptionTest, do without it.
class ArgumentsTest : public ::testing::Test
{
protected:
    // The directory is entered first and the profile reset second; TearDown undoes this in the
    // opposite order. The reset therefore happens inside the temporary directory both times.
    void SetUp() override
    {
        m_chdir.emplace(dir.path());
        profileResetForTests();
    }
    // Resets the profile again so that nothing a test loaded outlives it, then drops m_chdir while
    // dir still exists. Leaving the change of directory to end later than dir would leave the
    // process inside a directory whose owner is gone.
    void TearDown() override
    {
        profileResetForTests();
        m_chdir.reset();
    }
    TempDir dir;

private:
    // An optional because the change of directory needs dir.path() and has to begin in SetUp and
    // end in TearDown, not with the fixture object. It is declared after dir, so even without the
    // reset in TearDown it would be destroyed before dir.
    std::optional<ScopedChdir> m_chdir;
};

// Every row is a command line the slash form took before: it still selects the same run and
// gives every option the same value.
TEST_F(ArgumentsTest, SlashCommandLinesSelectAndFillAsBefore)
{
    // Arguments separated by '|'.
    std::vector<std::string> lines = {
        "",
        "/revbatch",
        "/fwdbatch",
        "/probe",
        "/revbatch|/fwdbatch",
        "/revbatch|/probe",
        "/fwdbatch|/probe",
        "/revbatch|/fwdbatch|/probe",
        "/REVBATCH",
        "/Probe",
        "/fwdbatchinfile=in.txt",
        "/revbatchinfile=x",
        "/revbatchoutfile=x",
        "/fwdbatchoutfile=Out.TXT",
        "/probeendaddr=10.0.0.9",
        "/probestartaddr=10.0.0.1|/probeendaddr=10.0.0.20",
        "/probenetlog=/data/revbatch/net.log",
        "x/revbatch",
        "/FWDBATCH|/FWDBATCHINFILE=Names.TXT|/FWDBATCHOUTFILE=Out.TXT",
        "/probenetlog|=|scan.log",
        "/probenetlog|=scan.log",
        "/probenetlog=|scan.log",
        "/probenetlog = scan.log",
        "/probenetlog||scan.log",
        "/revbatch|/revbatchinfile=a.txt,b.txt",
        "/revbatchinfile|/var/log/x.log",
        "/revbatchinfile=/var/log/Access.log",
        "/revbatch|/revbatchoutfile=/tmp/my names.txt",
        "/revbatchoutfile|/tmp/my names.txt",
        "/probenetlog|/fwdbatch",
        "/probenetlog=/fwdbatch.log",
        "/probenetlog|=/fwdbatch.log",
        "/revbatch|/revbatchoutfile=",
        "/revbatch|/revbatchoutfile=|/revbatchinfile=in",
        "/revbatchinfile|-",
        "/revbatchinfile|--literally",
        "/revbatchinfile=first|/revbatchinfile=second",
        "/revbatch|words|between|/revbatchinfile=in.txt",
        "/inifile|settings.ini",
    };
    // The rows hold the argument lists made from the lines above. Where a bar stands is part of
    // the case: '/probenetlog|=|scan.log' spreads name, equals sign and value over three
    // arguments, while '/probenetlog = scan.log' is a single argument with blanks inside.
    std::vector<Args> rows;
    for (const std::string& line : lines) {
        Args args;
        // An empty line must give no arguments at all, not one empty argument, hence the test on
        // line.empty(). The condition p <= line.size() lets a bar at the very end still yield a
        // last, empty argument.
        for (std::size_t p = 0; !line.empty() && p <= line.size();) {
            // find returns npos when no bar is left, and min turns that into the line's length.
            // For '/revbatch|/probe' (16 characters) the first bar is at 9, giving '/revbatch' and
            // p = 10; the next search ends at 16, giving '/probe' and p = 17, which stops the
            // loop. Two bars in a row, as in '/probenetlog||scan.log', give an empty argument
            // between them.
            const std::size_t bar = std::min(line.find('|', p), line.size());
            args.push_back(line.substr(p, bar - p));
            p = bar + 1;
        }
        rows.push_back(args);
    }
    // Two long values, built by repetition because they would be unreadable written out. Whatever
    // the reference search makes of a value of that length, the parser has to give the same, so a
    // limit or a cut on one side alone shows up here.
    rows.push_back({"/probestartaddr=" + std::string(100, '1')});
    rows.push_back({"/revbatchinfile=" + std::string(598, 'p')});
    // The order is tied to the values array in the loop below: entry i here names the option whose
    // parsed value is values[i]. A new option has to go into both at the same position; a name
    // added only here would make the loop read past the end of the array.
    const std::vector<const char*> valueOptions = {
        "/inifile",        "/probestartaddr",  "/probeendaddr",   "/probenetlog",
        "/fwdbatchinfile", "/fwdbatchoutfile", "/revbatchinfile", "/revbatchoutfile"};
    for (const Args& args : rows) {
        // The trace names the row in any failure message until the end of this pass through the
        // loop. Without it a mismatch would show the option but not the command line it came from.
        SCOPED_TRACE(show(args));
        const ParsedArguments parsed = parseArguments(args);
        // An assertion rather than an expectation, because invocation() is read next and has a
        // meaning only for a parse that succeeded. A failure leaves the whole test, so the rows
        // after it are not tried.
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        const Invocation& inv = parsed.invocation();
        // This holds for the first row too: an empty command line counts as the slash form with
        // the action Run, and only its mode, None, tells that no batch or probe was asked for.
        EXPECT_EQ(inv.form, ArgumentForm::Slash);
        EXPECT_EQ(inv.action, ArgumentAction::Run);
        EXPECT_EQ(inv.mode, modeTheWindowRuns(args));
        const SlashValues& v = inv.slash;
        // Copies of the eight parsed values in the order of valueOptions, so that one loop can
        // compare them all, including the options a row does not mention.
        const std::optional<std::string> values[] = {v.iniFile,  v.probeStart, v.probeEnd,
                                                     v.probeLog, v.fwdInput,   v.fwdOutput,
                                                     v.revInput, v.revOutput};
        for (std::size_t i = 0; i < valueOptions.size(); ++i) {
            // Two empty optionals compare equal, so options that were not given are checked as
            // well: a parser that filled a value nobody asked for would fail here. An empty
            // optional and an empty string are unequal, which matters for rows such as
            // '/revbatchoutfile='.
            EXPECT_EQ(values[i], valueTheWindowTakes(args, valueOptions[i])) << valueOptions[i];
        }
    }
}

// Here the expected values are written out by hand instead of taken from the reference search,
// which has no notion of warnings. An argument that cannot be used but does no harm leaves a
// warning and the parse still succeeds; arguments that look like options but are unknown are
// refused in a later test.
TEST_F(ArgumentsTest, SlashValuesAndWarnings)
{
    const struct
    {
        // The name of the case, used as its trace, since the arguments alone would not tell what
        // the row is about.
        const char* text;
        // Argument borders act as the quotes did: '/revbatchoutfile=/tmp/my names.txt' is one
        // argument and keeps its blank, while '/revbatchinfile=my' followed by 'file.log' gives
        // the value 'my' and leaves 'file.log' over as an ignored word.
        Args args;
        // Picks the one field of SlashValues the row is about. The lambdas have different types,
        // so std::function is what lets them share one member of the table.
        std::function<std::optional<std::string>(const SlashValues&)> value;
        // std::nullopt means the option must come out as not given, which is different from given
        // with an empty value.
        std::optional<std::string> expected;
        // The complete list in the order reported. An empty list is a statement too: nothing may
        // be warned about. With 'access.log' alone, two are due: first the ignored word, then that
        // no mode was chosen. With no arguments at all the second one is left out as well.
        std::vector<std::string> warnings;
    } rows[] = {
        {"a path in the next argument",
         {"/revbatchinfile", "/var/log/x.log"},
         [](const SlashValues& v) { return v.revInput; },
         "/var/log/x.log",    {}                                                                                   },
        {"a quoted path with blanks",
         {"/revbatch", "/revbatchoutfile=/tmp/my names.txt"},
         [](const SlashValues& v) { return v.revOutput; },
         "/tmp/my names.txt", {}                                                                                   },
        {"'-' is a value like any other",
         {"/revbatchinfile", "-"},
         [](const SlashValues& v) { return v.revInput; },
         "-",                 {}                                                                                   },
        {"an unquoted path with a blank is cut, and the rest is named",
         {"/revbatch", "/revbatchinfile=my", "file.log"},
         [](const SlashValues& v) { return v.revInput; },
         "my",                {"tandril: 'file.log' is not an option and is ignored"}                              },
        {"what follows a comma is named",
         {"/revbatch", "/revbatchinfile=a.txt,b.txt"},
         [](const SlashValues& v) { return v.revInput; },
         "a.txt",             {"tandril: /revbatchinfile: ',b.txt' is ignored (a value ends at a comma)"}          },
        {"settings without a mode open the window",
         {"/inifile=other.ini"},
         [](const SlashValues& v) { return v.iniFile; },
         "other.ini",         {"tandril: no mode option (/revbatch, /fwdbatch or /probe): nothing runs unattended"}},
        {"words without a mode",
         {"access.log"},
         [](const SlashValues& v) { return v.revInput; },
         std::nullopt,
         {"tandril: 'access.log' is not an option and is ignored",
          "tandril: no mode option (/revbatch, /fwdbatch or /probe): nothing runs unattended"}                     },
        {"no arguments: no warning",
         {},
         [](const SlashValues& v) { return v.revInput; },
         std::nullopt,
         {}                                                                                                        },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(row.value(parsed.invocation().slash), row.expected);
        // The whole vectors are compared, so an additional warning, a missing one or a changed
        // order fails, not just a changed text.
        EXPECT_EQ(parsed.invocation().warnings, row.warnings);
    }
}

// The program options are lifted out of a slash command line before the rest is judged. That is
// why '/bogus' next to '--help' gives the help instead of a refusal, and why '--headless' works
// before or after the slash options.
TEST_F(ArgumentsTest, ProgramOptionsAreTakenOutWhereverTheyStand)
{
    const struct
    {
        Args args;
        // Help outranks Version: '--version' followed by '--help' gives Help, so this is not
        // simply the first one found.
        ArgumentAction action;
        // Only '--headless' sets this in the slash form. It does not need a mode: given alone, it
        // is true with the action Run and RunMode::None. The conventional form differs, being
        // headless unless a window is asked for.
        bool headless;
        // '/revbatchinfile=in.txt' without '/revbatch' still selects Reverse, because the mode is
        // found in the beginning of the longer option name. The Help and Version rows expect None.
        RunMode mode;
    } rows[] = {
        {{"--help"},                               ArgumentAction::Help,    false, RunMode::None   },
        {{"-h"},                                   ArgumentAction::Help,    false, RunMode::None   },
        {{"--version"},                            ArgumentAction::Version, false, RunMode::None   },
        {{"--version", "--help"},                  ArgumentAction::Help,    false, RunMode::None   },
        {{"/bogus", "--help"},                     ArgumentAction::Help,    false, RunMode::None   },
        {{"--headless", "/revbatch"},              ArgumentAction::Run,     true,  RunMode::Reverse},
        {{"/revbatchinfile=in.txt", "--headless"}, ArgumentAction::Run,     true,  RunMode::Reverse},
        {{"--headless"},                           ArgumentAction::Run,     true,  RunMode::None   },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed.invocation().action, row.action);
        EXPECT_EQ(parsed.invocation().headless, row.headless);
        EXPECT_EQ(parsed.invocation().mode, row.mode);
    }
}

// What begins with a slash or a dash but is no known option stops the run, since a misspelled file
// option passed over would start a run on other files than the user named. Only the name before
// '=' is compared with the known options, and case does not count, but the message repeats the
// argument as typed.
TEST_F(ArgumentsTest, SlashTyposAreRefusedNamingTheNearestOption)
{
    const struct
    {
        // The place of an argument matters. '/revbatchinfile' followed by '/var/log/x.log' takes
        // the path as its value, but followed by '/revbatchinfle' it does not: that is near enough
        // to an option to be refused as a typo. A lone '-' is likewise refused, though it is
        // accepted as a value after '/revbatchinfile'.
        Args args;
        // A suggestion appears only when some option is near enough, so '/zzz' and
        // '/var/log/access.log' get none. Options known to the conventional form, such as '-q' or
        // '--servers', are not treated as typos: the message says where they belong. 'Reverse'
        // with a capital does not start the conventional form, so the '-o' after it gets the same
        // answer.
        const char* error;
    } rows[] = {
        {{"/revbatchinfle=x"},
         "tandril: unknown option '/revbatchinfle=x' (did you mean /revbatchinfile?)"                                 },
        {{"/REVBATCHINFLE=X"},
         "tandril: unknown option '/REVBATCHINFLE=X' (did you mean /revbatchinfile?)"                                 },
        {{"/revbatch", "/revbatchoutfil", "out.txt"},
         "tandril: unknown option '/revbatchoutfil' (did you mean /revbatchoutfile?)"                                 },
        {{"/revbatchinfiel=x"},
         "tandril: unknown option '/revbatchinfiel=x' (did you mean /revbatchinfile?)"                                },
        {{"/revbatchinfilex"},
         "tandril: unknown option '/revbatchinfilex' (did you mean /revbatchinfile?)"                                 },
        {{"/revbatchx"},                              "tandril: unknown option '/revbatchx' (did you mean /revbatch?)"},
        {{"--revbatch"},                              "tandril: unknown option '--revbatch' (did you mean /revbatch?)"},
        {{"-revbatch"},                               "tandril: unknown option '-revbatch' (did you mean /revbatch?)" },
        {{"-V"},                                      "tandril: unknown option '-V' (did you mean --version?)"        },
        {{"--verison"},                               "tandril: unknown option '--verison' (did you mean --version?)" },
        {{"--headles"},                               "tandril: unknown option '--headles' (did you mean --headless?)"},
        {{"/probestart=10.0.0.1"},
         "tandril: unknown option '/probestart=10.0.0.1' (did you mean /probestartaddr?)"                             },
        {{"/rev"},                                    "tandril: unknown option '/rev' (did you mean /revbatch?)"      },
        {{"/probenetlg", "scan.log"},
         "tandril: unknown option '/probenetlg' (did you mean /probenetlog?)"                                         },
        {{"/zzz"},                                    "tandril: unknown option '/zzz'"                                },
        {{"-x"},                                      "tandril: unknown option '-x'"                                  },
        {{"/revbatch", "/var/log/access.log"},        "tandril: unknown option '/var/log/access.log'"                 },
        {{"/revbatchinfile", "/revbatchinfle"},
         "tandril: unknown option '/revbatchinfle' (did you mean /revbatchinfile?)"                                   },
        {{"/revbatch=1"},                             "tandril: /revbatch takes no value: '/revbatch=1'"              },
        {{"-"},
         "tandril: unknown option '-' (standard input is read by tandril reverse|forward "
         "[OPTIONS] -)"                                                                                               },
        {{"/revbatch", "--servers=127.0.0.1"},
         "tandril: unknown option '--servers=127.0.0.1' (--servers belongs to tandril "
         "reverse|forward|probe [OPTIONS])"                                                                           },
        {{"/revbatch", "-q"},
         "tandril: unknown option '-q' (-q belongs to tandril reverse|forward|probe [OPTIONS])"                       },
        {{"Reverse", "-o", "x"},
         "tandril: unknown option '-o' (-o belongs to tandril "
         "reverse|forward|probe [OPTIONS])"                                                                           },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        // Asserted before the text is looked at, because error() is the outcome of a refused parse
        // only. A row wrongly accepted ends the test here, with its arguments in the trace.
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), row.error);
    }
}

// Uses TEST without the fixture: both functions work on their arguments alone. The first half
// fixes how edits are counted, the second half when a name counts as near enough to be suggested.
TEST(NearestOptionTest, DistanceAndThreshold)
{
    // One inserted letter, the i between f and l, counts as one edit.
    EXPECT_EQ(editDistance("revbatchinfle", "revbatchinfile"), 1u);
    // Counted as two separate substitutions, the swapped l and e would cost 2. Counting a swap of
    // neighbours as one edit keeps this common slip within reach of a suggestion.
    EXPECT_EQ(editDistance("revbatchinfiel", "revbatchinfile"), 1u); // a transposition
    // Letters are compared without regard to case, so a name typed in capitals is at distance 0
    // and capitals use up none of the allowance for real typos.
    EXPECT_EQ(editDistance("REVBATCH", "revbatch"), 0u);
    // Against an empty text, the distance is the length of the other one: three insertions.
    EXPECT_EQ(editDistance("", "abc"), 3u);
    // k becomes s, e becomes i, and a g is appended: three edits, with a substitution costing one
    // and not two.
    EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
    // The list holds names that compete for the same input: --verify and --version share the
    // beginning --ver, and the one-letter options are one edit away from any other single letter.
    const std::vector<std::string> names = {"--servers", "--verify", "--version", "-o", "-q"};
    // The r and v have changed places, so one edit is enough to reach --servers.
    EXPECT_EQ(nearestOption("--sevrers", names), "--servers");
    // Three letters are missing, as many edits as the --sxrvxrx case below is refused for. It is
    // accepted because a text that begins a name is suggested whatever the distance.
    EXPECT_EQ(nearestOption("--serv", names), "--servers");   // begins a name
    // Both --verify (8 characters) and --version (9) begin with this text, and the shorter one
    // wins.
    EXPECT_EQ(nearestOption("--ver", names), "--verify");     // the shortest it begins
    EXPECT_EQ(nearestOption("-O", names), "-o");              // case alone
    // Three letters replaced by x, and the text begins no name, so there is no way left to accept
    // it. An empty string is the answer for no suggestion, which the callers' messages show by
    // leaving out the question.
    EXPECT_EQ(nearestOption("--sxrvxrx", names), "");         // three of seven changed: too far
    // Inserting the e gives --sevrers and swapping v and r gives --servers: two edits. Together
    // with the case before, this places the limit for a name of this length between two and three.
    EXPECT_EQ(nearestOption("--svrers", names), "--servers"); // a third of nine: near enough
    // Only one edit from -o and from -q, but that edit replaces the whole letter, so naming either
    // would be a guess. A one-letter option is suggested for a difference in case only.
    EXPECT_EQ(nearestOption("-x", names), "");
    // Two dashes begin all three long names, yet the rule for beginnings does not apply: without a
    // letter typed there is nothing to tell them apart.
    EXPECT_EQ(nearestOption("--", names), "");
}

// A check of one conventional invocation.
using Check = std::function<void(const Invocation&)>;

// The first word, reverse, forward or probe, switches to the conventional form and sets the mode.
// Each row carries its own check because the rows look at different options; what holds for all of
// them, success without warnings, is tested once in the loop at the end.
TEST_F(ArgumentsTest, ConventionalForm)
{
    const struct
    {
        // Values may stand behind '=' or in the next argument, and a value is taken as it is: in
        // {"-o", "--odd name"} the text beginning with dashes is the file name, not an option.
        // After '--' everything is an operand, so '-o' and '/inifile=x' become input names there.
        Args args;
        // Returns void, so both EXPECT and ASSERT macros can be used inside. An ASSERT that fails
        // leaves only that check, and the loop goes on with the next row.
        Check check;
    } rows[] = {
        {{"reverse"},
         [](const Invocation& i) {
             EXPECT_EQ(i.form, ArgumentForm::Conventional);
             EXPECT_EQ(i.mode, RunMode::Reverse);
             // Headless is the default of this form and needs no option; the row with '--window'
             // shows the one way to turn it off.
             EXPECT_TRUE(i.headless);
             // An empty optional stands for standard input, and for standard output in the output
             // field. No operand at all and the operand '-' therefore give the same result.
             EXPECT_EQ(i.options.input, std::nullopt);
             EXPECT_EQ(i.options.output, std::nullopt);
             EXPECT_FALSE(i.options.quiet);
             // verify and header have three states. Empty means neither the option nor its --no-
             // form was given, which must stay apart from false, the result of '--no-verify' or
             // '--no-header'.
             EXPECT_EQ(i.options.verify, std::nullopt);
             EXPECT_EQ(i.options.header, std::nullopt);
             EXPECT_TRUE(i.options.servers.empty());
         }                                                                                                                                                                },
        {{"forward", "-"},
         [](const Invocation& i) {
             EXPECT_EQ(i.mode, RunMode::Forward);
             // The dash is translated during parsing and not kept as a name, so later code cannot
             // mistake it for a file called '-'.
             EXPECT_EQ(i.options.input, std::nullopt);
         }                                                                                                                                                                },
        {{"reverse", "access.log"},
         [](const Invocation& i) { EXPECT_EQ(i.options.input, "access.log"); }                                                                                            },
        {{"reverse", "/var/log/my access.log"},
         [](const Invocation& i) { EXPECT_EQ(i.options.input, "/var/log/my access.log"); }                                                                                },
        {{"reverse", "-o", "out.txt", "in.txt"},
         [](const Invocation& i) {
             // '-o' uses up the argument after it, so 'in.txt' is left as the only operand. The
             // next row has the operand first: options are still recognised after it.
             EXPECT_EQ(i.options.output, "out.txt");
             EXPECT_EQ(i.options.input, "in.txt");
         }                                                                                                                                                                },
        {{"reverse", "in.txt", "-o", "out.txt"},
         [](const Invocation& i) {
             EXPECT_EQ(i.options.output, "out.txt");
             EXPECT_EQ(i.options.input, "in.txt");
         }                                                                                                                                                                },
        {{"reverse", "-oout.txt"},
         [](const Invocation& i) { EXPECT_EQ(i.options.output, "out.txt"); }                                                                                              },
        {{"reverse", "--output=out.txt"},
         [](const Invocation& i) { EXPECT_EQ(i.options.output, "out.txt"); }                                                                                              },
        {{"reverse", "-o", "--odd name"},
         [](const Invocation& i) { EXPECT_EQ(i.options.output, "--odd name"); }                                                                                           },
        {{"reverse", "-qo", "out.txt"},
         [](const Invocation& i) {
             // Short options can be joined behind one dash. q takes no value, so reading goes on
             // to o, which is the last letter and therefore takes the next argument.
             EXPECT_TRUE(i.options.quiet);
             EXPECT_EQ(i.options.output, "out.txt");
         }                                                                                                                                                                },
        {{"reverse", "-qoout.txt"},
         [](const Invocation& i) {
             // Here letters follow the o, and they are its value: '-qoout.txt' splits into q, o
             // and 'out.txt'. An option that takes a value thus ends the group, and letters after
             // it are never read as options.
             EXPECT_TRUE(i.options.quiet);
             EXPECT_EQ(i.options.output, "out.txt");
         }                                                                                                                                                                },
        {{"reverse", "-o", "a.txt", "-o", "-"},
         [](const Invocation& i) { EXPECT_EQ(i.options.output, std::nullopt); }                                                                                           },
        {{"reverse", "--", "-o"},                                                                   [](const Invocation& i) { EXPECT_EQ(i.options.input, "-o"); }         },
        {{"reverse", "--", "-"},
         [](const Invocation& i) { EXPECT_EQ(i.options.input, std::nullopt); }                                                                                            },
        {{"reverse", "--", "/inifile=x"},
         [](const Invocation& i) { EXPECT_EQ(i.options.input, "/inifile=x"); }                                                                                            },
        {{"forward", "--servers=127.0.0.1:5353,192.0.2.53"},
         [](const Invocation& i) {
             // The list is split at commas and kept in the order given, each entry as text with
             // its port still attached.
             EXPECT_EQ(i.options.servers,
                       (std::vector<std::string>{"127.0.0.1:5353", "192.0.2.53"}));
         }                                                                                                                                                                },
        {{"forward", "--servers", "[::1]:53", "--servers=[2001:db8::1], 10.0.0.1"},
         [](const Invocation& i) {
             EXPECT_EQ(i.options.servers, (std::vector<std::string>{"[2001:db8::1]", "10.0.0.1"}));
         }                                                                                                                                                                },
        {{"reverse", "--timeout=300", "--tries", "1"},
         [](const Invocation& i) {
             // The low ends of the ranges are not zero: '--tries' starts at 1. '--qps' is
             // different, taking 0 as a value of its own, distinct from the empty optional that
             // results when it is not given.
             EXPECT_EQ(i.options.timeoutMs, 300);
             EXPECT_EQ(i.options.tries, 1);
         }                                                                                                                                                                },
        {{"reverse", "--timeout=600000", "--tries=100", "--cache-minutes=5256000",
          "--in-flight=10000"},
         [](const Invocation& i) {
             // The largest values taken, limits included. The refusal test has the neighbours just
             // outside for some of them, such as 101 tries and 10001 in flight, so moving a limit
             // means changing both tests and the range quoted in the messages.
             EXPECT_EQ(i.options.timeoutMs, 600000);
             EXPECT_EQ(i.options.tries, 100);
             EXPECT_EQ(i.options.cacheMinutes, 5256000);
             EXPECT_EQ(i.options.inFlight, 10000);
         }                                                                                                                                                                },
        {{"reverse", "--in-flight", "1"},
         [](const Invocation& i) { EXPECT_EQ(i.options.inFlight, 1); }                                                                                                    },
        {{"reverse", "--qps=0", "--qps", "1000000"},
         [](const Invocation& i) { EXPECT_EQ(i.options.queriesPerSecond, 1000000); }                                                                                      },
        {{"reverse", "--qps=0"},
         [](const Invocation& i) { EXPECT_EQ(i.options.queriesPerSecond, 0); }                                                                                            },
        {{"reverse"},
         [](const Invocation& i) { EXPECT_EQ(i.options.queriesPerSecond, std::nullopt); }                                                                                 },
        {{"reverse", "--verify"},                                                                   [](const Invocation& i) { EXPECT_EQ(i.options.verify, true); }        },
        {{"reverse", "--verify", "--no-verify"},
         [](const Invocation& i) { EXPECT_EQ(i.options.verify, false); }                                                                                                  },
        {{"reverse", "--include-invalid", "--only-found", "--fixed-length", "--lf", "--no-cache",
          "--quiet"},
         [](const Invocation& i) {
             // Six switches in one command line, so that one switch overwriting or blocking
             // another would show. '--quiet' sets the same field as '-q'.
             EXPECT_TRUE(i.options.includeInvalid);
             EXPECT_TRUE(i.options.onlyFound);
             EXPECT_TRUE(i.options.fixedLength);
             EXPECT_TRUE(i.options.lf);
             EXPECT_TRUE(i.options.noCache);
             EXPECT_TRUE(i.options.quiet);
         }                                                                                                                                                                },
        {{"reverse", "--fields=Hostname,decimaladdress,Count"},
         [](const Invocation& i) {
             // The assertion protects the dereference below it: comparing through an empty
             // optional would be undefined behaviour rather than a failed test.
             ASSERT_TRUE(i.options.fields);
             // Field names are matched without regard to case, as 'decimaladdress' shows. The
             // array has a fixed length of kFieldCount; the three names fill the first slots in
             // the order given, and the remaining four must be None.
             EXPECT_EQ(*i.options.fields,
                       (std::array<FieldKind, kFieldCount>{
                           FieldKind::Hostname, FieldKind::DecimalAddress, FieldKind::Count,
                           FieldKind::None, FieldKind::None, FieldKind::None, FieldKind::None}));
         }                                                                                                                                                                },
        {{"reverse", "--fields",
          "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count"},
         [](const Invocation& i) {
             ASSERT_TRUE(i.options.fields);
             // Seven names fill every slot, so no None is left: this is the longest list that
             // fits. An eighth is refused even if it repeats an earlier name.
             EXPECT_EQ(*i.options.fields,
                       (std::array<FieldKind, kFieldCount>{
                           FieldKind::HexAddress, FieldKind::DecimalAddress, FieldKind::Hostname,
                           FieldKind::RevOrderHostname, FieldKind::RevHostName, FieldKind::Status,
                           FieldKind::Count}));
         }                                                                                                                                                                },
        {{"reverse", "--delimiter=comma"},
         [](const Invocation& i) { EXPECT_EQ(i.options.delimiter, DelimiterKind::Comma); }                                                                                },
        {{"reverse", "--delimiter", "Space"},
         [](const Invocation& i) { EXPECT_EQ(i.options.delimiter, DelimiterKind::Space); }                                                                                },
        {{"reverse", "--delimiter=TAB"},
         [](const Invocation& i) { EXPECT_EQ(i.options.delimiter, DelimiterKind::Tab); }                                                                                  },
        {{"reverse", "--header"},                                                                   [](const Invocation& i) { EXPECT_EQ(i.options.header, true); }        },
        {{"reverse", "--header", "--no-header"},
         [](const Invocation& i) { EXPECT_EQ(i.options.header, false); }                                                                                                  },
        {{"reverse", "--settings=quick.ini"},
         [](const Invocation& i) { EXPECT_EQ(i.options.settingsFile, "quick.ini"); }                                                                                      },
        {{"reverse", "--settings", "/etc/tandril/fast.ini"},
         [](const Invocation& i) { EXPECT_EQ(i.options.settingsFile, "/etc/tandril/fast.ini"); }                                                                          },
        {{"reverse", "--window"},
         [](const Invocation& i) {
             EXPECT_TRUE(i.options.window);
             // Asking for the window takes back the headless default. Giving '--window' and
             // '--headless' together is refused instead of letting the last one win.
             EXPECT_FALSE(i.headless);
         }                                                                                                                                                                },
        {{"reverse", "--headless"},                                                                 [](const Invocation& i) { EXPECT_TRUE(i.headless); }                  },
        {{"probe", "10.0.0.1", "10.0.0.4"},
         [](const Invocation& i) {
             EXPECT_EQ(i.mode, RunMode::Probe);
             EXPECT_EQ(i.options.probeStart, 0x0a000001u);
             EXPECT_EQ(i.options.probeEnd, 0x0a000004u);
             // The end is not part of the range: from .1 to .4 the addresses .1, .2 and .3 are
             // probed, 4 - 1 = 3.
             EXPECT_EQ(i.options.probeCount, 3u);
             EXPECT_FALSE(i.options.probeWraps);
             EXPECT_EQ(i.options.input, std::nullopt);
         }                                                                                                                                                                },
        {{"probe", "-o", "net.log", "192.0.2.0/24"},
         [](const Invocation& i) {
             EXPECT_EQ(i.options.output, "net.log");
             EXPECT_EQ(i.options.probeStart, 0xc0000200u);
             EXPECT_EQ(i.options.probeEnd, 0xc0000300u);
             EXPECT_EQ(i.options.probeCount, 256u);
         }                                                                                                                                                                },
        {{"probe", "192.0.2.77/24"},
         [](const Invocation& i) {
             EXPECT_EQ(i.options.probeStart, 0xc0000200u);
             EXPECT_EQ(i.options.probeCount, 256u);
         }                                                                                                                                                                },
        {{"probe", "255.255.255.0/24"},
         [](const Invocation& i) {
             EXPECT_EQ(i.options.probeStart, 0xffffff00u);
             EXPECT_EQ(i.options.probeEnd, 0u);
             EXPECT_EQ(i.options.probeCount, 256u);
             // Although the end is 0, the block stops exactly at the top of the address space and
             // continues no further, so it must not be treated like a range that passes it.
             EXPECT_FALSE(i.options.probeWraps);
         }                                                                                                                                                                },
        {{"probe", "10.0.0.5/32"},
         [](const Invocation& i) { EXPECT_EQ(i.options.probeCount, 1u); }                                                                                                 },
        {{"probe", "128.0.0.0/1"},
         [](const Invocation& i) { EXPECT_EQ(i.options.probeCount, 2147483648u); }                                                                                        },
        {{"probe", "--window", "127.0.0.20", "127.0.0.0"},
         [](const Invocation& i) {
             EXPECT_TRUE(i.options.probeWraps); // the window asks first
             // The count is end minus start in 32 bits: 0 - 20 in the last part gives 4294967296 -
             // 20 = 4294967276. Without '--window' the same two addresses are refused, with this
             // number in the message.
             EXPECT_EQ(i.options.probeCount, 4294967276u);
         }                                                                                                                                                                },
        {{"reverse", "--help"},
         [](const Invocation& i) { EXPECT_EQ(i.action, ArgumentAction::Help); }                                                                                           },
        {{"probe", "-h"},                                                                           [](const Invocation& i) { EXPECT_EQ(i.action, ArgumentAction::Help); }},
        {{"reverse", "-qh"},
         [](const Invocation& i) { EXPECT_EQ(i.action, ArgumentAction::Help); }                                                                                           },
        {{"forward", "--version", "--bogus"},
         [](const Invocation& i) { EXPECT_EQ(i.action, ArgumentAction::Version); }                                                                                        },
        {{"reverse", "--", "--help"},
         [](const Invocation& i) {
             // Behind '--' even '--help' is a file name. Before it, arguments are read from left
             // to right and the first that settles the matter counts: '--version' ahead of
             // '--bogus' gives the version, whereas '--bogus' ahead of '--help' is refused.
             EXPECT_EQ(i.action, ArgumentAction::Run);
             EXPECT_EQ(i.options.input, "--help");
         }                                                                                                                                                                },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // No accepted row may leave a warning. Words too many and slash options, which could be
        // passed over, are errors in this form.
        EXPECT_TRUE(parsed.invocation().warnings.empty());
        row.check(parsed.invocation());
    }
}

// The messages are compared whole, since they are what a user or a script sees. They name the
// option as typed ('-o' or '--output'), quote the value at fault, and give the range or form
// expected.
TEST_F(ArgumentsTest, ConventionalRefusalsSayWhichAndWhy)
{
    // The tail shared by the messages for unknown field names, kept in one place so that a new
    // field is added here once. None is absent from it: it marks an unused slot and cannot be
    // asked for by name.
    const std::string fieldList =
        "(HexAddress, DecimalAddress, Hostname, RevOrderHostname, RevHostName, Status, Count)";
    const struct
    {
        Args args;
        // A std::string, unlike the slash table's const char*, because some texts are put together
        // with fieldList. Long options are case sensitive here: '--Servers' is refused, and the
        // suggestion gives the right spelling. In '-qx' only '-x' is named, as q was accepted. A
        // slash option is answered with its replacement, such as '-o FILE' for '/REVBATCHOUTFILE'.
        std::string error;
    } rows[] = {
        {{"reverse", "--servers=x"},                                              "tandril: --servers: 'x' is not an address[:port]"          },
        {{"reverse", "--servers", "x"},                                           "tandril: --servers: 'x' is not an address[:port]"          },
        {{"reverse", "--servers=127.0.0.1,x:53"},
         "tandril: --servers: 'x:53' is not an address[:port]"                                                                                },
        {{"reverse", "--servers=1.2.3.4:0"},
         "tandril: --servers: '1.2.3.4:0' is not an address[:port]"                                                                           },
        {{"reverse", "--servers=1.2.3.4:65536"},
         "tandril: --servers: '1.2.3.4:65536' is not an address[:port]"                                                                       },
        {{"reverse", "--servers=1.2.3.4:"},
         "tandril: --servers: '1.2.3.4:' is not an address[:port]"                                                                            },
        {{"reverse", "--servers=1.2.3.256"},
         "tandril: --servers: '1.2.3.256' is not an address[:port]"                                                                           },
        {{"reverse", "--servers=::1"},                                            "tandril: --servers: '::1' is not an address[:port]"        },
        {{"reverse", "--servers=[::1"},                                           "tandril: --servers: '[::1' is not an address[:port]"       },
        {{"reverse", "--servers=[::1]53"},
         "tandril: --servers: '[::1]53' is not an address[:port]"                                                                             },
        {{"reverse", "--servers=[1.2.3.4]"},
         "tandril: --servers: '[1.2.3.4]' is not an address[:port]"                                                                           },
        {{"reverse", "--servers=ns.example"},
         "tandril: --servers: 'ns.example' is not an address[:port]"                                                                          },
        {{"reverse", "--servers="},                                               "tandril: --servers: '' is not an address[:port]"           },
        {{"reverse", "--servers"},                                                "tandril: --servers needs a value"                          },
        {{"reverse", "--timeout=0"},
         "tandril: --timeout: '0' is not a number of milliseconds from 1 to 600000"                                                           },
        {{"reverse", "--timeout=-5"},
         "tandril: --timeout: '-5' is not a number of milliseconds from 1 to 600000"                                                          },
        {{"reverse", "--timeout=2s"},
         "tandril: --timeout: '2s' is not a number of milliseconds from 1 to 600000"                                                          },
        {{"reverse", "--timeout=99999999999999999999"},
         "tandril: --timeout: '99999999999999999999' is not a number of milliseconds from 1 to "
         "600000"                                                                                                                             },
        {{"reverse", "--tries=0"},                                                "tandril: --tries: '0' is not a number from 1 to 100"       },
        {{"reverse", "--tries=101"},                                              "tandril: --tries: '101' is not a number from 1 to 100"     },
        {{"reverse", "--cache-minutes=0"},
         "tandril: --cache-minutes: '0' is not a number of minutes from 1 to 5256000"                                                         },
        {{"reverse", "--in-flight=0"},                                            "tandril: --in-flight: '0' is not a number from 1 to 10000" },
        {{"reverse", "--in-flight=10001"},
         "tandril: --in-flight: '10001' is not a number from 1 to 10000"                                                                      },
        {{"reverse", "--qps=-1"},                                                 "tandril: --qps: '-1' is not a number from 0 to 1000000"    },
        {{"reverse", "--qps=1000001"},
         "tandril: --qps: '1000001' is not a number from 0 to 1000000"                                                                        },
        {{"reverse", "--qps=fast"},                                               "tandril: --qps: 'fast' is not a number from 0 to 1000000"  },
        {{"reverse", "--fields=Hostnam"},
         "tandril: --fields: 'Hostnam' is not a field " + fieldList                                                                           },
        {{"reverse", "--fields=Hostname,,Count"},
         "tandril: --fields: '' is not a field " + fieldList                                                                                  },
        {{"reverse", "--fields=None"},                                            "tandril: --fields: 'None' is not a field " + fieldList     },
        {{"reverse", "--fields=Count,Count,Count,Count,Count,Count,Count,Count"},
         "tandril: --fields: 'Count,Count,Count,Count,Count,Count,Count,Count' names more than 7 "
         "fields"                                                                                                                             },
        {{"reverse", "--delimiter=semicolon"},
         "tandril: --delimiter: 'semicolon' is not comma, space or tab"                                                                       },
        {{"reverse", "--delimiter=,"},                                            "tandril: --delimiter: ',' is not comma, space or tab"      },
        {{"reverse", "--verify=yes"},                                             "tandril: --verify takes no value"                          },
        {{"reverse", "--verfy"},                                                  "tandril: unknown option '--verfy' (did you mean --verify?)"},
        {{"reverse", "--server=1.2.3.4"},
         "tandril: unknown option '--server=1.2.3.4' (did you mean --servers?)"                                                               },
        {{"reverse", "--Servers=1.2.3.4"},
         "tandril: unknown option '--Servers=1.2.3.4' (did you mean --servers?)"                                                              },
        {{"reverse", "--nocache"},
         "tandril: unknown option '--nocache' (did you mean --no-cache?)"                                                                     },
        {{"reverse", "--serv=1.2.3.4"},
         "tandril: unknown option '--serv=1.2.3.4' (did you mean --servers?)"                                                                 },
        {{"reverse", "-x"},                                                       "tandril: unknown option '-x'"                              },
        {{"reverse", "-qx"},                                                      "tandril: unknown option '-x'"                              },
        {{"reverse", "-V"},                                                       "tandril: unknown option '-V' (did you mean --version?)"    },
        {{"reverse", "-O", "out.txt"},                                            "tandril: unknown option '-O' (did you mean -o?)"           },
        {{"reverse", "-o"},                                                       "tandril: -o needs a value"                                 },
        {{"reverse", "-qo"},                                                      "tandril: -o needs a value"                                 },
        {{"reverse", "-o", ""},                                                   "tandril: -o: the file name is empty"                       },
        {{"reverse", "--output="},                                                "tandril: --output: the file name is empty"                 },
        {{"reverse", "--settings="},                                              "tandril: --settings: the file name is empty"               },
        {{"reverse", "/inifile=x.ini"},
         "tandril: reverse takes no slash options: '/inifile=x.ini' (use --settings=FILE)"                                                    },
        {{"reverse", "/REVBATCHOUTFILE=o.txt"},
         "tandril: reverse takes no slash options: '/REVBATCHOUTFILE=o.txt' (use -o FILE)"                                                    },
        {{"forward", "/fwdbatchinfile", "a"},
         "tandril: forward takes no slash options: '/fwdbatchinfile' (use INPUT)"                                                             },
        {{"probe", "/probestartaddr=1.2.3.4"},
         "tandril: probe takes no slash options: '/probestartaddr=1.2.3.4' (use START END)"                                                   },
        {{"reverse", "/revbatch"},
         "tandril: reverse takes no slash options: '/revbatch' (use the first word reverse)"                                                  },
        {{"reverse", "a.log", "b.log"},
         "tandril: reverse takes one INPUT; 'b.log' is one too many"                                                                          },
        {{"reverse", ""},                                                         "tandril: reverse: the INPUT file name is empty"            },
        {{"reverse", "--window", "--headless"},
         "tandril: --window and --headless exclude each other"                                                                                },
        {{"probe"},                                                               "tandril: probe needs START END or CIDR"                    },
        {{"probe", "10.0.0.1"},
         "tandril: probe: '10.0.0.1' is not a CIDR block a.b.c.d/N (N from 1 to 32); a range is "
         "START END"                                                                                                                          },
        {{"probe", "10.0.0.0/33"},
         "tandril: probe: '10.0.0.0/33' is not a CIDR block a.b.c.d/N (N from 1 to 32); a range "
         "is START END"                                                                                                                       },
        {{"probe", "0.0.0.0/0"},
         "tandril: probe: '0.0.0.0/0' is not a CIDR block a.b.c.d/N (N from 1 to 32); a range is "
         "START END"                                                                                                                          },
        {{"probe", "10.0.0/24"},
         "tandril: probe: '10.0.0/24' is not a CIDR block a.b.c.d/N (N from 1 to 32); a range is "
         "START END"                                                                                                                          },
        {{"probe", "10.0.0", "10.0.0.9"},
         "tandril: probe: START '10.0.0' is not an IPv4 address a.b.c.d"                                                                      },
        {{"probe", "127.0.0.300", "127.0.1.0"},
         "tandril: probe: START '127.0.0.300' is not an IPv4 address a.b.c.d"                                                                 },
        {{"probe", "10.0.0.1", "end"},                                            "tandril: probe: END 'end' is not an IPv4 address a.b.c.d"  },
        {{"probe", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
         "tandril: probe takes START END or CIDR; '10.0.0.3' is one too many"                                                                 },
        {{"probe", "127.0.0.20", "127.0.0.0"},
         "tandril: the probe from 127.0.0.20 to 127.0.0.0 would pass 255.255.255.255 and walk "
         "4294967276 addresses; the end (itself not probed) must lie above the start"                                                         },
        {{"reverse", "--bogus", "--help"},                                        "tandril: unknown option '--bogus'"                         },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        // The refusals must come from parsing alone: ASSERT_FALSE stops at a row that was
        // accepted, before error() is read from it.
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), row.error);
    }
}

// --format picks the lines of this run; the last one counts, and a value it does not know or
// a header line JSON lines cannot have is refused.
TEST_F(ArgumentsTest, FormatPicksJsonLinesOrDelimitedLines)
{
    // The value is matched without regard to case, so 'JSONL' is taken. A conflict with the header
    // is judged from the final state of the options: '--header', '--format=jsonl' and then
    // '--no-header' passes, because the last word on the header is no.
    const struct
    {
        Args args;
        // Empty when '--format' was not given, true for jsonl and false for delimited. False and
        // empty must stay apart: one is a choice made for this run, the other is no choice.
        std::optional<bool> jsonLines;
    } taken[] = {
        {{"reverse"},                                              std::nullopt},
        {{"reverse", "--format=jsonl"},                            true        },
        {{"forward", "--format", "JSONL"},                         true        },
        {{"probe", "--format=jsonl", "10.0.0.0/30"},               true        },
        {{"reverse", "--format=delimited"},                        false       },
        {{"reverse", "--format=jsonl", "--format=delimited"},      false       },
        {{"reverse", "--format=jsonl", "--no-header"},             true        },
        {{"reverse", "--header", "--format=jsonl", "--no-header"}, true        },
    };
    for (const auto& row : taken) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // Compares optional with optional, so a parser that filled in false by default would fail
        // on the row with 'reverse' alone.
        EXPECT_EQ(parsed.invocation().options.jsonLines, row.jsonLines);
    }
    const struct
    {
        // '--header' and '--format=jsonl' are refused in both orders, and the message names
        // '--header' either way. This can only be decided after all arguments have been read, not
        // while one of the two is being parsed.
        Args args;
        std::string error;
    } refused[] = {
        {{"reverse", "--format=json"},              "tandril: --format: 'json' is not jsonl or delimited"},
        {{"reverse", "--format="},                  "tandril: --format: '' is not jsonl or delimited"    },
        {{"reverse", "--format"},                   "tandril: --format needs a value"                    },
        {{"reverse", "--format=jsonl", "--header"},
         "tandril: --header: JSON lines have no header line"                                             },
        {{"reverse", "--header", "--format=jsonl"},
         "tandril: --header: JSON lines have no header line"                                             },
        {{"reverse", "--formt=jsonl"},
         "tandril: unknown option '--formt=jsonl' (did you mean --format?)"                              },
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), row.error);
    }
}

// An argument holding control bytes (a newline, an escape sequence) is shown escaped: every
// refusal and warning stays one line, and nothing of it reaches the terminal as a control.
TEST_F(ArgumentsTest, ControlBytesOfAnArgumentAreShownEscaped)
{
    // A doubled backslash in the expected texts is one backslash in the message, so '\\n' there
    // means the two characters a user sees in place of the newline byte. Bytes without a short
    // form, such as 0x1b and 0x7f, are shown as \x and two hexadecimal digits.
    const struct
    {
        // The first row also shows that the byte counts when options are compared: a dash with a
        // newline behind it is not the lone '-' and does not get the hint about standard input.
        Args args;
        std::string error;
    } refusals[] = {
        {{"/revbatch", "-\n"},                 "tandril: unknown option '-\\n'"                         },
        {{"/revbatchin=a\nb"},
         "tandril: unknown option '/revbatchin=a\\nb' (did you mean /revbatchinfile?)"                  },
        {{"/revbatch=\x1b[2J"},                "tandril: /revbatch takes no value: '/revbatch=\\x1b[2J'"},
        {{"reverse", "--tries=1\r"},           "tandril: --tries: '1\\r' is not a number from 1 to 100" },
        {{"reverse", "--fields=Status\t\x7f"},
         "tandril: --fields: 'Status\\t\\x7f' is not a field (HexAddress, DecimalAddress, "
         "Hostname, RevOrderHostname, RevHostName, Status, Count)"                                      },
        {{"probe", "10.0.0.1", "a\nb"},
         "tandril: probe: END 'a\\nb' is not an IPv4 address a.b.c.d"                                   },
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), row.error);
    }

    // Neither newline may split or end anything: 'x\ny' is a single unused word, and the value of
    // '/revbatchinfile' ends at the comma, leaving the comma and the newline as the ignored rest.
    const ParsedArguments warned = parseArguments({"/revbatch", "x\ny", "/revbatchinfile=a,\n"});
    ASSERT_TRUE(warned.ok()) << warned.error();
    EXPECT_EQ(warned.invocation().slash.revInput, "a");
    // What was cut from a value is reported before the ignored words, even though the word 'x\ny'
    // comes earlier on the command line.
    EXPECT_EQ(warned.invocation().warnings,
              (std::vector<std::string>{
                  "tandril: /revbatchinfile: ',\\n' is ignored (a value ends at a comma)",
                  "tandril: 'x\\ny' is not an option and is ignored"}));

    // This message is built from an option name and a text handed in directly, without
    // parseArguments, so its escaping needs a check of its own.
    EXPECT_EQ(rangeTextRefusal("/probestartaddr", "10.0.0.1\n"),
              "tandril: /probestartaddr: '10.0.0.1\\n' is not an address: only digits and dots "
              "are taken");
    // Printable text passes unchanged, blanks and the backslash included. As a backslash is not
    // doubled, an argument with a real newline and one with a backslash and an n look alike when
    // shown: the result is for display and cannot be turned back into the argument.
    EXPECT_EQ(shownText("plain path/with blanks\\"), "plain path/with blanks\\");
}

// --ipv6 (reverse, probe) and --family (forward), and the IPv6 probe range they allow.
TEST_F(ArgumentsTest, AddressFamilyOptions)
{
    const ParsedArguments family = parseArguments({"forward", "--family=any", "names.txt"});
    ASSERT_TRUE(family.ok()) << family.error();
    EXPECT_EQ(family.invocation().options.family, ForwardFamily::Any);
    // The value in the next argument works as it does behind '='. The family has its own type with
    // the choices 4, 6 and any, so 6 here is a name to be matched, not a number.
    EXPECT_EQ(parseArguments({"forward", "--family", "6"}).invocation().options.family,
              ForwardFamily::Ipv6);
    // Without the option the optional is empty, which leaves the parser's caller able to tell that
    // no family was chosen.
    EXPECT_FALSE(parseArguments({"forward", "names.txt"}).invocation().options.family);
    EXPECT_TRUE(parseArguments({"reverse", "--ipv6"}).invocation().options.ipv6);

    const ParsedArguments probe =
        parseArguments({"probe", "--ipv6", "2001:DB8::1", "2001:db8::1:0"});
    ASSERT_TRUE(probe.ok()) << probe.error();
    // The IPv6 ends are kept as the text typed, with the capitals of 'DB8' intact, unlike IPv4
    // ends, which are stored as 32-bit numbers that could not hold them.
    EXPECT_EQ(probe.invocation().options.probeStartText, "2001:DB8::1");
    EXPECT_EQ(probe.invocation().options.probeEndText, "2001:db8::1:0");
    // The largest range: 2^32 addresses.
    EXPECT_TRUE(parseArguments({"probe", "--ipv6", "2001:db8::", "2001:db8::1:0:0"}).ok());

    // An option of another subcommand is known but refused, with the subcommand it applies to,
    // rather than called unknown. An IPv6 range without '--ipv6' is refused in the same helpful
    // way, by naming the option that is needed.
    const struct
    {
        // 'ANY' is refused although '--format' and '--delimiter' ignore case. In the ranges, START
        // equal to END is refused as well, since the end is not probed and nothing would be left.
        // The last row is one address longer than the largest range accepted above, which fixes
        // the limit exactly.
        Args args;
        std::string error;
    } rows[] = {
        {{"forward", "--family=5"},                            "tandril: --family: '5' is not 4, 6 or any"         },
        {{"forward", "--family=ANY"},                          "tandril: --family: 'ANY' is not 4, 6 or any"       },
        {{"reverse", "--family=6"},                            "tandril: --family: applies to tandril forward only"},
        {{"forward", "--ipv6"},
         "tandril: --ipv6: applies to tandril reverse and probe; forward asks AAAA with --family"                  },
        {{"probe", "2001:db8::1", "2001:db8::2"},
         "tandril: probe: '2001:db8::1' is an IPv6 address; IPv6 ranges need --ipv6"                               },
        {{"probe", "--ipv6", "10.0.0.1", "2001:db8::2"},
         "tandril: probe: START '10.0.0.1' and END '2001:db8::2' are not of one family: both IPv4 "
         "or both IPv6"                                                                                            },
        {{"probe", "--ipv6", "2001:db8::g", "2001:db8::2"},
         "tandril: probe: START '2001:db8::g' is not an IPv6 address"                                              },
        {{"probe", "--ipv6", "2001:db8::2", "2001:db8::2"},
         "tandril: probe: START '2001:db8::2' and END '2001:db8::2': the end (itself not probed) "
         "must lie above the start"                                                                                },
        {{"probe", "--ipv6", "2001:db8::", "2001:db8::1:0:1"},
         "tandril: probe: START '2001:db8::' and END '2001:db8::1:0:1' hold more than 4294967296 "
         "addresses, the most one probe walks"                                                                     },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), row.error);
    }
}

// --shard and --resume in the conventional form: the value in either place, the part it names,
// and what --resume cannot go on with, refused before anything runs.
TEST_F(ArgumentsTest, SweepOptionsNameThePartAndRefuseWhatCannotBeResumed)
{
    // A named type is needed here: the loop runs over a braced list, whose element type is deduced
    // from elements that all say Taken.
    struct Taken
    {
        Args args;
        // Parts are numbered from 0, so '3/4' is the last of four. Without '--shard' the result is
        // index 0 of 1, the whole input as a single part, and code that uses the pair needs no
        // special case for an option not given.
        std::uint64_t index;
        std::uint64_t count;
        // Both rows that expect true also name a file with '-o', since resuming is refused without
        // one.
        bool resume;
    };
    // With '--shard' given twice, '17/1000' replaces '1/2' as a whole: index and count come from
    // the same value. '--header' goes together with '--resume'; only '--no-header' does not.
    for (const Taken& row : {
             Taken{{"reverse"},                                                          0, 1,    false},
             Taken{{"reverse", "--shard=3/4"},                                           3, 4,    false},
             Taken{{"probe", "--shard", "0/1", "10.0.0.0/24"},                           0, 1,    false},
             Taken{{"forward", "--shard=1/2", "--shard=17/1000", "--resume", "-o", "f"},
                   17,                                                                      1000,
                   true                                                                                },
             Taken{{"reverse", "--resume", "--header", "-o", "f"},                       0, 1,    true },
    }) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed.invocation().options.shard.index, row.index);
        EXPECT_EQ(parsed.invocation().options.shard.count, row.count);
        EXPECT_EQ(parsed.invocation().options.resume, row.resume);
    }
    // A second type for the refusals, holding the expected text in place of the parsed numbers.
    struct Refused
    {
        Args args;
        // The message writes '--shard=' and the value even when the value stood in the next
        // argument, so '--shard' followed by ' 1/4' is reported as '--shard= 1/4'. No blank or
        // newline is trimmed from it; both make it malformed.
        std::string error;
    };
    // The index must lie below the count, so '1/1' is refused where '0/1' is taken. For
    // '--resume', '-o -' is refused just like no '-o' at all, since both mean standard output, and
    // '--no-header' is refused because the header is what identifies the file as belonging to this
    // run.
    for (const Refused& row : {
             Refused{
                     {"reverse", "--shard=1/1"},
                     "tandril: --shard=1/1: K must be below N: the parts are numbered from 0 to N-1"      },
             Refused{{"reverse", "--shard", " 1/4"},
                     "tandril: --shard= 1/4: not K/N: two whole numbers with a slash between "
                     "them, such as 0/4"                                                                  },
             Refused{{"reverse", "--shard=1/4\n"},
                     "tandril: --shard=1/4\\n: not K/N: two whole numbers with a slash "
                     "between them, such as 0/4"                                                          },
             Refused{{"reverse", "--shard"},                            "tandril: --shard needs a value"  },
             Refused{{"reverse", "--resume=yes", "-o", "f"},            "tandril: --resume takes no value"},
             Refused{{"reverse", "--resume"},
                     "tandril: --resume: standard output cannot be resumed; name the output file "
                     "with -o FILE"                                                                       },
             Refused{{"probe", "--resume", "-o", "-", "10.0.0.0/24"},
                     "tandril: --resume: standard output cannot be resumed; name the output file "
                     "with -o FILE"                                                                       },
             Refused{{"forward", "-o", "f", "--no-header", "--resume"},
                     "tandril: --resume: the header line tells whether a file is this run's; "
                     "--no-header leaves it out"                                                          },
    }) {
        SCOPED_TRACE(show(row.args));
        const ParsedArguments parsed = parseArguments(row.args);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), row.error);
    }
    // The slash form has neither: the nearest form is named.
    const ParsedArguments slash = parseArguments({"/revbatch", "--shard=0/4"});
    // Being a known option of the conventional form, '--shard' is not compared with the slash
    // options for a near name: the answer gives the command that takes it. The whole argument is
    // quoted, but the option is named without its value.
    ASSERT_FALSE(slash.ok());
    EXPECT_EQ(slash.error(), "tandril: unknown option '--shard=0/4' (--shard belongs to tandril "
                             "reverse|forward|probe [OPTIONS])");
}

} // namespace
} // namespace tandril::test
