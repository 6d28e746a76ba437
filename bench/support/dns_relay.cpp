// The delaying relay. Two threads: one takes queries from clients and sends them upstream under
// an ID of the relay's own (clients' IDs may collide), the other takes the server's answers,
// holds each in a FIFO until its delay has passed and sends it back under the client's ID. The
// delay is the same for every answer, so arrival order is due order.
//
// Queries leave over kUpstreamSockets sockets in turn: the server's processes share its port
// (SO_REUSEPORT) and the kernel spreads senders by address and port, so one socket would feed
// one process. Each socket has its 65,536 IDs; a query's entry records its client, its ID and
// when it arrived, so the answer thread can count the time each query was in flight. An entry
// whose ID comes round again while its query is still unanswered counts that query as lost.
//
// Batches of kBatch datagrams move with recvmmsg/sendmmsg; the delay queue is a ring of
// kRingSlots slots of kSlotBytes made at start, so nothing is allocated per datagram (an answer
// that is larger, or finds the ring full, goes back at once and is counted). The sockets'
// receive buffers are kReceiveBuffer (forced past net.core.rmem_max where we may), and their
// own drops are read from SO_RXQ_OVFL, so that drops at the relay can be told from drops at
// the clients.
#include "bench/support/dns_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tandril::bench {

namespace {

constexpr int kUpstreamSockets = 8;
constexpr int kIdsPerSocket = 65536;
constexpr int kBatch = 64;
constexpr std::size_t kPacketBytes = 4096;
constexpr std::size_t kSlotBytes = 1024;
constexpr std::size_t kRingSlots = 32768;
constexpr int kReceiveBuffer = 16 << 20;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_in makeAddress(const std::string& address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

void setupSocket(int fd)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
}

// The client's address, port and ID in one word, so that an entry is written and read whole.
std::uint64_t packClient(const sockaddr_in& a, std::uint16_t id)
{
    return static_cast<std::uint64_t>(a.sin_addr.s_addr) << 32
           | static_cast<std::uint64_t>(a.sin_port) << 16 | id;
}

sockaddr_in unpackClient(std::uint64_t packed, std::uint16_t& id)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = static_cast<std::uint32_t>(packed >> 32);
    a.sin_port = static_cast<std::uint16_t>((packed >> 16) & 0xffff);
    id = static_cast<std::uint16_t>(packed & 0xffff);
    return a;
}

std::uint16_t packetId(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void setPacketId(unsigned char* p, std::uint16_t id)
{
    p[0] = static_cast<unsigned char>(id >> 8);
    p[1] = static_cast<unsigned char>(id & 255);
}

// One recvmmsg batch with room for the senders' addresses and the drop counters.
struct ReceiveBatch
{
    unsigned char data[kBatch][kPacketBytes];
    sockaddr_in from[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) unsigned char control[kBatch][CMSG_SPACE(sizeof(std::uint32_t))];
    mmsghdr messages[kBatch];

    // Receives what is waiting on fd without blocking; the count, 0 when nothing is.
    int receive(int fd, std::uint32_t& drops)
    {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {data[i], kPacketBytes};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int n = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            return 0;
        }
        for (int i = 0; i < n; ++i) {
            msghdr& h = messages[i].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                }
            }
        }
        return n;
    }
};

struct RingSlot
{
    std::int64_t dueNs = 0;
    std::int64_t receivedNs = 0; // the query's arrival; 0 when it is not counted
    sockaddr_in to{};
    std::uint16_t length = 0;
    unsigned char data[kSlotBytes];
};

} // namespace

struct DnsRelay::Shared
{
    struct Entry
    {
        std::atomic<std::uint32_t> epoch{0}; // 0: no query waits; else the count it belongs to
        std::atomic<std::uint64_t> client{0};
        std::atomic<std::int64_t> receivedNs{0};
    };

    std::vector<Entry> entries = std::vector<Entry>(kUpstreamSockets * kIdsPerSocket);
    std::atomic<std::int64_t> delayNs{0};
    std::atomic<std::uint32_t> epoch{1};
    // Written by the forward thread.
    std::atomic<long long> queries{0};
    std::atomic<long long> reusedLost{0};
    std::atomic<int> peak{0};
    std::atomic<std::int64_t> firstQueryNs{0};
    std::atomic<long long> clientDrops{0};
    long long clientDropsBase = 0;
    // Written by the answer thread.
    std::atomic<long long> answers{0};
    std::atomic<long long> unmatched{0};
    std::atomic<std::int64_t> latencySumNs{0};
    std::atomic<std::int64_t> lastAnswerNs{0};
    std::atomic<long long> upstreamDrops{0};
    long long upstreamDropsBase = 0;
    std::atomic<long long> sentAtOnce{0};
};

DnsRelay::DnsRelay(const std::string& listenAddress,
                   int listenPort,
                   const std::string& upstreamAddress,
                   int upstreamPort,
                   int delayMs)
    : m_shared(std::make_unique<Shared>())
{
    setDelay(delayMs);
    m_client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_client < 0 || m_wake < 0) {
        return;
    }
    setupSocket(m_client);
    sockaddr_in listen = makeAddress(listenAddress, listenPort);
    if (bind(m_client, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
        return;
    }
    sockaddr_in upstream = makeAddress(upstreamAddress, upstreamPort);
    for (int i = 0; i < kUpstreamSockets; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        m_upstream.push_back(fd);
        setupSocket(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
            return;
        }
    }
    m_ok = true;
    m_forward = std::thread([this] { forwardLoop(); });
    m_answer = std::thread([this] { answerLoop(); });
}

DnsRelay::~DnsRelay()
{
    m_stop = true;
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(m_wake, &one, sizeof one);
    }
    for (std::thread* t : {&m_forward, &m_answer}) {
        if (t->joinable()) {
            t->join();
        }
    }
    for (int fd : m_upstream) {
        close(fd);
    }
    for (int fd : {m_client, m_wake}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void DnsRelay::setDelay(int delayMs)
{
    m_shared->delayNs = static_cast<std::int64_t>(std::max(0, delayMs)) * 1'000'000;
}

void DnsRelay::resetStats()
{
    Shared& s = *m_shared;
    s.epoch = s.epoch.load() % 0xfffffffeu + 1;
    s.queries = 0;
    s.reusedLost = 0;
    s.peak = 0;
    s.firstQueryNs = 0;
    s.clientDropsBase = s.clientDrops.load();
    s.answers = 0;
    s.unmatched = 0;
    s.latencySumNs = 0;
    s.lastAnswerNs = 0;
    s.upstreamDropsBase = s.upstreamDrops.load();
    s.sentAtOnce = 0;
}

DnsRelay::Stats DnsRelay::stats() const
{
    const Shared& s = *m_shared;
    Stats r;
    r.queries = s.queries;
    r.answers = s.answers;
    r.unmatched = s.unmatched;
    r.lost = std::max(0LL, r.queries - r.answers);
    r.peakInFlight = s.peak;
    const std::int64_t first = s.firstQueryNs, last = s.lastAnswerNs;
    if (first != 0 && last > first) {
        r.busySeconds = static_cast<double>(last - first) / 1e9;
        r.meanInFlight =
            static_cast<double>(s.latencySumNs.load()) / static_cast<double>(last - first);
    }
    r.relayDrops =
        s.clientDrops.load() - s.clientDropsBase + s.upstreamDrops.load() - s.upstreamDropsBase;
    r.sentAtOnce = s.sentAtOnce;
    return r;
}

void DnsRelay::forwardLoop()
{
    Shared& s = *m_shared;
    auto batch = std::make_unique<ReceiveBatch>();
    std::uint16_t nextId[kUpstreamSockets] = {};
    mmsghdr out[kUpstreamSockets][kBatch];
    iovec outIov[kUpstreamSockets][kBatch];
    int outCount[kUpstreamSockets];
    int turn = 0;
    std::uint32_t drops = 0;
    while (!m_stop) {
        pollfd fds[2] = {
            {m_client, POLLIN, 0},
            {m_wake,   POLLIN, 0}
        };
        if (poll(fds, 2, -1) < 0 || !(fds[0].revents & POLLIN)) {
            continue;
        }
        int n;
        while ((n = batch->receive(m_client, drops)) > 0) {
            const std::int64_t now = nowNs();
            const std::uint32_t epoch = s.epoch.load(std::memory_order_relaxed);
            std::fill(std::begin(outCount), std::end(outCount), 0);
            long long queries = s.queries.load(std::memory_order_relaxed);
            long long reused = s.reusedLost.load(std::memory_order_relaxed);
            for (int i = 0; i < n; ++i) {
                const auto length = batch->messages[i].msg_len;
                unsigned char* packet = batch->data[i];
                if (length < 12) {
                    continue;
                }
                const int socketIndex = turn;
                turn = (turn + 1) % kUpstreamSockets;
                const std::uint16_t id = nextId[socketIndex]++;
                Shared::Entry& e = s.entries[socketIndex * kIdsPerSocket + id];
                if (e.epoch.exchange(0, std::memory_order_acq_rel) == epoch) {
                    ++reused;
                }
                e.client.store(packClient(batch->from[i], packetId(packet)),
                               std::memory_order_relaxed);
                e.receivedNs.store(now, std::memory_order_relaxed);
                e.epoch.store(epoch, std::memory_order_release);
                setPacketId(packet, id);
                ++queries;
                const long long waiting =
                    queries - s.answers.load(std::memory_order_relaxed) - reused;
                if (waiting > s.peak.load(std::memory_order_relaxed)) {
                    s.peak.store(static_cast<int>(waiting), std::memory_order_relaxed);
                }
                const int k = outCount[socketIndex]++;
                outIov[socketIndex][k] = {packet, length};
                out[socketIndex][k] = {};
                out[socketIndex][k].msg_hdr.msg_iov = &outIov[socketIndex][k];
                out[socketIndex][k].msg_hdr.msg_iovlen = 1;
            }
            if (s.firstQueryNs.load(std::memory_order_relaxed) == 0 && queries > 0) {
                s.firstQueryNs.store(now, std::memory_order_relaxed);
            }
            s.queries.store(queries, std::memory_order_relaxed);
            s.reusedLost.store(reused, std::memory_order_relaxed);
            s.clientDrops.store(drops, std::memory_order_relaxed);
            for (int k = 0; k < kUpstreamSockets; ++k) {
                for (int sent = 0; sent < outCount[k];) {
                    const int r = sendmmsg(m_upstream[static_cast<std::size_t>(k)], out[k] + sent,
                                           static_cast<unsigned>(outCount[k] - sent), 0);
                    if (r <= 0) {
                        break;
                    }
                    sent += r;
                }
            }
        }
    }
}

void DnsRelay::answerLoop()
{
    Shared& s = *m_shared;
    auto batch = std::make_unique<ReceiveBatch>();
    std::vector<RingSlot> ring(kRingSlots);
    std::size_t head = 0, count = 0; // the oldest slot and the number in use
    std::vector<std::uint32_t> socketDrops(m_upstream.size(), 0);
    mmsghdr out[kBatch];
    iovec outIov[kBatch];
    sockaddr_in outTo[kBatch];

    // Sends out[0..n) to the clients. They count as answered just before they leave: a
    // client may send its next query before sendmmsg returns, and that query must not find
    // its predecessor still counted.
    const auto sendOut = [&](int n, const std::int64_t* receivedNs) {
        const std::int64_t now = nowNs();
        std::int64_t sum = 0;
        int counted = 0;
        for (int i = 0; i < n; ++i) {
            if (receivedNs[i] != 0) {
                sum += now - receivedNs[i];
                ++counted;
            }
        }
        if (counted > 0) {
            s.latencySumNs.fetch_add(sum, std::memory_order_relaxed);
            s.answers.fetch_add(counted, std::memory_order_relaxed);
            s.lastAnswerNs.store(now, std::memory_order_relaxed);
        }
        for (int sent = 0; sent < n;) {
            const int r = sendmmsg(m_client, out + sent, static_cast<unsigned>(n - sent), 0);
            if (r <= 0) {
                break;
            }
            sent += r;
        }
    };
    std::int64_t outReceived[kBatch];
    std::int64_t ringReceived[kBatch];

    while (!m_stop) {
        // What is due goes back first.
        std::int64_t now = nowNs();
        while (count > 0 && ring[head].dueNs <= now) {
            int n = 0;
            while (n < kBatch && count > 0 && ring[head].dueNs <= now) {
                RingSlot& slot = ring[head];
                outIov[n] = {slot.data, slot.length};
                out[n] = {};
                out[n].msg_hdr.msg_name = &slot.to;
                out[n].msg_hdr.msg_namelen = sizeof slot.to;
                out[n].msg_hdr.msg_iov = &outIov[n];
                out[n].msg_hdr.msg_iovlen = 1;
                ringReceived[n] = slot.receivedNs;
                ++n;
                head = (head + 1) % kRingSlots;
                --count;
            }
            sendOut(n, ringReceived);
            now = nowNs();
        }
        timespec timeout{};
        timespec* bound = nullptr;
        if (count > 0) {
            const std::int64_t wait = std::max<std::int64_t>(0, ring[head].dueNs - now);
            timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
            bound = &timeout;
        }
        pollfd fds[kUpstreamSockets + 1];
        for (std::size_t k = 0; k < m_upstream.size(); ++k) {
            fds[k] = {m_upstream[k], POLLIN, 0};
        }
        fds[m_upstream.size()] = {m_wake, POLLIN, 0};
        if (ppoll(fds, m_upstream.size() + 1, bound, nullptr) <= 0) {
            continue;
        }
        const std::int64_t delay = s.delayNs.load(std::memory_order_relaxed);
        const std::uint32_t epoch = s.epoch.load(std::memory_order_relaxed);
        for (std::size_t k = 0; k < m_upstream.size(); ++k) {
            if (!(fds[k].revents & POLLIN)) {
                continue;
            }
            int n;
            while ((n = batch->receive(m_upstream[k], socketDrops[k])) > 0) {
                const std::int64_t arrived = nowNs();
                int atOnce = 0;
                for (int i = 0; i < n; ++i) {
                    const auto length = batch->messages[i].msg_len;
                    unsigned char* packet = batch->data[i];
                    if (length < 12) {
                        continue;
                    }
                    Shared::Entry& e = s.entries[k * kIdsPerSocket + packetId(packet)];
                    const std::uint32_t owner = e.epoch.exchange(0, std::memory_order_acq_rel);
                    if (owner == 0) {
                        s.unmatched.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    std::uint16_t clientId = 0;
                    const sockaddr_in to =
                        unpackClient(e.client.load(std::memory_order_relaxed), clientId);
                    const std::int64_t received =
                        owner == epoch ? e.receivedNs.load(std::memory_order_relaxed) : 0;
                    setPacketId(packet, clientId);
                    if (delay > 0 && count < kRingSlots && length <= kSlotBytes) {
                        RingSlot& slot = ring[(head + count) % kRingSlots];
                        slot.dueNs = arrived + delay;
                        slot.to = to;
                        slot.length = static_cast<std::uint16_t>(length);
                        std::memcpy(slot.data, packet, length);
                        slot.receivedNs = received;
                        ++count;
                        continue;
                    }
                    if (delay > 0) {
                        s.sentAtOnce.fetch_add(1, std::memory_order_relaxed);
                    }
                    outTo[atOnce] = to;
                    outIov[atOnce] = {packet, length};
                    out[atOnce] = {};
                    out[atOnce].msg_hdr.msg_name = &outTo[atOnce];
                    out[atOnce].msg_hdr.msg_namelen = sizeof outTo[atOnce];
                    out[atOnce].msg_hdr.msg_iov = &outIov[atOnce];
                    out[atOnce].msg_hdr.msg_iovlen = 1;
                    outReceived[atOnce] = received;
                    ++atOnce;
                }
                sendOut(atOnce, outReceived);
            }
        }
        long long total = 0;
        for (std::uint32_t d : socketDrops) {
            total += d;
        }
        s.upstreamDrops.store(total, std::memory_order_relaxed);
    }
}

} // namespace tandril::bench
