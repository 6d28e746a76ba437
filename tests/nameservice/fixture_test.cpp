// The DNS fixtures themselves: they answer what they were given, over UDP and TCP.
#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tandril::test {
namespace {

using Behaviour = FixtureDnsServer::Behaviour;

// Holds what ask() could read. The defaults stand when the connection fails, the wait runs out, or
// the bytes are too few for a DNS header or carry another ID, so rcode -1 means no usable reply,
// as the drop.example row expects.
struct Reply
{
    bool received = false;
    int rcode = -1;
    bool truncated = false;
    int answers = 0;
    std::vector<unsigned char> bytes;
};

// One query over UDP (or TCP), waiting at most 1 s for the reply.
Reply ask(std::uint16_t port, const std::string& name, std::uint16_t type, bool tcp = false)
{
    // The header carries ID 0xabcd, which the reply must repeat, the recursion desired flag and a
    // count of one question.
    std::vector<unsigned char> q = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // Writes each label after its length byte: "host.test" becomes 4 host 4 test. After the last
    // label start is size + 1, which ends the loop. A trailing dot in the name would add an empty
    // label before the terminator.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        q.push_back(static_cast<unsigned char>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // The zero ends the name; the type follows high byte first, then class 1 (IN).
    q.insert(q.end(), {0, static_cast<unsigned char>(type >> 8),
                       static_cast<unsigned char>(type & 0xff), 0, 1});
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    Reply r;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return r;
    }
    if (tcp) {
        // Over TCP a DNS message follows its two-byte length, taken here before the insert so that
        // it does not count itself.
        q.insert(q.begin(), {static_cast<unsigned char>(q.size() >> 8),
                             static_cast<unsigned char>(q.size() & 0xff)});
    }
    (void)!send(fd, q.data(), q.size(), 0);
    unsigned char buf[4096];
    std::size_t have = 0;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 1000) == 1) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
        // One UDP datagram is the whole reply. A TCP reply may come in pieces, so reading goes on
        // until the prefix is covered: prefix bytes 0 and 45 call for 47 bytes.
        if (!tcp || (have >= 2 && have >= 2u + (buf[0] << 8 | buf[1]))) {
            break;
        }
    }
    close(fd);
    const unsigned char* m = tcp ? buf + 2 : buf;
    std::size_t length = tcp ? (have >= 2 ? have - 2 : 0) : have;
    // A DNS header is 12 bytes; with fewer, the flags and counts below would come from unfilled
    // buffer.
    if (length >= 12 && m[0] == 0xab && m[1] == 0xcd) {
        r.received = true;
        r.rcode = m[3] & 0x0f;
        r.truncated = (m[2] & 0x02) != 0;
        r.answers = m[6] << 8 | m[7];
        r.bytes.assign(m, m + length);
    }
    return r;
}

TEST(FixtureDnsServer, ServesRecordsAndBehaviours)
{
    FixtureDnsServer dns;
    dns.addA("Host.Example", {"10.0.0.1", "10.0.0.2"});
    dns.addPtr("10.0.0.1", "Host.Example");
    dns.addCname("alias.example", "host.example");
    dns.setBehaviour("fail.example", Behaviour::ServFail);
    dns.setBehaviour("refused.example", Behaviour::Refused);
    dns.setBehaviour("formerr.example", Behaviour::FormErr);
    dns.setBehaviour("empty.example", Behaviour::NoData);
    dns.setBehaviour("drop.example", Behaviour::Drop);
    dns.setBehaviour("tc.example", Behaviour::TruncatedUdp);
    dns.addA("tc.example", {"10.0.0.9"});

    struct Row
    {
        const char* name;
        std::uint16_t type;
        bool tcp;
        bool received;
        int rcode;
        int answers;
        bool truncated;
    };
    // Type 1 asks for A records and 12 for PTR. A known name without the asked type gives rcode 0
    // and no answers, an unknown name rcode 3. The alias yields three answers, its CNAME and the
    // two addresses behind it. The tc.example pair shows an empty truncated reply over UDP and the
    // full one over TCP.
    const Row rows[] = {
        {"host.example",          1,  false, true,  0,  2, false},
        {"HOST.EXAMPLE",          1,  true,  true,  0,  2, false},
        {"host.example",          12, false, true,  0,  0, false},
        {"1.0.0.10.in-addr.arpa", 12, false, true,  0,  1, false},
        {"alias.example",         1,  false, true,  0,  3, false},
        {"missing.example",       1,  false, true,  3,  0, false},
        {"fail.example",          1,  false, true,  2,  0, false},
        {"refused.example",       1,  false, true,  5,  0, false},
        {"formerr.example",       1,  false, true,  1,  0, false},
        {"empty.example",         1,  false, true,  0,  0, false},
        {"drop.example",          1,  false, false, -1, 0, false},
        {"tc.example",            1,  false, true,  0,  0, true },
        {"tc.example",            1,  true,  true,  0,  1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.tcp ? " tcp" : " udp"));
        Reply r = ask(dns.port(), row.name, row.type, row.tcp);
        EXPECT_EQ(r.received, row.received);
        EXPECT_EQ(r.rcode, row.rcode);
        EXPECT_EQ(r.answers, row.answers);
        EXPECT_EQ(r.truncated, row.truncated);
    }
    // Counting ignores case: the first three rows ask for this name, while the alias lookup does
    // not add to it. The total includes the dropped query.
    EXPECT_EQ(dns.queryCount("Host.example"), 3u);
    EXPECT_EQ(dns.queryCount(), std::size(rows));
}

TEST(FixtureDnsServer, KeepsRawLabelBytes)
{
    FixtureDnsServer dns;
    // The explicit length 12 keeps the bytes from the NUL on; without it the string would end
    // after "e".
    dns.addPtrLabels("10.0.0.3", {std::string("a,b c\r\nd.e\0f", 12), "Test"});
    Reply r = ask(dns.port(), "3.0.0.10.in-addr.arpa", 12);
    ASSERT_EQ(r.answers, 1);
    std::string bytes(r.bytes.begin(), r.bytes.end());
    // On the wire the label is its length byte 12, the 12 raw bytes, then 4 and "Test": 18 bytes.
    // The literal is split because "\x0ca" would read the "a" as a further hex digit.
    EXPECT_NE(bytes.find(std::string("\x0c"
                                     "a,b c\r\nd.e\0f\x04Test",
                                     18)),
              std::string::npos);
}

TEST(DnsmasqServer, AnswersFromItsHostsFile)
{
    TANDRIL_SKIP_WITHOUT_DNSMASQ();
    DnsmasqServer dns("10.1.2.3 host.test\n");
    ASSERT_TRUE(dns.start());
    Reply a = ask(dns.port(), "host.test", 1);
    EXPECT_EQ(a.rcode, 0);
    EXPECT_EQ(a.answers, 1);
    EXPECT_EQ(ask(dns.port(), "3.2.1.10.in-addr.arpa", 12).answers, 1);
    EXPECT_EQ(ask(dns.port(), "missing.test", 1).rcode, 3);
    EXPECT_EQ(ask(dns.port(), "4.4.4.4.in-addr.arpa", 12).rcode, 3);
    // A name outside the test domain is refused (5), not reported as missing (3) like
    // missing.test.
    EXPECT_EQ(ask(dns.port(), "elsewhere.example", 1).rcode, 5);
}

} // namespace
} // namespace tandril::test
