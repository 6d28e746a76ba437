// The examples of the manual (docs/manual.md) are what the program does: each example marked
// "<!-- example: NAME -->" is set up from its own text, run through the built program against
// the fixture DNS server, and compared with the program's output byte for byte.
#include "tests/support/child_program.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace tandril::test {
namespace {

std::string manualText()
{
    std::ifstream in(std::string(TANDRIL_SOURCE_DIR) + "/docs/manual.md", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text after the marker of an example, up to the next blank line that ends a paragraph or
// an indented block.
std::string exampleText(const std::string& manual, const std::string& name)
{
    const std::string marker = "<!-- example: " + name + " -->\n";
    const std::size_t at = manual.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the manual has no example " << name;
        return {};
    }
    std::size_t start = at + marker.size();
    while (start < manual.size() && manual[start] == '\n') {
        ++start;
    }
    std::size_t end = manual.find("\n\n", start);
    return manual.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

// The lines of an indented block, without their indentation.
std::vector<std::string> blockLines(const std::string& block)
{
    std::vector<std::string> lines;
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.rfind("    ", 0), 0u) << "not an indented block: " << line;
        lines.push_back(line.substr(std::min<std::size_t>(4, line.size())));
    }
    return lines;
}

// The texts between backticks, in order.
std::vector<std::string> quoted(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t at = text.find('`'); at != std::string::npos;) {
        const std::size_t end = text.find('`', at + 1);
        if (end == std::string::npos) {
            break;
        }
        out.push_back(text.substr(at + 1, end - at - 1));
        at = text.find('`', end + 1);
    }
    return out;
}

std::vector<std::string> split(const std::string& line, char delimiter)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t at; (at = line.find(delimiter, start)) != std::string::npos; start = at + 1) {
        fields.push_back(line.substr(start, at - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

class ManualExamplesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        m_manual = manualText();
        ASSERT_FALSE(m_manual.empty());
        dir.write("tandril.ini", "[general]\r\nname_servers=" + dns.address()
                                     + "\r\nlookup_timeout_ms=300\r\nlookup_tries=1\r\n");
    }

    // A reverse batch over input with the default options; the output's bytes.
    std::string reverseBatch(const std::string& input)
    {
        dir.write("in.txt", input);
        ChildProgram program(dir.path(),
                             {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=out.txt"});
        const int status = program.wait(std::chrono::minutes(2));
        EXPECT_EQ(status, 0) << program.errors();
        return dir.read("out.txt");
    }

    std::string m_manual;
    TempDir dir;
    FixtureDnsServer dns;
};

// The output file of a reverse batch: each line's address, found name (or none) and count
// come from the example itself.
TEST_F(ManualExamplesTest, ReverseBatchOutput)
{
    const std::vector<std::string> lines =
        blockLines(exampleText(m_manual, "reverse-batch-output"));
    ASSERT_GE(lines.size(), 3u);
    std::string input;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = split(lines[i], ',');
        ASSERT_EQ(f.size(), 7u) << lines[i];
        if (f[5] == "OK") {
            dns.addPtr(f[1], f[2]);
            dns.addA(f[2], {f[1]});
        }
        for (int n = 0; n < std::stoi(f[6]); ++n) {
            input += "GET " + f[1] + " /page" + std::to_string(n) + "\n";
        }
    }
    std::string expected;
    for (const std::string& line : lines) {
        expected += line + "\r\n";
    }
    const std::string out = reverseBatch(input);
    // Lines come in the order the answers arrive: compared behind the header as sets.
    auto sortedBody = [](std::string text) {
        std::vector<std::string> l = split(text, '\n');
        std::sort(l.begin() + 1, l.end());
        return l;
    };
    EXPECT_EQ(sortedBody(out), sortedBody(expected)) << out;
}

// The field texts of the format table: the hex, decimal and reverse-order forms of one
// address and its name.
TEST_F(ManualExamplesTest, FieldTexts)
{
    auto exampleOf = [&](const std::string& header) {
        const std::size_t at = m_manual.find("| " + header + " |");
        EXPECT_NE(at, std::string::npos) << header;
        const std::string row = m_manual.substr(at, m_manual.find('\n', at) - at);
        const std::vector<std::string> q = quoted(row);
        return q.empty() ? std::string() : q.back();
    };
    const std::string hex = exampleOf("HexAddress");
    const std::string decimal = exampleOf("DecimalAddress");
    const std::string reversed = exampleOf("RevOrderHostname");
    std::vector<std::string> labels = split(reversed, '.');
    std::reverse(labels.begin(), labels.end());
    std::string name;
    for (const std::string& l : labels) {
        name += (name.empty() ? "" : ".") + l;
    }
    dns.addPtr(decimal, name);
    dns.addA(name, {decimal});
    const std::vector<std::string> line = split(split(reverseBatch(decimal + "\n"), '\n')[1], ',');
    ASSERT_EQ(line.size(), 7u);
    EXPECT_EQ(line[0], hex);
    EXPECT_EQ(line[1], decimal);
    EXPECT_EQ(line[3], reversed);
}

// How an address written with leading zeros is read.
TEST_F(ManualExamplesTest, AddressWithLeadingZeros)
{
    const std::vector<std::string> q = quoted(exampleText(m_manual, "leading-zeros"));
    ASSERT_GE(q.size(), 2u);
    const std::vector<std::string> line = split(split(reverseBatch(q[0] + "\n"), '\n')[1], ',');
    ASSERT_EQ(line.size(), 7u);
    EXPECT_EQ(line[1], q[1]);
}

} // namespace
} // namespace tandril::test
