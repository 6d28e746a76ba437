// JSON lines: the members an option set calls for, the texts' bytes as strict JSON, and a
// check of hostile texts by Python's strict UTF-8 decoder and JSON parser.
#include "output/json_line.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace tandril {
namespace {

using test::TempDir;

// Formats into a buffer of kJsonLineCapacity, which the caller must provide because formatJsonLine
// is given no size. The returned length leaves out the terminator, so it must equal strlen.
std::string jsonLine(const OutputOptions& options, const FieldTexts& texts, DnsOutcome outcome)
{
    std::vector<char> line(kJsonLineCapacity);
    const std::size_t n = formatJsonLine(options, texts, outcome, line.data());
    EXPECT_EQ(n, std::strlen(line.data()));
    return std::string(line.data(), n);
}

using enum FieldKind;

// Puts the kinds at the first positions in the order given. The list may hold at most kFieldCount
// kinds, as the loop does not check the bound.
OutputOptions withFields(std::initializer_list<FieldKind> kinds)
{
    OutputOptions options;
    int p = 0;
    for (FieldKind kind : kinds) {
        options.fields[p++] = kind;
    }
    // The default options select all seven fields, so the remaining positions must be cleared or
    // they would add members of their own.
    for (; p < kFieldCount; ++p) {
        options.fields[p] = None;
    }
    return options;
}

TEST(JsonLine, MembersFollowTheSetsFieldsAndEndWithTheOutcome)
{
    const FieldTexts item = {
        "0a000001", "10.0.0.1", "alpha.beta.gamma", "gamma.beta.alpha", "alpha.beta.gamma",
        "OK",       "2"};
    struct Row
    {
        OutputOptions options;
        DnsOutcome outcome;
        const char* line;
        const char* why;
    };
    // Members come in position order, with outcome last in each row. None and unknown kinds leave
    // no gap, and a repeated kind appears once because a JSON object should not repeat a key:
    // Status, Status, Count, Status gives Status and Count. Count is written as a bare number, and
    // an outcome of None becomes null rather than a string.
    const Row rows[] = {
        {OutputOptions{},                                            DnsOutcome::NoError,
         R"({"HexAddress":"0a000001","DecimalAddress":"10.0.0.1","Hostname":"alpha.beta.gamma",)"
         R"("RevOrderHostname":"gamma.beta.alpha","RevHostName":"alpha.beta.gamma",)"
         R"("Status":"OK","Count":2,"outcome":"NOERROR"})",                                                                     "the default set"                               },
        {withFields({Hostname, None, DecimalAddress}),               DnsOutcome::NxDomain,
         R"({"Hostname":"alpha.beta.gamma","DecimalAddress":"10.0.0.1","outcome":"NXDOMAIN"})",                                 "the set's order, None skipped"                 },
        {withFields({Status, Status, Count, Status}),                DnsOutcome::Timeout,
         R"({"Status":"OK","Count":2,"outcome":"TIMEOUT"})",                                                                    "a kind at several positions once, at its first"},
        {withFields({FieldKind{-1}, FieldKind{8}, FieldKind{1000}}), DnsOutcome::ServFail,
         R"({"outcome":"SERVFAIL"})",                                                                                           "kinds outside 1 to 7 skipped"                  },
        {withFields({}),                                             DnsOutcome::Refused,  R"({"outcome":"REFUSED"})",          "no fields"                                     },
        {withFields({Count}),                                        DnsOutcome::NoData,   R"({"Count":2,"outcome":"NODATA"})", "NODATA"                                        },
        {withFields({Count}),                                        DnsOutcome::None,     R"({"Count":2,"outcome":null})",     "no lookup made"                                },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(jsonLine(row.options, item, row.outcome), row.line);
    }
}

TEST(JsonLine, TextsBecomeStrictJsonStrings)
{
    struct Row
    {
        FieldKind kind;
        const char* text; // nullptr: no text
        const char* value;
        const char* why;
    };
    const Row rows[] = {
        {Status,           "say \"hi\" \\ back",                          R"("say \"hi\" \\ back")",                     "quote and backslash"                                       },
        {Status,           "a\tb\r\n\x01\x1f\x7f",                        R"("a\u0009b\u000d\u000a\u0001\u001f\u007f")",
         "control characters and DEL"                                                                                                                                                },
        {Status,           "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",                                                                "valid UTF-8 kept"                                          },
        {Status,           "\xe9t\xe9",                                   "\"\xc3\xa9t\xc3\xa9\"",                       "a lone byte: its code point"                               },
        {Status,           "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
         "\"\xc3\x80\xc2\xaf \xc3\xad\xc2\xa0\xc2\x80 \xc3\xb4\xc2\x90\xc2\x80\xc2\x80 \xc3\xbf\"",                      "overlong, surrogate, above U+10FFFF, 0xFF: each byte alone"},
        {Status,           "\xe2\x82",                                    "\"\xc3\xa2\xc2\x82\"",                        "a sequence cut short"                                      },
        {Status,           "\\065",                                       R"("\\065")",                                  "escapes stay outside names"                                },
        {Hostname,         "a\\032b.ex\\046ample.",                       R"("a b.ex.ample.")",                          "escapes undone in names"                                   },
        {RevHostName,      "\\195\\169t\\233",                            "\"\xc3\xa9t\xc3\xa9\"",                       "escaped UTF-8 and a lone byte"                             },
        {RevOrderHostname, "\\000\\034\\092\\",                           R"("\u0000\"\\\\")",
         "NUL, quote, backslash, a last backslash"                                                                                                                                   },
        {Hostname,         "\\256\\x\\12",                                R"("256x12")",                                 "no byte above 255; \\X is X"                               },
        {Hostname,         nullptr,                                       R"("")",                                       "no text"                                                   },
        {Count,            "0",                                           "0",                                           "zero is a number"                                          },
        {Count,            "123456789012345678901234567890",              "123456789012345678901234567890",
         "digits are a number"                                                                                                                                                       },
        {Count,            "007",                                         R"("007")",                                    "a leading zero: a string"                                  },
        {Count,            "",                                            R"("")",                                       "empty: a string"                                           },
        {Count,            nullptr,                                       R"("")",                                       "no text: a string"                                         },
        {Count,            "-1",                                          R"("-1")",                                     "not digits: a string"                                      },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        FieldTexts texts{};
        // Kinds count from 1 and texts from 0, so Hostname, kind 3, is at index 2. The other texts
        // stay null and are not selected.
        texts[static_cast<std::size_t>(row.kind) - 1] = row.text;
        // The key comes from fieldKindKeys, indexed by the kind itself, without the shift by one
        // used for the texts.
        EXPECT_EQ(jsonLine(withFields({row.kind}), texts, DnsOutcome::NoError),
                  std::string("{\"") + fieldKindKeys[static_cast<int>(row.kind)] + "\":" + row.value
                      + ",\"outcome\":\"NOERROR\"}");
    }
}

// The worst case fills the capacity and writes nothing past it; texts are cut at 599 bytes
// as in the delimited line.
TEST(JsonLine, TheWorstTextsFitTheCapacity)
{
    const std::string controls(700, '\x01');
    std::string escapes;
    // Stops at 149 whole escapes, 596 characters, because a 150th would pass the 599 that a field
    // keeps. This way the cut does not split an escape.
    while (escapes.size() + 4 <= kFieldTextCapacity - 1) {
        escapes += "\\001";
    }
    const FieldTexts texts = {controls.c_str(), controls.c_str(), escapes.c_str(), escapes.c_str(),
                              escapes.c_str(),  controls.c_str(), controls.c_str()};
    // The 64 extra '#' bytes are a guard area: a write past the capacity changes one of them, and
    // the loop below reports its index.
    std::vector<char> line(kJsonLineCapacity + 64, '#');
    const std::size_t n = formatJsonLine(OutputOptions{}, texts, DnsOutcome::ServFail, line.data());
    EXPECT_LT(n, kJsonLineCapacity);
    // The terminator has to fit inside the capacity too, which is why n must be strictly less.
    EXPECT_EQ(line[n], '\0');
    for (std::size_t i = kJsonLineCapacity; i < line.size(); ++i) {
        ASSERT_EQ(line[i], '#') << i;
    }
    std::string cut;
    for (std::size_t i = 0; i < kFieldTextCapacity - 1; ++i) {
        cut += "\\u0001";
    }
    // The closing quote and the Count key in the pattern prove that the text ends right after the
    // 599th byte.
    EXPECT_NE(std::string(line.data(), n).find("\"Status\":\"" + cut + "\",\"Count\":"),
              std::string::npos);
}

// Two lower-case digits for each byte, high half first, so 0xc3 gives "c3". The loop variable is
// unsigned because a negative char would index before the table. Hex keeps spaces and newlines in
// the texts from breaking up the case file.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// A hostile text: any byte but NUL, valid and broken UTF-8 of every length, escapes valid and
// not, quotes, backslashes; now and then longer than a field holds.
std::string hostileText(std::mt19937& random)
{
    // The byte pieces sit on both sides of the UTF-8 limits: f4 8f bf bf is U+10FFFF, the last
    // code point, and f4 90 80 80 is just above it; ed a0 80 is a surrogate, and c0 80 an overlong
    // NUL. The escapes do the same around 255, and the JSON fragments would break out of a string
    // that was not quoted properly.
    static const std::vector<std::string> pieces = {
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        "\xf4\x8f\xbf\xbf",
        "\xef\xbf\xbf",
        "\xc2\x80",
        "\xc0\x80",
        "\xc1\xbf",
        "\xe0\x80\x80",
        "\xe0\x9f\xbf",
        "\xed\xa0\x80",
        "\xed\xbf\xbf",
        "\xf0\x80\x80\x80",
        "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80",
        "\xff",
        "\xfe",
        "\x80",
        "\xbf",
        "\xe2\x82",
        "\xf0\x9f\x98",
        "\"",
        "\\",
        "\\\\",
        "\\\"",
        "\\046",
        "\\255",
        "\\256",
        "\\999",
        "\\1",
        "\\12x",
        "\x7f",
        "\x01",
        "\n",
        "\r\n",
        "\t",
        "\x1b[31m",
        "alpha.beta",
        "10.0.0.1",
        "1234",
        "0",
        "007",
        "}",
        "{\"a\":1}",
        ",",
    };
    std::string text;
    // About one text in ten aims for 550 to 749 bytes, on both sides of the 599-byte cut; the
    // others aim for 0 to 39. The last piece may overshoot the aim.
    const std::size_t length = random() % 10 == 0 ? 550 + random() % 200 : random() % 40;
    while (text.size() < length) {
        const unsigned r = random() % 3;
        if (r == 0) {
            // Draws from 1 to 255. A NUL would end the text early for the formatter, which gets a
            // C string, while the case file would still hold all of it.
            text += static_cast<char>(1 + random() % 255);
        } else if (r == 1) {
            text += pieces[random() % pieces.size()];
        } else {
            static const char escapeDigits[] = "0123456789";
            text += '\\';
            for (int i = 0; i < 3; ++i) {
                // The first digit is 0 to 3, so the escapes run from \000 to \399 and include
                // values that are no byte.
                text += escapeDigits[random() % (i == 0 ? 4 : 10)];
            }
        }
    }
    return text;
}

// The longest line the formatter can build reaches the output file whole, as a delimited
// line does: the file's buffer holds it with its line end.
TEST(JsonLine, TheLongestLineReachesTheFileWhole)
{
    // Raw control bytes in all seven fields make a longer line than escapes do in the names: 599
    // bytes give 3594 characters, whereas 149 escapes give 894.
    const std::string controls(kFieldTextCapacity - 1, '\x01');
    const FieldTexts texts = {controls.c_str(), controls.c_str(), controls.c_str(),
                              controls.c_str(), controls.c_str(), controls.c_str(),
                              controls.c_str()};
    std::vector<char> line(kJsonLineCapacity);
    const std::size_t n = formatJsonLine(OutputOptions{}, texts, DnsOutcome::NxDomain, line.data());
    // Seven fields of 599 bytes at six characters each are 25158 characters, before keys and
    // punctuation.
    ASSERT_GT(n, 7 * 6 * (kFieldTextCapacity - 1));
    TempDir dir;
    OutputFile file;
    ASSERT_TRUE(file.open(dir.file("out.jsonl").c_str(), LineEnd::Lf));
    file.setJsonLines(true);
    EXPECT_TRUE(file.jsonLines());
    // Writing the line twice also checks that a second longest line follows the first without loss
    // or mixing.
    file.writeLine(line.data(), n);
    file.writeLine(line.data(), n);
    ASSERT_TRUE(file.close());
    const std::string one = std::string(line.data(), n) + "\n";
    EXPECT_EQ(dir.read("out.jsonl"), one + one);
}

// Each random case goes to two files that match line by line: "cases" holds the inputs, "lines"
// what the formatter made of them. The Python script reads both and judges the result
// independently of this code.
TEST(JsonLine, HostileTextsPassPythonsStrictReaders)
{
    TempDir dir;
    // With a fixed seed the generator gives the same sequence on each run, so a failing case can
    // be repeated. Adding or moving a random() call changes all the cases after it.
    std::mt19937 random(8259);
    std::string cases;
    std::string lines;
    std::vector<char> line(kJsonLineCapacity);
    for (int item = 0; item < 3000; ++item) {
        OutputOptions options;
        for (FieldKind& kind : options.fields) {
            // Draws from -1 to 8: the seven real kinds, None at 0, and one unknown value on each
            // side.
            kind = static_cast<FieldKind>(static_cast<int>(random() % 10) - 1);
        }
        const auto outcome = static_cast<DnsOutcome>(random() % 7);
        // The vector has its full size before any c_str() is taken. Growing it later could move
        // the strings and leave the pointers dangling.
        std::vector<std::string> texts(kFieldCount);
        FieldTexts pointers{};
        // A case line is the outcome, the seven kinds and the seven texts, separated by single
        // spaces. An outcome of None is written as null, as in the JSON.
        cases += outcome == DnsOutcome::None ? "null" : dnsOutcomeText(outcome);
        for (FieldKind kind : options.fields) {
            cases += " " + std::to_string(static_cast<int>(kind));
        }
        for (int k = 0; k < kFieldCount; ++k) {
            // A dash stands for a null pointer, which keeps it apart from an empty text, whose hex
            // is empty.
            if (random() % 8 == 0) {
                cases += " -";
                continue;
            }
            // Half of the Count texts present are plain numbers; hostile text alone would seldom
            // reach the branch that writes a bare number.
            texts[static_cast<std::size_t>(k)] =
                k == static_cast<int>(Count) - 1 && random() % 2 == 0 ? std::to_string(random())
                                                                      : hostileText(random);
            pointers[static_cast<std::size_t>(k)] = texts[static_cast<std::size_t>(k)].c_str();
            cases += " " + hex(texts[static_cast<std::size_t>(k)]);
        }
        cases += "\n";
        const std::size_t n = formatJsonLine(options, pointers, outcome, line.data());
        ASSERT_LT(n, kJsonLineCapacity);
        lines.append(line.data(), n);
        lines += "\n";
    }
    dir.write("cases", cases);
    dir.write("lines", lines);
    // The quotes protect the paths from the shell. Errors go to the report as well, so that a
    // failure can show Python's own message.
    const std::string command = "python3 " TANDRIL_SOURCE_DIR "/tests/output/json_check.py '"
                                + dir.file("cases") + "' '" + dir.file("lines") + "' >'"
                                + dir.file("report") + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // A shell that cannot find python3 exits with 127, so a missing interpreter fails here and is
    // not skipped.
    EXPECT_EQ(WEXITSTATUS(status), 0) << dir.read("report");
    // The exact count catches a script that ends well without having read all the cases.
    EXPECT_EQ(dir.read("report"), "3000 lines checked\n");
}

} // namespace
} // namespace tandril
