// The delaying relay: queries go upstream at once under an ID of the relay's own (clients'
// IDs may collide), answers wait in a FIFO until their delay has passed. The delay is the
// same for every answer, so arrival order is due order.
#include "bench/batch/dns_relay.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tandril::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The port is given in host order and converted here; the address is dotted IPv4 text.
sockaddr_in makeAddress(const std::string& address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Where the answer to one forwarded query must go. The entry's index in loop()'s table is the ID
// the relay put on that query, so the answer alone is enough to find it.
struct Pending
{
    sockaddr_in client{};
    std::uint16_t clientId = 0;
    bool used = false;
};

// An answer ready to send, with the client's own ID already restored. It holds copies of the
// address and the bytes, because the table entry and the receive buffer are reused while it waits.
struct Delayed
{
    Clock::time_point due;
    sockaddr_in client;
    std::vector<unsigned char> packet;
};

} // namespace

DnsRelay::DnsRelay(const std::string& listenAddress,
                   int listenPort,
                   const std::string& upstreamAddress,
                   int upstreamPort,
                   int delayMs)
    : m_delayMs(delayMs)
{
    m_client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 4 MiB is a request; the kernel caps it at net.core.rmem_max. The larger buffers absorb
    // bursts that arrive while the single thread is busy elsewhere.
    int size = 4 << 20;
    setsockopt(m_client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(m_upstream, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in listen = makeAddress(listenAddress, listenPort);
    sockaddr_in upstream = makeAddress(upstreamAddress, upstreamPort);
    // Connecting the UDP socket lets loop() use plain send and recv, and the kernel then delivers
    // only datagrams from the upstream address. On failure the thread is not started, ok() stays
    // false and the destructor closes whatever was opened.
    if (m_client < 0 || m_upstream < 0 || pipe(m_wake) != 0
        || bind(m_client, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0
        || connect(m_upstream, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
        return;
    }
    m_ok = true;
    // Started last, since loop() uses the sockets and the pipe at once.
    m_thread = std::thread([this] { loop(); });
}

DnsRelay::~DnsRelay()
{
    // The flag is set before the byte is written, so a loop woken by the pipe finds it set.
    // Without the byte, a ppoll with no timeout could sleep on. The join precedes the closes so
    // that the thread never works on a closed descriptor; answers still waiting are discarded.
    m_stop = true;
    if (m_wake[1] >= 0) {
        [[maybe_unused]] auto n = write(m_wake[1], "x", 1);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (int fd : {m_client, m_upstream, m_wake[0], m_wake[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void DnsRelay::loop()
{
    // One entry for each 16-bit ID, so any ID read from a packet is a valid index.
    std::vector<Pending> pending(65536);
    std::deque<Delayed> delayed;
    std::uint16_t nextId = 1;
    unsigned char packet[4096];
    while (!m_stop) {
        timespec timeout{};
        // Stays null when no answer is waiting, which makes ppoll sleep until a descriptor is
        // ready.
        timespec* bound = nullptr;
        const auto now = Clock::now();
        while (!delayed.empty() && delayed.front().due <= now) {
            Delayed& d = delayed.front();
            sendto(m_client, d.packet.data(), d.packet.size(), 0,
                   reinterpret_cast<sockaddr*>(&d.client), sizeof d.client);
            delayed.pop_front();
        }
        if (!delayed.empty()) {
            // The front is due later than now after the loop above, so the wait is positive: 1,500
            // ms becomes 1 s and 500,000,000 ns.
            const auto wait =
                std::chrono::duration_cast<std::chrono::nanoseconds>(delayed.front().due - now);
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
            bound = &timeout;
        }
        pollfd fds[3] = {
            {m_client,   POLLIN, 0},
            {m_upstream, POLLIN, 0},
            {m_wake[0],  POLLIN, 0}
        };
        if (ppoll(fds, 3, bound, nullptr) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                ssize_t n = recvfrom(m_client, packet, sizeof packet, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
                // Ends the drain when the socket is empty (n is -1) or a datagram is shorter than
                // the 12-byte DNS header. Anything still queued makes the next ppoll return at
                // once.
                if (n < 12) {
                    break;
                }
                Pending& p = pending[nextId];
                p.client = from;
                p.clientId = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
                p.used = true;
                // The ID is the first two bytes, high byte first: 258 is written as 1, 2.
                packet[0] = static_cast<unsigned char>(nextId >> 8);
                packet[1] = static_cast<unsigned char>(nextId & 255);
                // Wraps from 65535 to 0.
                nextId = static_cast<std::uint16_t>(nextId + 1);
                send(m_upstream, packet, static_cast<std::size_t>(n), 0);
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                ssize_t n = recv(m_upstream, packet, sizeof packet, MSG_DONTWAIT);
                if (n < 12) {
                    break;
                }
                const auto id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
                Pending& p = pending[id];
                // An ID with no query outstanding, such as a second copy of an answer, is dropped,
                // so a query is answered at most once.
                if (!p.used) {
                    continue;
                }
                p.used = false;
                packet[0] = static_cast<unsigned char>(p.clientId >> 8);
                packet[1] = static_cast<unsigned char>(p.clientId & 255);
                delayed.push_back({Clock::now() + std::chrono::milliseconds(m_delayMs), p.client,
                                   std::vector<unsigned char>(packet, packet + n)});
            }
        }
    }
}

} // namespace tandril::bench
