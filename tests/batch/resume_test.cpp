// Going on with an output file: the item field found in lines of every layout (the padding of
// a fixed-length address is blanks like the space delimiter), the done items as a set, and
// what reading a file back finds: where its whole lines end and why a file is refused.
#include "batch/resume.h"
#include "output/line_writer.h"
#include "tests/support/temp_dir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tandril {
namespace {

using test::TempDir;

// Places the given fields from the first position on and fills the remaining positions with None,
// so every entry of o.fields is set whatever the defaults are. The order of fields is their order
// on the line; more than kFieldCount of them would be dropped without notice. Options not set here
// keep their default values.
OutputOptions layout(std::vector<FieldKind> fields, DelimiterKind delimiter, bool fixed)
{
    OutputOptions o;
    for (int i = 0; i < kFieldCount; ++i) {
        o.fields[i] = i < static_cast<int>(fields.size()) ? fields[static_cast<std::size_t>(i)]
                                                          : FieldKind::None;
    }
    o.whichDelimiter = delimiter;
    o.fixedLengthOutput = fixed ? 1 : 0;
    return o;
}

constexpr auto H = FieldKind::HexAddress;
constexpr auto D = FieldKind::DecimalAddress;
constexpr auto N = FieldKind::Hostname;
constexpr auto S = FieldKind::Status;
constexpr auto C = FieldKind::Count;
constexpr auto X = FieldKind::None;

TEST(Resume, TheItemFieldIsFoundInEveryLayout)
{
    struct Row
    {
        const char* what;
        OutputOptions options;
        const char* line;
        FieldKind kind;
        const char* field; // nullptr: not found
    };
    const Row rows[] = {
        {"default layout",                    OutputOptions{},        "0a090001,10.9.0.1,h1.test,test.h1,,OK,2",       D,
         "10.9.0.1"                                                                                                                                                                                                                            },
        {"name of a forward line",            OutputOptions{},        "0a090001,10.9.0.1,h1.test,test.h1,,OK,2",       N,
         "h1.test"                                                                                                                                                                                                                             },
        {"first field",                       layout({D, N},          DelimiterKind::Comma,                            false),                                                                 "10.9.0.1,h1.test,",                              D,
         "10.9.0.1"},
        {"a position left empty writes no delimiter",
         layout({X, X, N, X, D},                                                DelimiterKind::Tab,                                                     false),                                                                                                                                                               "h1.test\t10.9.0.1\t",                                                                                                                                              D, "10.9.0.1"},
        {"last position has no delimiter",
         layout({X, X, X, X, X, N, D},                                   DelimiterKind::Comma,                                                                        false),"h1.test,10.9.0.1",D,
         "10.9.0.1"},
        {"padded, comma",               layout({D, N},DelimiterKind::Comma,true),                                         "10.9.0.1       ,h1.test,",                                                                                                                                                                                                                             D,
         "10.9.0.1"},
        {"padded, space: the name after the padding",                     layout({D, N, S},                DelimiterKind::Space,                                               true),
         "10.9.0.1        h1.test OK ",                                                                                                                                            N, "h1.test"},
        {"padded, space, full width",                          layout({D, N},                                                DelimiterKind::Space,                                                     true),
         "100.100.100.100 h1.test ",                                                                                                    N, "h1.test"},
        {"padded, space, the address itself",       layout({H, D, N},                            DelimiterKind::Space,                                                                  true),
         "0a090001 10.9.0.1        h1.test ",                   D, "10.9.0.1"},
        {"an undotted text is not padded",               layout({D, N},DelimiterKind::Space,                                                                                   true),
         "2001:db8::1 h1.test ",                                                                                            N, "h1.test"},
        {"the layout has no such field", layout({N, S, C}, DelimiterKind::Comma, false),
         "h1.test,OK,1",                                                                                                                                                                                                    D, nullptr},
        {"a line too short",                         OutputOptions{},                                               "0a090001",                                                               N,                                                                                                          nullptr                                                                                                                                                     },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string_view field;
        const bool found = fieldOfLine(row.line, row.options, row.kind, field);
        // field is printed on failure to show what was taken. ASSERT ends the whole test at the
        // first row with a wrong answer, so the text is compared only after a right one.
        ASSERT_EQ(found, row.field != nullptr) << field;
        if (row.field) {
            EXPECT_EQ(field, row.field);
        }
    }
}

TEST(Resume, DoneItemsAreASetOfAddressesAndOfFoldedNames)
{
    DoneItems addresses;
    for (const char* key : {"10.0.0.1", "192.0.2.255", "10.0.0.1", "999.1.1.1", "2001:db8::1"}) {
        addresses.add(key);
    }
    // Sealed after the last add and before the first question; the set for names below keeps the
    // same order.
    addresses.seal();
    EXPECT_EQ(addresses.size(), 4U);
    EXPECT_TRUE(addresses.contains("10.0.0.1"));
    EXPECT_TRUE(addresses.contains("192.0.2.255"));
    EXPECT_TRUE(addresses.contains("999.1.1.1"));
    EXPECT_TRUE(addresses.contains("2001:db8::1"));
    EXPECT_FALSE(addresses.contains("10.0.0.2"));
    EXPECT_FALSE(addresses.contains("10.0.0.10"));
    EXPECT_FALSE(addresses.contains("2001:DB8::1")); // addresses keep their case
    EXPECT_FALSE(addresses.contains(""));
    // The same items asked as numbers, the first part in the highest byte: 0x0A000001 is 10, 0, 0,
    // 1 and 0xC00002FF is 192, 0, 2, 255. A key added as text must be found either way, and the
    // second value has its top bit set, so it needs an unsigned 32-bit type.
    EXPECT_TRUE(addresses.containsAddress(0x0A000001));
    EXPECT_TRUE(addresses.containsAddress(0xC00002FF));
    EXPECT_FALSE(addresses.containsAddress(0x0A000002));

    // true turns on folding of case, for adds and questions alike: Example.COM and example.com
    // become one item, so three adds give a size of 2.
    DoneItems names(true);
    for (const char* key : {"Example.COM", "www.example.org", "example.com"}) {
        names.add(key);
    }
    names.seal();
    EXPECT_EQ(names.size(), 2U);
    EXPECT_TRUE(names.contains("example.com"));
    EXPECT_TRUE(names.contains("EXAMPLE.com"));
    EXPECT_TRUE(names.contains("WWW.example.ORG"));
    EXPECT_FALSE(names.contains("example.co"));
    EXPECT_FALSE(names.contains("example.comm"));
}

// Canonical dotted quads go to the compact array; every other text is kept as text, so two
// spellings of one address are never taken for each other.
TEST(Resume, OnlyCanonicalDottedQuadsAreTakenAsNumbers)
{
    struct Row
    {
        const char* text;
        bool canonical;
        std::uint32_t value;
    };
    const Row rows[] = {
        {"0.0.0.0",         true,  0         },
        {"255.255.255.255", true,  0xFFFFFFFF},
        {"10.9.0.1",        true,  0x0A090001},
        {"010.9.0.1",       false, 0         },
        {"10.9.0.256",      false, 0         },
        {"10.9.0",          false, 0         },
        {"10.9.0.1.",       false, 0         },
        {"10.9.0.1 ",       false, 0         },
        {"1000.1.1.1",      false, 0         },
        {"",                false, 0         },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint32_t value = 0;
        EXPECT_EQ(canonicalDottedQuad(row.text, value), row.canonical);
        if (row.canonical) {
            EXPECT_EQ(value, row.value);
        }
    }
}

// A JSON line's item member, as the JSON lines writer spells values: escapes undone, a code
// point up to U+00FF the byte of that value; anything but one flat object is not a line of
// this program.
TEST(Resume, AJsonLinesItemIsItsMembersText)
{
    const struct
    {
        const char* key;
        const char* line;
        bool found;
        std::string value;
    } rows[] = {
        {"DecimalAddress", R"({"DecimalAddress":"10.9.0.1","Count":2,"outcome":"NOERROR"})", true,
         "10.9.0.1"                                                                                                               },
        {"DecimalAddress", R"({"Count":2, "DecimalAddress" : "10.9.0.1" ,"outcome":null})",  true,
         "10.9.0.1"                                                                                                               },
        {"Hostname",       R"({"Hostname":"a\"b\\c\/d\u0009e"})",                            true,  "a\"b\\c/d\te"                },
        {"Hostname",       R"({"Hostname":"caf\u00e9.\u00e9"})",                             true,  "caf\xe9.\xe9"                },
        {"Hostname",       R"({"Hostname":"\u20ac\ud83d\ude00"})",                           true,  "\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"DecimalAddress", R"({"Hostname":"10.9.0.1"})",                                     false, ""                            },
        {"DecimalAddress", R"({"DecimalAddress":10})",                                       false, ""                            },
        {"DecimalAddress", R"({"DecimalAddress":"10.9.0.1"} x)",                             false, ""                            },
        {"DecimalAddress", R"({"DecimalAddress":"10.9.0.1")",                                false, ""                            },
        {"DecimalAddress", R"({"DecimalAddress":"10.9.0.1\ud83d"})",                         false, ""                            },
        {"DecimalAddress", "HexAddress,DecimalAddress",                                      false, ""                            },
        {"DecimalAddress", R"([{"DecimalAddress":"10.9.0.1"}])",                             false, ""                            },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        std::string value;
        ASSERT_EQ(jsonMemberOfLine(row.line, row.key, value), row.found);
        if (row.found) {
            EXPECT_EQ(value, row.value);
        }
    }
}

// The header that goes with the default options, 76 characters and CR LF. The two lines below it
// are 41 and 49 bytes long with their line ends; the byte counts in the tests are built from these
// three.
constexpr const char* kHeader =
    "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count\r\n";
constexpr const char* kLine1 = "0a090001,10.9.0.1,h1.test,test.h1,,OK,1\r\n";
constexpr const char* kLine2 = "0a090002,10.9.0.2,NotFound,NotFound,NotFound,,3\r\n";

TEST(Resume, AFileIsReadUpToItsLastWholeLine)
{
    struct Row
    {
        const char* what;
        std::string bytes; // "" with missing: no file
        bool missing;
        ResumeFile::Result result;
        // Counted from the start of the file to just behind the line end of the last whole line,
        // so it is also the length the file is to be cut to.
        long long keepBytes;
        std::vector<const char*> done;
    };
    const std::string header = kHeader;
    const std::string both = header + kLine1 + kLine2;
    const Row rows[] = {
        {"no file",                      "",                   true,  ResumeFile::Result::Fresh, 0, {}},
        {"an empty file",                "",                   false, ResumeFile::Result::Fresh, 0, {}},
        {"a header cut short",           "HexAddress,Decimal", false, ResumeFile::Result::Fresh, 0, {}},
        {"the header alone",
         header,                                               false,
         ResumeFile::Result::GoOn,
         static_cast<long long>(header.size()),
         {}                                                                                           },
        {"two lines",
         both,                                                 false,
         ResumeFile::Result::GoOn,
         static_cast<long long>(both.size()),
         {"10.9.0.1", "10.9.0.2"}                                                                     },
        {"a line cut short is left out",
         both + "0a090003,10.9.0.3,h3.te",
         false,                                                       ResumeFile::Result::GoOn,
         static_cast<long long>(both.size()),
         {"10.9.0.1", "10.9.0.2"}                                                                     },
        {"a line cut before its LF",
         header + kLine1 + "0a090002,10.9.0.2,x,,,OK,1\r",
         false,                                                       ResumeFile::Result::GoOn,
         static_cast<long long>(header.size() + std::strlen(kLine1)),
         {"10.9.0.1"}                                                                                 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new folder for each row, so that the row with no file does not meet the file of an
        // earlier one.
        TempDir dir;
        if (!row.missing) {
            dir.write("out.txt", row.bytes);
        }
        DoneItems done;
        const ResumeFile file = readResumeFile(dir.file("out.txt").c_str(), OutputOptions{},
                                               LineEnd::CrLf, FieldKind::DecimalAddress, &done);
        EXPECT_EQ(file.result, row.result) << file.reason;
        EXPECT_EQ(file.keepBytes, row.keepBytes);
        // Size and membership together show the sets to be equal, as the keys listed in a row are
        // distinct.
        EXPECT_EQ(done.size(), row.done.size());
        for (const char* key : row.done) {
            EXPECT_TRUE(done.contains(key)) << key;
        }
        // The cut line names 10.9.0.3. Taking it as done would skip an address whose line is then
        // removed from the file.
        EXPECT_FALSE(done.contains("10.9.0.3"));
    }
}

TEST(Resume, AFileThatIsNotThisRunsOutputIsRefusedWithItsReason)
{
    struct Row
    {
        const char* what;
        std::string bytes;
        OutputOptions options;
        LineEnd lineEnd;
        FieldKind item;
        const char* reason;
    };
    const std::string body = std::string(kHeader) + kLine1;
    // The reasons are compared in full, so a change of wording has to be made here as well. The
    // first quotes the run's header with a comma at its end, because Status stands in the third
    // position and not in the last. In the second the fields are the default ones and only the
    // delimiter differs; the tab is quoted as the four characters \x09. In the row without an item
    // field the header does fit the run, so the refusal comes from the layout alone.
    const Row rows[] = {
        {"other fields",   body,                   layout({D, N, S},                                 DelimiterKind::Comma,    false),                  LineEnd::CrLf, D,
         "its header line 'HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,"
         "Status,Count' is not this run's 'DecimalAddress,Hostname,Status,'; resume with the "
         "options that began the file"},
        {"other delimiter",                body,
         layout({H, D, N, FieldKind::RevOrderHostname, FieldKind::RevHostName, S, C},
         DelimiterKind::Tab,                                         false),
         LineEnd::CrLf,                                                                                          D,
         "its header line 'HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,"
         "Status,Count' is not this run's 'HexAddress\\x09DecimalAddress\\x09Hostname\\x09"
         "RevOrderHostname\\x09RevHostName\\x09Status\\x09Count'; resume with the options that "
         "began the file"},
        {"CR LF file, LF run", body,                       OutputOptions{},                                                    LineEnd::Lf,                                                                       D,
         "its lines end in CR LF and this run's in LF (--lf or line_end_lf=1)"       },
        {"LF file, CR LF run",
         "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count\n",                   OutputOptions{},           LineEnd::CrLf, D,
         "its lines end in LF and this run's in CR LF (give --lf)"            },
        {"no item field",  "Hostname,Status,\r\n", layout({N, S},                                    DelimiterKind::Comma,    false),
         LineEnd::CrLf,                                                                                                                                               D,
         "this run's lines hold no DecimalAddress field, so the items done cannot be told; add "
         "it to --fields"},
        {"a line longer than any written",                std::string(kHeader) + std::string(5000,       'x') + "\r\n",
         OutputOptions{},     LineEnd::CrLf,                                                                                                                              D,                                                                                                                          "it holds a line longer than any this program writes"                                                                                                                                                                    },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        dir.write("out.txt", row.bytes);
        DoneItems done;
        const ResumeFile file =
            readResumeFile(dir.file("out.txt").c_str(), row.options, row.lineEnd, row.item, &done);
        EXPECT_EQ(file.result, ResumeFile::Result::Refused);
        EXPECT_EQ(file.reason, row.reason);
        EXPECT_EQ(dir.read("out.txt"), row.bytes); // reading never changes the file
    }
    TempDir dir;
    // A folder is refused with a reason of its own and not taken for a missing file, which would
    // count as Fresh. The call passes no set of done items.
    const ResumeFile folder =
        readResumeFile(dir.path().c_str(), OutputOptions{}, LineEnd::CrLf, D, nullptr);
    EXPECT_EQ(folder.result, ResumeFile::Result::Refused);
    EXPECT_EQ(folder.reason, "it is not a regular file; only a file can be gone on with");
}

// What the output file does when a run goes on with it: the cut line taken off, the new lines
// after the kept ones.
TEST(Resume, TheOutputFileGoesOnAfterItsWholeLines)
{
    TempDir dir;
    const std::string kept = std::string(kHeader) + kLine1;
    dir.write("out.txt", kept + "0a090002,10.9.0.2,No");
    OutputFile out;
    // The length to keep is passed in, the value readResumeFile gives as keepBytes: here 119 of
    // 139 bytes. The 20 bytes of the cut line have to go first, or the new line would be joined to
    // them.
    ASSERT_TRUE(out.openToResume(dir.file("out.txt").c_str(), static_cast<long long>(kept.size()),
                                 LineEnd::CrLf));
    // The text of kLine2 without its CR LF; writeLine adds the line end chosen on opening.
    const std::string line = "0a090002,10.9.0.2,NotFound,NotFound,NotFound,,3";
    out.writeLine(line.data(), line.size());
    ASSERT_TRUE(out.close());
    EXPECT_EQ(dir.read("out.txt"), kept + kLine2);

    OutputFile created;
    // No such file and nothing to keep: it is created, so a first run and a resumed one can use
    // the same call. With LF as the line end, "a" becomes two bytes.
    ASSERT_TRUE(created.openToResume(dir.file("new.txt").c_str(), 0, LineEnd::Lf));
    created.writeLine("a", 1);
    ASSERT_TRUE(created.close());
    EXPECT_EQ(dir.read("new.txt"), "a\n");
}

} // namespace
} // namespace tandril
