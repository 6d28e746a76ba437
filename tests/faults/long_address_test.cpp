// Addresses written with hundreds of leading zeros are one address: one line, one count,
// however long the text.
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

namespace tandril::test {
namespace {

TEST(LongAddressTest, ZeroPaddedFormsOfAnyLengthShareOneLine)
{
    TANDRIL_SKIP_WITHOUT_TANDRIL();
    TempDir dir;
    FixtureDnsServer dns;
    dns.addPtr("10.0.0.28", "padded.test");
    dns.addA("padded.test", {"10.0.0.28"});
    dir.write("tandril.ini", settingsFor(dns.address()));
    const std::string zeros(300, '0');
    // 034 and 012 read as octal, as every form of an address does.
    dir.write("in.txt", "10.0.0.28\n10.0.0." + std::string(246, '0') + "34\n10.0.0."
                            + std::string(247, '0') + "34\n10.0.0." + zeros + "34 " + zeros
                            + std::string(280, '0') + "12.0.0.034\n");
    const Finished run =
        runToEnd(dir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=out.txt"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(
        resultLines(dir.read("out.txt")),
        std::vector<std::string>{"0a00001c,10.0.0.28,padded.test,test.padded,padded.test,OK,5"});
}

} // namespace
} // namespace tandril::test
