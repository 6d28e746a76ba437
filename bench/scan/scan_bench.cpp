// The scan rate of the reverse batch's reader with and without IPv6 addresses: the dotted-quad
// scanner alone, and the dotted-quad scanner with the IPv6 scanner on the same blocks, over
// three logs held in memory (sizes scale with BENCH_SCALE, default 1):
//   access   256 MiB of web access-log lines, every client an IPv4 address (today's logs)
//   mixed    the same with every tenth client an IPv6 address, and syslog lines between them
//            with hardware addresses, times and "::" in prose
//   ipv6     every client an IPv6 address (the IPv6 scanner's worst case)
// Each block of 64 KiB is copied into the reader's buffer first, as read(2) does. Each rate is
// the best of nine passes (the IPv6 scanner alone is timed too). Prints `name value unit`; the
// ratio is the IPv6-on rate in percent of the IPv4-only rate over the same log. The "wired"
// figures time the scanner the reverse batch's reader runs (batch/address_scan.h: both
// scanners over each block, their items handed on in input order, IPv6 ones as RFC 5952 text)
// with IPv6 off and on.
#include "batch/address_scan.h"
#include "batch/ipv6_scan.h"
#include "batch/item_scan.h"
#include "bench/support/bench_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

using tandril::bench::printFigure;

namespace {

constexpr std::size_t kBlock = 64 * 1024;

double scale()
{
    const char* s = std::getenv("BENCH_SCALE");
    return s ? std::atof(s) : 1.0;
}

void accessLine(std::string& out, const char* client, std::mt19937& random)
{
    static const char* paths[] = {"/index.html", "/img/logo.png", "/css/site.css",
                                  "/api/v1.2/items?id=42", "/downloads/tool-3.4.1.tar.gz"};
    char line[512];
    const int n = std::snprintf(
        line, sizeof line,
        "%s - - [20/Dec/2026:10:%02u:%02u +0000] \"GET %s HTTP/1.1\" 200 %u "
        "\"http://www.example.com/start.html\" \"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) "
        "Gecko/20100101 Firefox/120.0\"\n",
        client, static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 60),
        paths[random() % 5], static_cast<unsigned>(random() % 90000));
    out.append(line, static_cast<std::size_t>(n));
}

void syslogLine(std::string& out, std::mt19937& random)
{
    char line[512];
    const unsigned r = static_cast<unsigned>(random());
    const int n = std::snprintf(line, sizeof line,
                                "Dec 20 10:%02u:%02u gw kernel: [%u.%06u] eth0: link up, peer "
                                "%02x:%02x:%02x:%02x:%02x:%02x "
                                "std::vector<int> size %u\n",
                                r % 60, r / 60 % 60, r % 100000, r % 1000000, r & 0xff,
                                r >> 8 & 0xff, r >> 16 & 0xff, r >> 24, r % 251, r % 241, r % 4096);
    out.append(line, static_cast<std::size_t>(n));
}

// ipv6Every: 0 for none, else one client in that many is an IPv6 address.
std::string makeLog(std::size_t bytes, int ipv6Every, bool syslog)
{
    std::mt19937 random(42);
    std::string log;
    log.reserve(bytes + 1024);
    char client[64];
    for (long i = 0; log.size() < bytes; ++i) {
        const unsigned a = static_cast<unsigned>(random());
        if (ipv6Every != 0 && i % ipv6Every == 0) {
            std::snprintf(client, sizeof client, "2001:db8:%x:%x::%x", a >> 20, a >> 8 & 0xfff,
                          a & 0xff);
        } else {
            std::snprintf(client, sizeof client, "10.0.%u.%u", a >> 8 & 0xff, a & 0xff);
        }
        accessLine(log, client, random);
        if (syslog && i % 5 == 0) {
            syslogLine(log, random);
        }
    }
    return log;
}

struct Pass
{
    double seconds = 0;
    long items = 0;
    long ipv6Items = 0;
};

// dotted / ipv6: which scanners read the blocks.
Pass scanOnce(const std::string& log, bool dotted, bool ipv6, unsigned char* buffer)
{
    tandril::ItemScanner quads(tandril::ItemRules::Address);
    tandril::Ipv6Scanner colons;
    Pass pass;
    auto onItem = [&](const char*, std::size_t, std::uint64_t) {
        ++pass.items;
        return true;
    };
    auto onIpv6 = [&](const char*, std::size_t, std::uint64_t) {
        ++pass.ipv6Items;
        return true;
    };
    const auto start = tandril::bench::Clock::now();
    for (std::size_t at = 0; at < log.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, log.size() - at);
        std::memcpy(buffer, log.data() + at, n);
        if (dotted) {
            quads.feed(buffer, n, onItem);
        }
        if (ipv6) {
            colons.feed(buffer, n, onIpv6);
        }
    }
    if (dotted) {
        quads.finish(onItem);
    }
    if (ipv6) {
        colons.finish(onIpv6);
    }
    pass.seconds = tandril::bench::secondsSince(start);
    return pass;
}

// The reverse batch's own scanner over the log, IPv6 off or on.
Pass scanWired(const std::string& log, bool ipv6, unsigned char* buffer)
{
    tandril::AddressScanner scanner(ipv6);
    Pass pass;
    auto onItem = [&](const char* text, std::size_t length, std::uint64_t) {
        if (std::memchr(text, ':', length)) {
            ++pass.ipv6Items;
        } else {
            ++pass.items;
        }
        return true;
    };
    const auto start = tandril::bench::Clock::now();
    for (std::size_t at = 0; at < log.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, log.size() - at);
        std::memcpy(buffer, log.data() + at, n);
        scanner.feed(buffer, n, onItem);
    }
    scanner.finish(onItem);
    pass.seconds = tandril::bench::secondsSince(start);
    return pass;
}

void keepBest(Pass& best, const Pass& pass, int i)
{
    if (i == 0 || pass.seconds < best.seconds) {
        best = pass;
    }
}

// The fastest of nine passes each, the kinds taking turns so that a change in the machine's
// load falls on all alike.
void best(const std::string& log,
          unsigned char* buffer,
          Pass& ipv4Only,
          Pass& ipv6On,
          Pass& ipv6Alone,
          Pass& wiredOff,
          Pass& wiredOn)
{
    for (int i = 0; i < 9; ++i) {
        keepBest(wiredOff, scanWired(log, false, buffer), i);
        keepBest(wiredOn, scanWired(log, true, buffer), i);
        const Pass a = scanOnce(log, true, false, buffer);
        const Pass b = scanOnce(log, true, true, buffer);
        const Pass c = scanOnce(log, false, true, buffer);
        if (i == 0 || a.seconds < ipv4Only.seconds) {
            ipv4Only = a;
        }
        if (i == 0 || b.seconds < ipv6On.seconds) {
            ipv6On = b;
        }
        if (i == 0 || c.seconds < ipv6Alone.seconds) {
            ipv6Alone = c;
        }
    }
}

} // namespace

int main()
{
    const auto bytes = static_cast<std::size_t>(256.0 * 1024 * 1024 * scale());
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
    struct LogKind
    {
        const char* name;
        int ipv6Every;
        bool syslog;
    };
    for (const LogKind& kind : {
             LogKind{"access", 0,  false},
             LogKind{"mixed",  10, true },
             LogKind{"ipv6",   1,  false}
    }) {
        const std::string log = makeLog(bytes, kind.ipv6Every, kind.syslog);
        const double mb = static_cast<double>(log.size()) / 1e6;
        Pass v4;
        Pass v6;
        Pass alone;
        Pass wiredOff;
        Pass wiredOn;
        best(log, buffer.get(), v4, v6, alone, wiredOff, wiredOn);
        const std::string name = std::string("scan_") + kind.name;
        printFigure(name + "_size", mb, "MB", 1);
        printFigure(name + "_ipv4_only_rate", mb / v4.seconds, "MB/s", 0);
        printFigure(name + "_ipv6_on_rate", mb / v6.seconds, "MB/s", 0);
        printFigure(name + "_ipv6_on_share", 100.0 * v4.seconds / v6.seconds, "%", 1);
        printFigure(name + "_ipv6_scanner_alone_rate", mb / alone.seconds, "MB/s", 0);
        printFigure(name + "_dotted_items", static_cast<double>(v4.items), "items", 0);
        printFigure(name + "_ipv6_items", static_cast<double>(v6.ipv6Items), "items", 0);
        printFigure(name + "_wired_ipv4_only_rate", mb / wiredOff.seconds, "MB/s", 0);
        printFigure(name + "_wired_ipv6_on_rate", mb / wiredOn.seconds, "MB/s", 0);
        printFigure(name + "_wired_ipv6_on_share", 100.0 * wiredOff.seconds / wiredOn.seconds, "%",
                    1);
        printFigure(name + "_wired_ipv6_items", static_cast<double>(wiredOn.ipv6Items), "items", 0);
        if (wiredOn.items != v4.items || wiredOff.items != v4.items
            || wiredOn.ipv6Items != v6.ipv6Items) {
            std::fprintf(stderr, "%s: the wired scanner's items differ\n", kind.name);
            return 1;
        }
        if (v6.items != v4.items) {
            std::fprintf(stderr, "%s: the dotted-quad items differ with IPv6 on\n", kind.name);
            return 1;
        }
    }
    return 0;
}
