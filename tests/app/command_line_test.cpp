// The command line: which operation runs, which fields take which values, and the
// translation to Linux arguments (names without regard to case, values keeping theirs,
// options only where a word begins, blanks inside one argument kept).
#include "app/command_line.h"
#include "nameservice/scripted_name_service.h"
#include "stores/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/window_fixture.h"
#include "ui/headless/headless_host.h"
#include "ui/program_state.h"
#include "ui/templates.h"
#include "window/control_ids.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace tandril::test {
namespace {

// Feeds argument lists to CommandLine, lets CommandLineRun apply them to a main window, and checks
// the AutoRun flags, the window's fields and the message boxes that result. The first fixture only
// opens the window, so its tests see what the arguments selected without any batch taking place.
// The second fixture hands the run object to a real main window and waits for it to end, so its
// tests see the output file and the final state. Both depend on files in a temporary directory,
// and on the line and AutoRun objects staying alive while a run uses them.
enum class Runs { Nothing, Reverse, Forward, Probe };

// Turns the flags into one answer, testing reverse before forward. If both directions were set it
// would report Reverse, so the table row that expects Forward for /revbatch with /fwdbatch also
// proves that reverseSelected was not left at 1.
Runs selected(const AutoRun& a)
{
    if (a.batchRequested == 1 && a.reverseSelected == 1) {
        return Runs::Reverse;
    }
    if (a.batchRequested == 1 && a.forwardSelected == 1) {
        return Runs::Forward;
    }
    // A probe counts only while no batch is requested, so a row expecting Probe also checks that
    // batchRequested stayed 0.
    if (a.batchRequested == 0 && a.probeRequested == 1) {
        return Runs::Probe;
    }
    return Runs::Nothing;
}

class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directory has to be entered first, because ProgramState takes its files from the
        // working directory as it is built.
        m_chdir.emplace(dir.path());
        state.emplace(windows, &names, clock); // the files of the working directory
    }
    void TearDown() override
    {
        // Undone in the opposite order to SetUp, so the state goes away while its own directory is
        // still the current one.
        state.reset();
        m_chdir.reset();
    }

    // Applies the arguments to a fresh main window; returns it.
    HeadlessDialog& apply(const std::vector<std::string>& arguments)
    {
        line = CommandLine(arguments);
        // Tests call this once per table row, and flags left from the row before would otherwise
        // decide the next result. The state and the window system are not renewed, so settings and
        // message boxes carry over between calls.
        autoRun = {};
        HeadlessDialog& window = windows.open(mainDialogTemplate());
        CommandLineRun(line, *state, autoRun).open(window);
        return window;
    }
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // argument, and hides the free function.
    Runs selected() const { return test::selected(autoRun); }

    TempDir dir;
    HeadlessWindowSystem windows;
    ScriptedNameService names;
    SystemClock clock;
    std::optional<ProgramState> state;
    CommandLine line;
    AutoRun autoRun;

private:
    std::optional<ScopedChdir> m_chdir;
};

TEST_F(CommandLineTest, ModeOptionsSelectTheOperation)
{
    const struct
    {
        std::vector<std::string> args;
        Runs runs;
    } rows[] = {
        {{},                                      Runs::Nothing},
        {{"/revbatch"},                           Runs::Reverse},
        {{"/fwdbatch"},                           Runs::Forward},
        {{"/revbatch", "/fwdbatch"},              Runs::Forward},
        {{"/probe"},                              Runs::Probe  },
        {{"/revbatch", "/probe"},                 Runs::Reverse},
        {{"/fwdbatch", "/probe"},                 Runs::Reverse},
        {{"/revbatch", "/fwdbatch", "/probe"},    Runs::Reverse},
        {{"/REVBATCH"},                           Runs::Reverse},
        {{"/fwdbatchinfile=in.txt"},              Runs::Forward},
        {{"/revbatchinfile=x"},                   Runs::Reverse},
        {{"/probeendaddr=10.0.0.9"},              Runs::Probe  },
        {{"/probenetlog=/data/revbatch/net.log"}, Runs::Probe  },
        {{"x/revbatch"},                          Runs::Nothing},
        {{"--revbatch"},                          Runs::Nothing},
        {{"/inifile=other.ini"},                  Runs::Nothing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        HeadlessDialog& window = apply(row.args);
        EXPECT_EQ(selected(), row.runs);
        EXPECT_EQ(autoRun.unattended, row.runs == Runs::Nothing ? 0 : 1);
        EXPECT_EQ(line.selectsRun(), row.runs != Runs::Nothing);
        // With no run selected the input field must still hold its usual name.
        if (row.runs == Runs::Nothing) {
            EXPECT_EQ(window.text(kIdRevInput), "rev-in.txt");
        }
    }
}

TEST_F(CommandLineTest, ValuesFillTheirFields)
{
    // Dropping one character gives 598, which must fit. The full 599 is refused in a later test,
    // so the two together pin the limit on both sides. Addresses behave differently: 100 digits
    // are cut to 78 without a failure.
    const std::string long599(599, 'p');
    const struct
    {
        const char* text;
        std::vector<std::string> args;
        // Holds only the fields a row cares about, keyed by control id; fields not listed are not
        // checked.
        std::map<int, std::string> fields;
    } rows[] = {
        {"names in capitals, values keep their case",
         {"/FWDBATCH", "/FWDBATCHINFILE=Names.TXT", "/FWDBATCHOUTFILE=Out.TXT"},
         {{kIdFwdInput, "Names.TXT"}, {kIdFwdOutput, "Out.TXT"}, {kIdRevInput, "rev-in.txt"}}},
        {"probe range alone keeps the log name",
         {"/probestartaddr=10.0.0.1", "/probeendaddr=10.0.0.20"},
         {{kIdProbeStart, "10.0.0.1"}, {kIdProbeEnd, "10.0.0.20"}, {kIdProbeLog, "net.log"}} },
        {"blanks and '=' after the name are skipped",
         {"/probenetlog", "=", "scan.log"},
         {{kIdProbeLog, "scan.log"}}                                                         },
        {"a comma ends the value",
         {"/revbatch", "/revbatchinfile=a.txt,b.txt"},
         {{kIdRevInput, "a.txt"}}                                                            },
        {"an absolute path with mixed case",
         {"/revbatchinfile=/var/log/Access.log"},
         {{kIdRevInput, "/var/log/Access.log"}}                                              },
        {"a path containing a mode name",
         {"/probenetlog=/data/revbatch/net.log"},
         {{kIdProbeLog, "/data/revbatch/net.log"}, {kIdRevInput, "rev-in.txt"}}              },
        {"a blank inside one argument belongs to the value",
         {"/revbatch", "/revbatchoutfile=/tmp/my names.txt"},
         {{kIdRevOutput, "/tmp/my names.txt"}}                                               },
        {"a value that would begin with an option is empty",
         {"/probenetlog", "/fwdbatch"},
         {{kIdProbeLog, ""}}                                                                 },
        {"an option-like text inside a value is no option",
         {"/probenetlog=/fwdbatch.log"},
         {{kIdProbeLog, "/fwdbatch.log"}}                                                    },
        {"an empty value empties its field",
         {"/revbatch", "/revbatchoutfile="},
         {{kIdRevOutput, ""}, {kIdRevInput, "rev-in.txt"}}                                   },
        {"an address is cut to 78 characters",
         {"/probestartaddr=" + std::string(100, '1')},
         {{kIdProbeStart, std::string(78, '1')}}                                             },
        {"a path of 598 characters fits",
         {"/revbatchinfile=" + long599.substr(1)},
         {{kIdRevInput, long599.substr(1)}}                                                  },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        HeadlessDialog& window = apply(row.args);
        EXPECT_EQ(autoRun.unattended, 1);
        // This holds for the row with an empty /revbatchoutfile= as well: applying the arguments
        // accepts the empty field, and the failure comes only when the batch is started in a real
        // window.
        EXPECT_EQ(autoRun.failed, 0);
        for (const auto& [id, text] : row.fields) {
            EXPECT_EQ(window.text(id), text) << "field " << id;
        }
    }
}

TEST_F(CommandLineTest, OptionValueCutsToItsCapacity)
{
    const CommandLine options({"/probeendaddr=10.0.0.20", "/PROBENETLOG", "/x"});
    char value[6];
    std::memset(value, 'z', sizeof value);
    ASSERT_TRUE(options.optionValue("/probeendaddr", 6, value));
    EXPECT_STREQ(value, "10.0.");
    // A leading slash alone does not make the next argument an option: /x is returned as the
    // value, while /fwdbatch in the same place gives an empty one.
    ASSERT_TRUE(options.optionValue("/probenetlog", 6, value));
    EXPECT_STREQ(value, "/x");
    // Filled again because the calls above wrote to the buffer, and the check below needs a known
    // first byte.
    std::memset(value, 'z', sizeof value);
    EXPECT_FALSE(options.optionValue("/revbatchinfile", 6, value));
    EXPECT_EQ(value[0], 'z'); // not touched when absent
    // Neither argument is /probe itself; the match is on the beginning of the name and ignores
    // case on both sides.
    EXPECT_TRUE(options.hasOption("/PROBE"));

    // An array rather than a pointer to the literal, since the function writes into it.
    char text[] = "AbC/Z-09";
    lowerInPlace(text);
    EXPECT_STREQ(text, "abc/z-09");
}

TEST_F(CommandLineTest, AnOverlongPathIsRefusedWithNoRun)
{
    const std::string path(599, 'p');
    HeadlessDialog& window = apply({"/revbatch", "/revbatchoutfile=" + path});
    const auto boxes = windows.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The message carries all 599 characters, so the path is reported whole even though it is too
    // long for the field.
    EXPECT_EQ(boxes[0].text, "Cannot open file: " + path);
    EXPECT_EQ(boxes[0].caption, "Can't open");
    EXPECT_EQ(selected(), Runs::Nothing);
    EXPECT_EQ(autoRun.failed, 1);
    // A completed batch also ends at stage 3, so it is the failed flag that tells the two outcomes
    // apart.
    EXPECT_EQ(autoRun.stage, 3);
    EXPECT_EQ(window.text(kIdRevOutput), "rev-out.txt");
}

TEST_F(CommandLineTest, ASettingsFileReplacesTheSettingsAndTheServers)
{
    dir.write("fwdbatch.ini", "[general]\r\nname_servers=127.0.0.1:5353\r\n"
                              "lookup_timeout_ms=300\r\nlookup_tries=1\r\n");
    // The file is named after the other batch mode on purpose: its path contains /fwdbatch, yet
    // Reverse must be selected because that text lies inside a value.
    apply({"/inifile=" + dir.file("fwdbatch.ini"), "/revbatch"});
    EXPECT_EQ(selected(), Runs::Reverse);
    EXPECT_EQ(autoRun.failed, 0);
    EXPECT_TRUE(windows.boxes().empty());
    // Comparing the whole list shows that earlier servers are gone rather than added to, and that
    // the carriage return ending the line in the file is not part of the value.
    EXPECT_EQ(state->settings.resolver().servers, std::vector<std::string>{"127.0.0.1:5353"});
    EXPECT_EQ(state->settings.resolver().timeoutMs, 300);
    EXPECT_EQ(state->settings.resolver().tries, 1);
}

TEST_F(CommandLineTest, ASettingsFileThatCannotBeReadStopsTheRun)
{
    const std::string missing = dir.file("missing.ini");
    ::mkdir(dir.file("folder.ini").c_str(), 0755);
    // The two paths fail at different points: the missing file cannot be opened, while Linux lets
    // a directory be opened for reading and fails only on the read.
    for (const std::string& path : {missing, dir.file("folder.ini")}) {
        SCOPED_TRACE(path);
        // Boxes pile up over the loop, so each pass counts from here.
        const std::size_t before = windows.boxes().size();
        HeadlessDialog& window = apply({"/revbatch", "/inifile=" + path, "/revbatchinfile=a"});
        const auto boxes = windows.boxes();
        ASSERT_EQ(boxes.size(), before + 1);
        EXPECT_EQ(boxes.back().text, "Cannot open file: " + path);
        EXPECT_EQ(selected(), Runs::Nothing);
        EXPECT_EQ(autoRun.failed, 1);
        EXPECT_EQ(autoRun.stage, 3);
        // The input name "a" was given after the settings file and must not reach the field once
        // that file has failed.
        EXPECT_EQ(window.text(kIdRevInput), "rev-in.txt");
    }
}

TEST_F(CommandLineTest, ARefusedPathIsShownOnOneLine)
{
    const std::string path = dir.file("mis\nsing\x1b.ini");
    // Capturing has to start before the arguments are applied, as the message is written during
    // that call.
    testing::internal::CaptureStderr();
    apply({"/revbatch", "/inifile=" + path});
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(autoRun.failed, 1);
    // The expected text holds a backslash followed by n, and a backslash followed by x1b, in place
    // of the raw newline and escape bytes, so the only real line break is the final one.
    EXPECT_EQ(said,
              "tandril: " + dir.file("mis\\nsing\\x1b.ini") + ": No such file or directory\n");
}

// The command line driving the main window on the headless host.
class CommandLineWindowTest : public MainWindowFixture
{
protected:
    // Opens the main window driven by the arguments' unattended run.
    void openWindowWith(const std::vector<std::string>& arguments)
    {
        line = CommandLine(arguments);
        commandLine.emplace(line, *state, autoRun);
        openWindow(&*commandLine);
    }
    void TearDown() override
    {
        // The window was given a pointer to commandLine, so the base class finishes with the
        // window before the object is destroyed.
        MainWindowFixture::TearDown();
        commandLine.reset();
    }

    CommandLine line;
    AutoRun autoRun;
    // Optional because it can be built only once the arguments and the state exist.
    std::optional<CommandLineRun> commandLine;
};

TEST_F(CommandLineWindowTest, AnUnattendedReverseBatchRunsAndClosesTheWindow)
{
    // The first address appears twice and among other words, so the batch has to pick addresses
    // out of ordinary log lines.
    dir.write("log.txt", "GET 10.0.0.1 x\nGET 10.0.0.2 y 10.0.0.1\n");
    names.addReverse("10.0.0.1", "one.test");
    names.addReverse("10.0.0.2", "two.test");
    names.addForward("one.test", {"10.0.0.1"});
    names.addForward("two.test", {"10.0.0.2"});
    openWindowWith({"/REVBATCH", "/revbatchinfile=" + dir.file("log.txt"),
                    "/revbatchoutfile=" + dir.file("Out.txt")});
    ui.join(); // the window ends by itself
    EXPECT_EQ(autoRun.unattended, 1);
    EXPECT_EQ(autoRun.stage, 3);
    EXPECT_EQ(autoRun.failed, 0);
    EXPECT_EQ(window->text(kIdStateWord), "DONE - Checked:");
    // Reading the file back under its mixed-case name would fail if the path had been lowered
    // along with the option names.
    const std::string out = dir.read("Out.txt");
    EXPECT_NE(out.find("one.test"), std::string::npos) << out;
    EXPECT_NE(out.find("two.test"), std::string::npos) << out;
}

TEST_F(CommandLineWindowTest, AnUnattendedRunWithAnEmptyOutputFieldClosesAsFailed)
{
    // The input is valid, which leaves the empty output field as the only reason for the run to
    // fail.
    dir.write("log.txt", "10.0.0.1\n");
    openWindowWith({"/revbatch", "/revbatchinfile=" + dir.file("log.txt"), "/revbatchoutfile="});
    ui.join();
    EXPECT_EQ(window->text(kIdRevOutput), "");
    EXPECT_EQ(autoRun.failed, 1);
    // The state word never reached "DONE - Checked:", unlike in the completed run above.
    EXPECT_EQ(window->text(kIdStateWord), "Local Host");
    EXPECT_TRUE(windows.boxes().empty());
}

} // namespace
} // namespace tandril::test
