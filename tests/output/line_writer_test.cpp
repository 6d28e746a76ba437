// The formatter of header and result lines and the whole-line output file.
#include "output/line_writer.h"
#include "output/output_options.h"
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tandril {
namespace {

using test::TempDir;

// Field texts in FieldKind order: hex, decimal, host, reverse order, reverse lookup, status,
// count.
FieldTexts texts(const char* hex,
                 const char* address,
                 const char* host,
                 const char* reverseOrder,
                 const char* reverse,
                 const char* status,
                 const char* count)
{
    return {hex, address, host, reverseOrder, reverse, status, count};
}

// Formats one line and checks that the returned length matches the text. formatLine gets no size,
// so the buffer must have kLineCapacity bytes.
std::string line(const OutputOptions& options, const FieldTexts& fields)
{
    char text[kLineCapacity];
    const std::size_t n = formatLine(options, fields, text);
    EXPECT_EQ(n, std::strlen(text));
    return text;
}

// Header and result line are made from the same options, so each row also shows that their columns
// agree. A field at positions 1 to 6 is followed by the delimiter, even when nothing comes after
// it; position 7 has none. None and unknown kinds write neither text nor delimiter, so {3, 0, 7}
// gives "n.x,2,".
TEST(FormatLine, LayoutsFollowTheFieldPositions)
{
    struct Row
    {
        const char* text;
        std::int32_t fields[7]; // as the settings file may hold them
        DelimiterKind delimiter;
        const char* header;
        const char* line;
    };
    using enum DelimiterKind;
    const Row rows[] = {
        {"all None",            {0, 0, 0, 0, 0, 0, 0},   Comma,            "",                        ""         },
        {"positions 1-3 only",  {7, 6, 3, 0, 0, 0, 0},   Comma,            "Count,Status,Hostname,",  "2,OK,n.x,"},
        {"position 7 only",     {0, 0, 0, 0, 0, 0, 7},   Comma,            "Count",                   "2"        },
        {"None between two",    {3, 0, 7, 0, 0, 0, 0},   Comma,            "Hostname,Count,",         "n.x,2,"   },
        {"one kind twice",      {6, 6, 0, 0, 0, 0, 0},   Comma,            "Status,Status,",          "OK,OK,"   },
        {"tab",                 {3, 1, 0, 0, 0, 0, 0},   Tab,              "Hostname\tHexAddress\t",  "n.x\th\t" },
        {"space",               {4, 7, 0, 0, 0, 0, 0},   Space,            "RevOrderHostname Count ", "x.n 2 "   },
        {"kinds out of range",  {8, -1, 6, 99, 0, 0, 0}, Comma,            "Status,",                 "OK,"      },
        {"delimiter 3: comma",  {6, 7, 0, 0, 0, 0, 0},   DelimiterKind{3}, "Status,Count,",           "OK,2,"    },
        {"delimiter -1: comma",
         {6, 2, 0, 0, 0, 0, 0},
         DelimiterKind{-1},
         "Status,DecimalAddress,",                                                                    "OK,d,"    },
    };
    const FieldTexts fields = texts("h", "d", "n.x", "x.n", "r", "OK", "2");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        OutputOptions options;
        for (int i = 0; i < kFieldCount; ++i) {
            // FieldKind can hold any value of its underlying type, so 8, -1 and 99 reach the
            // formatter unchanged, as a damaged settings file would deliver them.
            options.fields[i] = FieldKind{row.fields[i]};
        }
        options.whichDelimiter = row.delimiter;
        TempDir rowDir;
        OutputFile out;
        ASSERT_TRUE(out.open(rowDir.file("o").c_str()));
        writeHeaderLine(&out, options);
        const std::string text = line(options, fields);
        out.writeLine(text.data(), text.size());
        ASSERT_TRUE(out.close());
        // Both lines end in CR LF, the line end that open() uses when none is given.
        EXPECT_EQ(rowDir.read("o"), std::string(row.header) + "\r\n" + row.line + "\r\n");
    }
}

TEST(FormatLine, LongestFieldsFitTheLineAndLongerOnesAreCut)
{
    // 599 is the most a field keeps, so the 700-character text must lose 101. Six fields of 599,
    // one of 299 and six commas make 3899 characters, which must fit in kLineCapacity with the
    // terminator.
    const std::string h(599, 'h'), r(599, 'r'), x(299, 'x'), tooLong(700, 'L');
    OutputOptions options;
    using enum FieldKind;
    const FieldKind order[7] = {Hostname, Hostname,   RevHostName, RevOrderHostname,
                                Hostname, HexAddress, RevHostName};
    std::memcpy(options.fields, order, sizeof order);
    EXPECT_EQ(line(options, texts(x.c_str(), "d", h.c_str(), tooLong.c_str(), r.c_str(), "", "")),
              h + "," + h + "," + r + "," + std::string(599, 'L') + "," + h + "," + x + "," + r);
}

TEST(FormatLine, NullTextsWriteNothingButTheirDelimiters)
{
    // The default options select all seven fields: six are followed by a comma and the last is
    // not.
    EXPECT_EQ(line(OutputOptions{}, FieldTexts{}), ",,,,,,");
}

TEST(OutputFile, TwoThreadsWriteWholeLines)
{
    TempDir dir;
    OutputFile file;
    ASSERT_TRUE(file.open(dir.file("out.txt").c_str()));
    const std::string lineA =
        "0a000001,10.0.0.1,alpha.beta.gamma,gamma.beta.alpha,alpha.beta.gamma,OK,2";
    const std::string lineB = "c0a80108,192.168.1.8,b.example,example.b,b.example,OK,7";
    constexpr int kLines = 2000;
    // The threads share one file and take no lock here, so writeLine itself has to keep a line and
    // its line end together.
    auto writer = [&file](const std::string& text) {
        for (int i = 0; i < kLines; ++i) {
            file.writeLine(text.data(), text.size());
        }
    };
    std::thread a(writer, lineA);
    std::thread b(writer, lineB);
    a.join();
    b.join();
    ASSERT_TRUE(file.close());

    std::istringstream in(dir.read("out.txt"));
    std::string text;
    int countA = 0, countB = 0;
    while (std::getline(in, text)) {
        ASSERT_FALSE(text.empty());
        // getline removes the LF and leaves the CR. Two mixed lines would lack it or match neither
        // text.
        ASSERT_EQ(text.back(), '\r');
        text.pop_back();
        if (text == lineA) {
            ++countA;
        } else {
            ASSERT_EQ(text, lineB);
            ++countB;
        }
    }
    EXPECT_EQ(countA, kLines);
    EXPECT_EQ(countB, kLines);
}

TEST(OutputFile, RemembersAFailedWrite)
{
    OutputFile out;
    // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
    ASSERT_TRUE(out.open("/dev/full"));
    const std::string text(10000, 'a'); // more than stdio buffers, so the write itself fails
    out.writeLine(text.data(), text.size());
    // This small write comes after the failure and must not hide it: close() still reports false,
    // and the first error is kept.
    out.writeLine("b", 1);
    EXPECT_FALSE(out.close());
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), ENOSPC); // the reason the failure is reported with
}

TEST(OutputFile, FailedFlushAtCloseIsReported)
{
    OutputFile out;
    ASSERT_TRUE(out.open("/dev/full"));
    // No write has reached the device yet, so close() is the first to see the error and has to
    // return it.
    out.writeLine("short", 5); // stays in the stream buffer until the flush
    EXPECT_FALSE(out.close());
    EXPECT_EQ(out.error(), ENOSPC);
}

// Results shown on a terminal come line by line, as stdio writes to one; into a pipe they go
// in blocks.
TEST(OutputFile, ATerminalGetsEachLineAsItComesAPipeInBlocks)
{
    // A pseudo-terminal pair: what is written to the terminal end can be read from the master.
    // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // Raw mode switches off output processing, which would otherwise turn the LF into CR LF and
    // break the comparison.
    termios mode{};
    ASSERT_EQ(::tcgetattr(terminal, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &mode), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const struct
    {
        int writeTo, readFrom;
        int waitMs; // the terminal answers at once; the pipe is waited for a while
        std::string expected;
    } rows[] = {
        {terminal,    master,      1000, "a,b\n"},
        {pipeEnds[1], pipeEnds[0], 100,  ""     },
    };
    for (const auto& row : rows) {
        OutputFile out;
        ASSERT_TRUE(out.adopt(row.writeTo, LineEnd::Lf));
        out.writeLine("a,b", 3);
        pollfd ready{row.readFrom, POLLIN, 0};
        std::string got;
        // On the pipe the wait is expected to run out, since the short line is still in the stream
        // buffer, and got stays empty.
        if (::poll(&ready, 1, row.waitMs) == 1) {
            char buffer[16];
            const ssize_t n = ::read(row.readFrom, buffer, sizeof buffer);
            got.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        EXPECT_EQ(got, row.expected);
        // The pipe's line is flushed only now, while its read end is still open; with that end
        // closed the write would raise SIGPIPE.
        EXPECT_TRUE(out.close()); // closes the end it adopted
    }
    ::close(master);
    ::close(pipeEnds[0]);
}

// A file that cannot grow past a size (a full disk, a size limit) ends in whole lines: the
// line cut short is taken back, and the failure is reported.
TEST(OutputFile, AFileThatStopsGrowingKeepsWholeLines)
{
    const std::string text = "0a000001,10.0.0.1,alpha.beta.gamma,gamma.beta.alpha,x,OK,2";
    const std::size_t lineBytes = text.size() + 2;
    // A line is 60 bytes with its CR LF. 1200 and 30000 are exact multiples and leave nothing to
    // take back; 1000 leaves room for 16 lines, 960 bytes, and 40 bytes of a cut line. The 1000
    // lines written come to 60000 bytes, beyond each limit.
    const long long limits[] = {1000, static_cast<long long>(20 * lineBytes), 4097, 9999, 30000};
    for (const long long limit : limits) {
        SCOPED_TRACE(limit);
        TempDir dir;
        const std::string path = dir.file("out.txt");
        // The limit applies to the whole process: set in a child of its own.
        const pid_t child = ::fork();
        // Passing the size limit raises SIGXFSZ, which kills the process by default. Once it is
        // ignored, the write fails with an error that OutputFile can handle.
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            OutputFile out;
            // Exit code 3 marks a failed setup, distinct from 1, the reported write failure the
            // parent expects. The child leaves by _exit so that it does not run the test program's
            // exit handlers or flush its inherited buffers a second time.
            if (::setrlimit(RLIMIT_FSIZE, &r) != 0 || !out.open(path.c_str())) {
                ::_exit(3);
            }
            for (int i = 0; i < 1000; ++i) {
                out.writeLine(text.data(), text.size());
            }
            ::_exit(out.close() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string written = dir.read("out.txt");
        // The integer division rounds down to whole lines: 4097 / 60 is 68, so 4080 bytes remain.
        EXPECT_EQ(written.size(), static_cast<std::size_t>(limit) / lineBytes * lineBytes);
        for (std::size_t at = 0; at < written.size(); at += lineBytes) {
            ASSERT_EQ(written.substr(at, lineBytes), text + "\r\n") << "at " << at;
        }
    }
}

// Opening a fifo for writing normally blocks until a reader appears, so an open() that waited
// would hang this test instead of failing it.
TEST(OutputFile, AFifoWithoutAReaderIsRefusedAtOnce)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
    OutputFile out;
    EXPECT_FALSE(out.open(dir.file("out.fifo").c_str()));
}

// Without a file, writing is silently ignored and a null file is accepted for the header, so
// callers need no check of their own. Closing counts as success, since nothing was lost.
TEST(OutputFile, WithoutAnOpenFileNothingHappens)
{
    OutputFile out;
    EXPECT_FALSE(out.isOpen());
    out.writeLine("x", 1);
    writeHeaderLine(nullptr, OutputOptions{});
    EXPECT_TRUE(out.close());
}

TEST(ReverseLabelOrder, ReversesLabelsKeepingDots)
{
    struct Row
    {
        const char* source;
        const char* reversed;
    };
    // The text is split at each dot and the parts, empty ones included, are joined in reverse.
    // "alpha.beta." has an empty last part, which comes first and leaves a leading dot.
    const Row rows[] = {
        {"alpha.beta.gamma", "gamma.beta.alpha"},
        {"localhost",        "localhost"       },
        {"",                 ""                },
        {"alpha.beta.",      ".beta.alpha"     },
        {".alpha",           "alpha."          },
        {"a..b",             "b..a"            },
        {".",                "."               },
        {"NotFound",         "NotFound"        },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        char out[kFieldTextCapacity];
        // The fill leaves no stray zero behind, so a missing terminator shows up in the
        // comparison.
        std::memset(out, 'z', sizeof out);
        reverseLabelOrder(row.source, out, sizeof out);
        EXPECT_STREQ(out, row.reversed);
    }
}

TEST(ReverseLabelOrder, LongestNameReversedInFullAndNeverPastCapacity)
{
    // 100 + 1 + 200 + 1 + 297 is 599, the longest text that fits kFieldTextCapacity with its
    // terminator. The unequal lengths make a misplaced label visible.
    const std::string a(100, 'a'), b(200, 'b'), c(297, 'c');
    const std::string name = a + "." + b + "." + c;
    ASSERT_EQ(name.size(), 599u);
    const std::string expected = c + "." + b + "." + a;

    // The eight bytes past the capacity passed to the call are a guard and must keep their 'z'.
    char out[kFieldTextCapacity + 8];
    std::memset(out, 'z', sizeof out);
    reverseLabelOrder(name.c_str(), out, kFieldTextCapacity);
    EXPECT_EQ(std::string(out), expected);
    for (std::size_t i = kFieldTextCapacity; i < sizeof out; ++i) {
        EXPECT_EQ(out[i], 'z') << "written past capacity at " << i;
    }

    // A small destination is cut, terminated, and never overrun.
    char small[8];
    std::memset(small, 'z', sizeof small);
    // Capacity 6 leaves five characters and the terminator, just enough for "gamma"; bytes 6 and 7
    // must stay as they were.
    reverseLabelOrder("alpha.beta.gamma", small, 6);
    EXPECT_STREQ(small, "gamma");
    EXPECT_EQ(small[6], 'z');
    EXPECT_EQ(small[7], 'z');
}

} // namespace
} // namespace tandril
