// Debian's dnsmasq as a real DNS server for tests: on 127.0.0.1 at a free high port, serving
// only a hosts file of the test's own (names under "test", reverse names under in-addr.arpa;
// other names are REFUSED), in a temporary directory with its own log and pid file, stopped in
// the destructor also when the test fails.
//
//   TANDRIL_SKIP_WITHOUT_DNSMASQ();
//   DnsmasqServer dns("10.1.2.3 host.test\n", {"--ptr-record=4.3.2.1.in-addr.arpa,x.test"});
//   ASSERT_TRUE(dns.start());
//   config.servers = {dns.address()};
#pragma once

#include "tests/support/temp_dir.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tandril::test {

inline constexpr const char* kDnsmasqPath = "/usr/sbin/dnsmasq";

// True when the dnsmasq binary can be run.
bool dnsmasqAvailable();
// True when env TANDRIL_REQUIRE_E2E=1: a missing server is then a failure, not a skip.
bool endToEndRequired();

class DnsmasqServer
{
public:
    explicit DnsmasqServer(std::string hostsText = {}, std::vector<std::string> extraOptions = {});
    ~DnsmasqServer();
    DnsmasqServer(const DnsmasqServer&) = delete;
    DnsmasqServer& operator=(const DnsmasqServer&) = delete;

    // Starts the server and waits (bounded) until it answers; on failure the message holds
    // dnsmasq's log.
    ::testing::AssertionResult start();
    void stop();

    std::uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string log() const;
    const TempDir& dir() const { return m_dir; }

private:
    bool answers() const;

    TempDir m_dir;
    std::string m_hostsText;
    std::vector<std::string> m_extraOptions;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

// Binds port 0 on 127.0.0.1 for the given socket type and returns the port it got (the
// socket is closed again), 0 on failure.
std::uint16_t pickFreeLoopbackPort(int socketType);

} // namespace tandril::test

// Skips the current test when dnsmasq is missing, or fails it under TANDRIL_REQUIRE_E2E=1.
#define TANDRIL_SKIP_WITHOUT_DNSMASQ()                                                             \
    do {                                                                                           \
        if (!::tandril::test::dnsmasqAvailable()) {                                                \
            if (::tandril::test::endToEndRequired()) {                                             \
                FAIL() << ::tandril::test::kDnsmasqPath << " is missing";                          \
            }                                                                                      \
            GTEST_SKIP() << ::tandril::test::kDnsmasqPath << " is missing";                        \
        }                                                                                          \
    } while (0)
