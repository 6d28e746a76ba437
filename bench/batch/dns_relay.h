// A UDP relay that holds every DNS answer for a fixed delay before passing it on: a real
// network's round trip in front of a loopback server.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tandril::bench {

class DnsRelay
{
public:
    // Listens on listenAddress:listenPort, forwards to upstreamAddress:upstreamPort.
    DnsRelay(const std::string& listenAddress,
             int listenPort,
             const std::string& upstreamAddress,
             int upstreamPort,
             int delayMs);
    ~DnsRelay();
    DnsRelay(const DnsRelay&) = delete;
    DnsRelay& operator=(const DnsRelay&) = delete;

    bool ok() const { return m_ok; }

private:
    void loop();

    int m_client = -1;
    int m_upstream = -1;
    int m_wake[2] = {-1, -1};
    int m_delayMs;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace tandril::bench
