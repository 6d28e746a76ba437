// Two copies at once in one directory on overlapping inputs: each its own work files and
// its own complete output, one cache that ends up with the entries of both.
#include "tests/faults/fault_support.h"
#include "tests/support/temp_dir.h"

namespace tandril::test {
namespace {

TEST(TwoCopiesTest, OverlappingBatchesAtOnce)
{
    TANDRIL_SKIP_WITHOUT_TANDRIL();
    TempDir dir;
    FixtureDnsServer dns;
    const Hosts hosts = serveHosts(dns, 600);
    dns.setDelay(3ms);
    dir.write("tandril.ini", settingsFor(dns.address()));
    // The first copy counts hosts 0..399 (0..99 twice), the second 200..599 (500..599 twice).
    dir.write("a.log", hosts.log(0, 400) + hosts.log(0, 100));
    dir.write("b.log", hosts.log(200, 600) + hosts.log(500, 600));
    std::vector<std::string> expectedA;
    std::vector<std::string> expectedB;
    for (std::size_t i = 0; i < 600; ++i) {
        if (i < 400) {
            expectedA.push_back(hosts.line(i, i < 100 ? 2 : 1));
        }
        if (i >= 200) {
            expectedB.push_back(hosts.line(i, i >= 500 ? 2 : 1));
        }
    }
    std::sort(expectedA.begin(), expectedA.end());
    std::sort(expectedB.begin(), expectedB.end());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProgram a(dir.path(),
                       {"/revbatch", "/revbatchinfile=a.log", "/revbatchoutfile=a.txt"});
        ChildProgram b(dir.path(),
                       {"/revbatch", "/revbatchinfile=b.log", "/revbatchoutfile=b.txt"});
        EXPECT_EQ(a.wait(60s), 0) << a.errors();
        EXPECT_EQ(b.wait(60s), 0) << b.errors();
        EXPECT_TRUE(wholeLines(dir.read("a.txt")));
        EXPECT_EQ(resultLines(dir.read("a.txt")), expectedA);
        EXPECT_EQ(resultLines(dir.read("b.txt")), expectedB);
        const ParsedProfile cache = parseProfile(dir.read("~cache2.ini"));
        ASSERT_TRUE(cache.ok) << cache.problem;
        for (std::size_t i = 0; i < 600; ++i) {
            const auto it = cache.sections.find(hosts.names[i]);
            ASSERT_NE(it, cache.sections.end()) << hosts.names[i] << " is not cached";
            EXPECT_EQ(it->second.at("address"), hosts.addresses[i]);
        }
        EXPECT_TRUE(workFiles(dir.path()).empty())
            << ::testing::PrintToString(workFiles(dir.path()));
    }
}

} // namespace
} // namespace tandril::test
