// A UDP relay that holds every DNS answer for a fixed delay before passing it on: a real
// network's round trip in front of a loopback server. It also counts, as the server side sees
// them, the requests in flight: a query is in flight from the moment the relay receives it
// until the relay sends its answer back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

    // The delay for answers that arrive from now on.
    void setDelay(int delayMs);

    struct Stats
    {
        long long queries = 0;   // received from clients and sent upstream
        long long answers = 0;   // sent back to clients
        long long unmatched = 0; // answers with no query waiting (duplicates, late ones)
        long long lost = 0;      // queries never answered: still waiting, or their id reused
        int peakInFlight = 0;    // the most queries waiting for their answers at once
        // Queries waiting on average while the relay was busy: the summed time from each
        // query to its answer over the time from the first query to the last answer.
        double meanInFlight = 0;
        double busySeconds = 0;   // from the first query to the last answer
        long long relayDrops = 0; // datagrams the relay's own sockets dropped (full buffers)
        long long sentAtOnce = 0; // answers that found the delay queue full, sent undelayed
    };

    // Starts a new count. Call while no client is running; answers to earlier queries that
    // arrive later are passed on but not counted.
    void resetStats();
    // The counts since the last reset; call once the clients have ended.
    Stats stats() const;

private:
    struct Shared;
    void forwardLoop();
    void answerLoop();

    int m_client = -1;
    std::vector<int> m_upstream;
    int m_wake = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<Shared> m_shared;
    std::thread m_forward;
    std::thread m_answer;
};

} // namespace tandril::bench
