// The help, the manual, the man page and the bash completion against the program's own tables:
// every option of both forms and every exit status is in each, and the completion, run in bash,
// offers what the command line takes.
#include "app/arguments.h"
#include "app/exit_status.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace tandril::test {
namespace {

// Reads in binary so that the searches see the file's bytes unchanged. A file that cannot be
// opened comes back as an empty string, so the tests that look for names in it fail on those
// searches.
std::string sourceFile(const std::string& relative)
{
    std::ifstream in(std::string(TANDRIL_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// name stands as a word of its own: after a blank, '`', '[', a quote, '(' or the line's start,
// and before a blank, ',', '=', '`', ']', a quote, ')' or the line's end.
bool namesOption(const std::string& text, const std::string& name)
{
    // A hit inside a longer word does not end the search; it goes on one character later. Looking
    // for "-o", the hit inside "--output=" is passed over because '-' stands before it, and a
    // later "-o, " still counts.
    for (std::size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
        // The start and the end of the text count as line breaks, which also keeps the index from
        // going below zero or past the last character.
        const char before = p == 0 ? '\n' : text[p - 1];
        const std::size_t after = p + name.size();
        const char next = after < text.size() ? text[after] : '\n';
        // Both neighbours must fit. "/revbatch" is not found in "/revbatchinfile=", where 'i'
        // follows, while "--servers" is found in "--servers=".
        if (std::string(" \n`[\"(").find(before) != std::string::npos
            && std::string(" \n,=`]\")").find(next) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The tests take their names from here, so an option added to either table must also be added to
// the help, the manual, the man page and the completion before they pass again.
std::vector<std::string> everyOption()
{
    std::vector<std::string> names = slashOptionNames();
    for (const std::string& n : conventionalOptionNames()) {
        names.push_back(n);
    }
    return names;
}

// The man page as text: "\-" is a hyphen, font changes are dropped.
std::string manPageText()
{
    std::string text = sourceFile("docs/tandril.1");
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // compare stops at the end of the text, so a lone backslash as the last character matches
        // neither escape and is copied.
        if (text.compare(i, 2, "\\-") == 0) {
            plain += '-';
            // Together with the loop's own step this passes both characters of the escape.
            ++i;
        } else if (text.compare(i, 2, "\\f") == 0 && i + 2 < text.size()) {
            // The escape is taken as three characters: "\f" and a one-letter font name. With the
            // loop's step all three are passed, so "\fB\-\-quiet\fR" becomes "--quiet", which
            // namesOption can find between its neighbours.
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

TEST(DocumentationTest, HelpShowsEveryOptionAndTheExitStatuses)
{
    const std::string help = helpText();
    for (const std::string& name : everyOption()) {
        EXPECT_TRUE(namesOption(help, name)) << name;
    }
    // The block must stand in the help exactly as exitStatusHelpText builds it; its wording is
    // pinned down in the exit status tests.
    EXPECT_NE(help.find(exitStatusHelpText()), std::string::npos) << help;
    // The line break is part of the expected text, so wrapping this paragraph of the help
    // differently fails here.
    EXPECT_NE(help.find("(the counts\nneed the whole input)"), std::string::npos) << help;
    EXPECT_NE(help.find("tandril reverse [OPTIONS] [INPUT|-]\n"), std::string::npos);
    EXPECT_NE(help.find("tandril probe [OPTIONS] START END\n"), std::string::npos);
    EXPECT_NE(help.find("tandril probe [OPTIONS] CIDR\n"), std::string::npos);
    // getline drops the line break, so the limit is 80 bytes of text for each line.
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
}

TEST(DocumentationTest, TheManualShowsEveryOptionAndTheExitTable)
{
    const std::string manual = sourceFile("docs/manual.md");
    const std::size_t start = manual.find("\n## Command line\n");
    // Starting one past the heading's own line break keeps the search from finding that heading
    // again. The blank after "##" means that a "###" heading inside the section does not end it.
    const std::size_t end = manual.find("\n## ", start + 1);
    // This has to stop the test before substr, which throws when the start lies past the end of
    // the text.
    ASSERT_NE(start, std::string::npos);
    // When no heading follows, end is npos and the length is larger than what is left; substr then
    // takes everything to the end of the manual.
    const std::string section = manual.substr(start, end - start);
    for (const std::string& name : everyOption()) {
        // Just the opening backtick is asked for, so an option written with its value inside the
        // same code span is found too.
        EXPECT_NE(section.find("`" + name), std::string::npos) << name;
    }
    for (const ExitStatusRow& row : kExitStatusTable) {
        // The whole table row is compared: status 3 must appear as "| `3` | ", its meaning from
        // the table and " |", with single blanks, so padding the columns in the manual breaks the
        // match.
        const std::string line = "| `" + std::to_string(row.status) + "` | " + row.meaning + " |\n";
        EXPECT_NE(section.find(line), std::string::npos) << line;
    }
}

TEST(DocumentationTest, TheManPageShowsEveryOptionAndTheExitTable)
{
    const std::string page = manPageText();
    for (const std::string& name : everyOption()) {
        EXPECT_TRUE(namesOption(page, name)) << name;
    }
    for (const ExitStatusRow& row : kExitStatusTable) {
        // Each status must be a tagged paragraph of its own: for status 3 the lines ".TP" and ".B
        // 3", then the meaning unbroken on one line. The search runs on the converted page, so
        // hyphens in a meaning may be escaped in the source.
        const std::string entry =
            ".TP\n.B " + std::to_string(row.status) + "\n" + row.meaning + "\n";
        EXPECT_NE(page.find(entry), std::string::npos) << entry;
    }
}

TEST(DocumentationTest, TheManPageFormatsWithoutWarnings)
{
    // Without groff there is nothing to run, so the test is skipped and not failed.
    if (std::system("command -v groff >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "groff is not installed";
    }
    // -z suppresses the formatted page and -ww turns on all warnings. With the error stream joined
    // to the pipe, what arrives is groff's messages, and any text at all is a failure.
    const std::string command = "LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "
                                + std::string(TANDRIL_SOURCE_DIR) + "/docs/tandril.1 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buffer[512];
    // A message longer than the buffer arrives in pieces over several turns and is joined again in
    // output.
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
        output += buffer;
    }
    // pclose waits for the command and returns its wait status, which is 0 when it ended normally
    // with exit status 0.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(output, "");
}

// What the completion offers for the words typed so far (the last one being completed), as
// bash splits them: "--fields=Host" is "--fields" "=" "Host".
class CompletionTest : public ::testing::Test
{
protected:
    // The names share the first letter and differ in the second, so "na" and "no" each pick one
    // file and "n" picks both. Their contents play no part.
    void SetUp() override
    {
        dir.write("names.txt", "");
        dir.write("notes.log", "");
    }

    // Writes a script that loads the completion, enters the test directory, fills in the variables
    // bash would set, calls _tandril and prints the replies. words must hold at least the
    // program's name, or the index of the last word would wrap below zero; no word may contain a
    // single quote, since each is put between two.
    std::string offered(const std::vector<std::string>& words)
    {
        std::string script = "source '" + std::string(TANDRIL_SOURCE_DIR)
                             + "/docs/tandril.bash-completion'\ncd '" + dir.path().string()
                             + "'\nCOMP_WORDS=(";
        for (const std::string& w : words) {
            script += " '" + w + "'";
        }
        // The word being completed is the last: five words give COMP_CWORD=4. The replies are
        // joined with blanks and printed without a line break, so a row can compare the output as
        // one string.
        script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1)
                  + "\nCOMPREPLY=()\n_tandril\nprintf '%s' \"${COMPREPLY[*]}\"\n";
        dir.write("complete.sh", script);
        // The two options keep the user's own start-up files from changing the result.
        const std::string command = "bash --norc --noprofile '" + dir.file("complete.sh") + "'";
        std::FILE* p = ::popen(command.c_str(), "r");
        // No row expects this text, so a pipe that cannot be opened fails the row, even one that
        // expects no offers.
        if (p == nullptr) {
            return "<no bash>";
        }
        std::string output;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
            output += buffer;
        }
        ::pclose(p);
        return output;
    }

    // The script is written here as well, beside the files being completed. Its name starts with
    // 'c', so it does not turn up in the rows that type "n", "na" or "no".
    TempDir dir;
};

TEST_F(CompletionTest, BothFormsComplete)
{
    // The offers are compared in order. A value is completed with or without the "=" word before
    // it. In a list of fields the last name is completed and the earlier ones are kept, because
    // the reply replaces the whole word: "Hostname,Dec" gives "Hostname,DecimalAddress". The empty
    // rows show that a number or an address gets no offers, not even file names.
    const struct
    {
        std::vector<std::string> words;
        std::string offered;
    } rows[] = {
        {{"tandril", "rev"},                                      "reverse"                                             },
        {{"tandril", ""},                                         "reverse forward probe"                               },
        {{"tandril", "/revb"},                                    "/revbatch /revbatchinfile= /revbatchoutfile="        },
        {{"tandril", "/revbatch", "/pro"},                        "/probe /probestartaddr= /probeendaddr= /probenetlog="},
        {{"tandril", "/REVBATCHINFILE", "=", "na"},               "names.txt"                                           },
        {{"tandril", "/revbatchinfile", "no"},                    "notes.log"                                           },
        {{"tandril", "--hea"},                                    "--headless"                                          },
        {{"tandril", "reverse", "--ser"},                         "--servers="                                          },
        {{"tandril", "reverse", "--no-"},                         "--no-verify --no-header --no-cache"                  },
        {{"tandril", "reverse", "--delimiter", "=", ""},          "comma space tab"                                     },
        {{"tandril", "reverse", "--delimiter", "t"},              "tab"                                                 },
        {{"tandril", "reverse", "--format", "=", ""},             "jsonl delimited"                                     },
        {{"tandril", "forward", "--format", "j"},                 "jsonl"                                               },
        {{"tandril", "reverse", "--fields", "=", "Hostname,Dec"}, "Hostname,DecimalAddress"                             },
        {{"tandril", "reverse", "--fields", "=", "Rev"},          "RevOrderHostname RevHostName"                        },
        {{"tandril", "reverse", "-o", "n"},                       "names.txt notes.log"                                 },
        {{"tandril", "forward", "--settings", "na"},              "names.txt"                                           },
        {{"tandril", "reverse", "na"},                            "names.txt"                                           },
        {{"tandril", "reverse", "--timeout", ""},                 ""                                                    },
        {{"tandril", "probe", ""},                                ""                                                    },
        {{"tandril", "probe", "-"},
         "--output= --servers= --timeout= --tries= --verify --no-verify --include-invalid "
         "--only-found --fixed-length --fields= --delimiter= --format= --lf --header --no-header "
         "--cache-minutes= --no-cache --quiet --settings= --window --in-flight= --qps= --ipv6 "
         "--family= --shard= --resume --headless --report-memory --help --version -o -q -h"                             },
        {{"tandril", "forward", "--family", "=", ""},             "4 6 any"                                             },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.words));
        EXPECT_EQ(offered(row.words), row.offered);
    }
}

TEST_F(CompletionTest, TheCompletionKnowsEveryOption)
{
    // Searches the script's text without running it, so an option missing from its word lists is
    // named even where no row above types it. namesOption accepts "--servers=" for "--servers".
    const std::string file = sourceFile("docs/tandril.bash-completion");
    for (const std::string& name : everyOption()) {
        EXPECT_TRUE(namesOption(file, name)) << name;
    }
}

} // namespace
} // namespace tandril::test
