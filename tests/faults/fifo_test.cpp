// Named pipes and character devices as the batch input and as the /inifile settings: read
// as they come, and never a wait that Cancel or a signal cannot end.
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril::test {
namespace {

// The writing end of a FIFO, opened as soon as a reader is there (never blocking the test),
// writing its chunks with a pause before each, then kept open until `close` or destruction.
class FifoWriter
{
public:
    FifoWriter(fs::path path, std::vector<std::string> chunks, bool closeAfter)
    {
        m_thread = std::thread([this, path = std::move(path), chunks = std::move(chunks),
                                closeAfter] {
            int fd = -1;
            while (!m_stop && fd < 0) {
                fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    std::this_thread::sleep_for(10ms);
                }
            }
            if (fd < 0) {
                return;
            }
            ::fcntl(fd, F_SETFL, 0);
            for (const std::string& chunk : chunks) {
                std::this_thread::sleep_for(150ms);
                if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                    break;
                }
            }
            while (!closeAfter && !m_stop) {
                std::this_thread::sleep_for(10ms);
            }
            ::close(fd);
        });
    }
    ~FifoWriter()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class FifoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        m_dns.addPtr("10.0.0.1", "one.test");
        m_dns.addA("one.test", {"10.0.0.1"});
        m_dns.addPtr("10.0.0.2", "two.test");
        m_dns.addA("two.test", {"10.0.0.2"});
        m_settings = settingsFor(m_dns.address());
        dir.write("tandril.ini", m_settings);
        ASSERT_EQ(::mkfifo(dir.file("in.fifo").c_str(), 0600), 0);
    }

    void expectTidyEnd()
    {
        EXPECT_EQ(dir.read("tandril.ini"), m_settings);
        EXPECT_TRUE(workFiles(dir.path()).empty())
            << ::testing::PrintToString(workFiles(dir.path()));
    }

    TempDir dir;
    FixtureDnsServer m_dns;
    std::string m_settings;
};

enum class Writer {
    None,       // nobody opens the other end
    Silent,     // opened and held, nothing written
    HalfAnItem, // "10.0.0." written and held
};

struct StuckRow
{
    const char* name;
    bool forward;
    Writer writer;
    int signo;
};

// The run waits for input that never comes; the first signal ends the wait, the run drains
// and the program exits 128 + the signal, its work files gone.
TEST_F(FifoTest, AFifoThatNeverDeliversEndsOnTheFirstSignal)
{
    const StuckRow rows[] = {
        {"reverse, no writer, SIGINT",        false, Writer::None,       SIGINT },
        {"reverse, no writer, SIGTERM",       false, Writer::None,       SIGTERM},
        {"reverse, silent writer",            false, Writer::Silent,     SIGINT },
        {"reverse, half an item then silent", false, Writer::HalfAnItem, SIGINT },
        {"forward, no writer",                true,  Writer::None,       SIGINT },
        {"forward, silent writer",            true,  Writer::Silent,     SIGTERM},
    };
    for (const StuckRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<FifoWriter> writer;
        if (row.writer != Writer::None) {
            writer = std::make_unique<FifoWriter>(
                dir.path() / "in.fifo",
                std::vector<std::string>{row.writer == Writer::HalfAnItem ? "10.0.0." : ""}, false);
        }
        fs::remove(dir.path() / "out.txt");
        const std::vector<std::string> args =
            row.forward ? std::vector<std::string>{"/fwdbatch", "/fwdbatchinfile=in.fifo",
                                                   "/fwdbatchoutfile=out.txt"}
                        : std::vector<std::string>{"/revbatch", "/revbatchinfile=in.fifo",
                                                   "/revbatchoutfile=out.txt"};
        ChildProgram program(dir.path(), args);
        ASSERT_TRUE(program.waitForText("SCANNING", 10s)) << program.errors();
        std::this_thread::sleep_for(400ms);
        program.signal(row.signo);
        const int status = program.wait(10s);
        EXPECT_EQ(status, 128 + row.signo) << program.errors();
        EXPECT_NE(program.errors().find("DONE - Checked:"), std::string::npos) << program.errors();
        EXPECT_EQ(dir.read("out.txt"), std::string(kDefaultHeader) + "\r\n");
        expectTidyEnd();
    }
}

// What a writer sends in pieces, an address split between two of them, is read as a file
// would be.
TEST_F(FifoTest, AFifoIsReadAsItsWriterSendsIt)
{
    {
        FifoWriter writer(dir.path() / "in.fifo",
                          {"GET 10.0.0.1 200\nGET 10.0", ".0.2 200\n", "GET 10.0.0.1 304\n"}, true);
        const Finished run = runToEnd(
            dir.path(), {"/revbatch", "/revbatchinfile=in.fifo", "/revbatchoutfile=out.txt"});
        EXPECT_EQ(run.status, 0) << run.errors;
    }
    EXPECT_TRUE(wholeLines(dir.read("out.txt")));
    EXPECT_EQ(resultLines(dir.read("out.txt")),
              (std::vector<std::string>{"0a000001,10.0.0.1,one.test,test.one,one.test,OK,2",
                                        "0a000002,10.0.0.2,two.test,test.two,two.test,OK,1"}));
    {
        FifoWriter writer(dir.path() / "in.fifo", {"one.test\ntwo.", "test\n"}, true);
        const Finished run = runToEnd(
            dir.path(), {"/fwdbatch", "/fwdbatchinfile=in.fifo", "/fwdbatchoutfile=fwd.txt"});
        EXPECT_EQ(run.status, 0) << run.errors;
    }
    EXPECT_EQ(resultLines(dir.read("fwd.txt")),
              (std::vector<std::string>{"0a000001,10.0.0.1,one.test,test.one,one.test,OK,1",
                                        "0a000002,10.0.0.2,two.test,test.two,two.test,OK,1"}));
    expectTidyEnd();
}

// A character device: /dev/null is an empty input; /dev/zero never ends, so its scan shows
// the bytes read (its size is unknown) until a signal ends it.
TEST_F(FifoTest, CharacterDevicesAsInput)
{
    const Finished empty = runToEnd(
        dir.path(), {"/revbatch", "/revbatchinfile=/dev/null", "/revbatchoutfile=null.txt"});
    EXPECT_EQ(empty.status, 0) << empty.errors;
    EXPECT_EQ(dir.read("null.txt"), std::string(kDefaultHeader) + "\r\n");

    ChildProgram zero(dir.path(),
                      {"/revbatch", "/revbatchinfile=/dev/zero", "/revbatchoutfile=zero.txt"});
    ASSERT_TRUE(zero.waitForText("SCANNING", 10s)) << zero.errors();
    // The plain progress line comes at most once a second.
    std::this_thread::sleep_for(3500ms);
    zero.signal(SIGINT);
    EXPECT_EQ(zero.wait(10s), 130) << zero.errors();
    const std::string errors = zero.errors();
    std::vector<unsigned long long> shown;
    for (std::size_t at = errors.find(" bytes Scanned"); at != std::string::npos;
         at = errors.find(" bytes Scanned", at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && errors[begin - 1] >= '0' && errors[begin - 1] <= '9') {
            --begin;
        }
        shown.push_back(std::stoull(errors.substr(begin, at - begin)));
    }
    ASSERT_GE(shown.size(), 2u) << errors;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << errors;
    EXPECT_LT(shown.front(), shown.back()) << errors;
    EXPECT_EQ(errors.find("100 % Scanned"), std::string::npos) << errors;
    EXPECT_EQ(dir.read("zero.txt"), std::string(kDefaultHeader) + "\r\n");
    expectTidyEnd();
}

// The settings named by /inifile may come through a pipe; while none come, a signal still
// ends the program.
TEST_F(FifoTest, SettingsThroughAFifo)
{
    ASSERT_EQ(::mkfifo(dir.file("q.fifo").c_str(), 0600), 0);
    dir.write("in.txt", "10.0.0.2\n");
    {
        ChildProgram stuck(dir.path(), {"/inifile=q.fifo", "/revbatch", "/revbatchinfile=in.txt",
                                        "/revbatchoutfile=stuck.txt"});
        std::this_thread::sleep_for(1500ms);
        stuck.signal(SIGINT);
        EXPECT_EQ(stuck.wait(10s), 130) << stuck.errors();
        EXPECT_FALSE(fs::exists(dir.path() / "stuck.txt"));
    }
    // The start-up settings name no server that answers; the piped ones do.
    dir.write("tandril.ini", settingsFor("127.0.0.1:9"));
    {
        FifoWriter writer(dir.path() / "q.fifo", {settingsFor(m_dns.address())}, true);
        const Finished run =
            runToEnd(dir.path(), {"/inifile=q.fifo", "/revbatch", "/revbatchinfile=in.txt",
                                  "/revbatchoutfile=piped.txt"});
        EXPECT_EQ(run.status, 0) << run.errors;
    }
    EXPECT_EQ(resultLines(dir.read("piped.txt")),
              std::vector<std::string>{"0a000002,10.0.0.2,two.test,test.two,two.test,OK,1"});
    EXPECT_EQ(dir.read("tandril.ini"), settingsFor("127.0.0.1:9"));
    EXPECT_TRUE(workFiles(dir.path()).empty());
}

} // namespace
} // namespace tandril::test
