// The c-ares backend of NameService.
//
// A c-ares channel is not thread-safe, so one event thread owns them all. Callers take a record
// from a pool (made at start-up and grown by configure(), never per request), fill it and queue
// it under m_mutex, then wake the thread through an eventfd (written only when the thread
// sleeps or is about to). The thread answers from the hosts file or a numeric name at once,
// else sends a query it encodes itself (ares_send) for the PTR name, or for the A name along
// the search list as glibc walks it, the name's own bytes label by label even where its text
// holds escapes; it waits in epoll on the sockets c-ares reports through its socket-state
// callback, and on each answer parses the raw message itself (dns_message.h) so that every
// failure keeps its own error code and every name arrives escaped. The host entry is built in
// the caller's buffer; after each step of the loop (a socket read, the queue taken) the records
// completed in it go back to the pool and their completions are posted. A confirmed address
// (asyncGetHostByAddrConfirmed) keeps its record after a good PTR answer: the record asks for
// the name's A records at once, from this thread, and completes only then, its host entry and
// the confirming result side by side in the buffer.
//
// Servers: each configured server has channels of its own (one UDP socket each) and a window
// of queries in flight that grows while answers come back promptly and shrinks when they come
// late or not at all (ServerState). A query waits in a list while every usable server's window
// is full or the queries-per-second cap is reached. c-ares makes one try per query; the tries
// are ours, each on the server that has room then, so a silent server costs a request one
// timeout while another answers, and a server silent several times in a row is passed over
// for a while, then asked with one query at a time until it answers (while another answers:
// a server alone keeps its window, so requests that wait on it end a timeout per try).
//
// Speed: requests issued from another thread must go as fast as those chained from the
// completions. Every wake-up of a sleeping thread costs far more than the lookup's own work
// (on a virtual machine above all), so a submission writes the eventfd only while the thread
// sleeps (m_sleeping), and the thread posts the answers of each wake-up in one burst (every
// socket's together: with many channels a burst per socket woke the UI thread per socket; a
// turn's few wait for the next turns' while requests still wait to be asked, kHeldCompletions),
// keeps its sockets open between bursts and reads and sends datagrams in batches (SocketIo).
// It never polls: it sleeps in epoll until a socket, a submission or its next timer wakes
// it. Timeouts are found from the oldest query in flight (all share one timeout), not by
// asking every channel; query IDs in use are a bit per ID and channel.
//
// Timing: c-ares's own default (5 s, 4 tries, doubling: 75 s for one dead server) is never
// used; effectiveTiming() gives the per-try timeout and tries as the system resolver reads
// them. A new configuration is built on the caller's thread and swapped in by the event
// thread once nothing is in flight; requests queued meanwhile wait for the new channels.
#include "nameservice/cares_name_service.h"

#include "address/address.h"
#include "nameservice/cares_memory.h"
#include "nameservice/dns_message.h"
#include "nameservice/hosts_file.h"

#include <algorithm>
#include <ares.h>
#include <ares_nameser.h>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <pthread.h>
#include <random>
#include <sstream>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace tandril {
namespace {

constexpr int kDefaultTimeoutMs = 5000;
constexpr int kDefaultTries = 2;
constexpr int kMaxResolvTimeoutSeconds = 30; // glibc's RES_MAXRETRANS
constexpr int kMaxResolvAttempts = 5;        // glibc's RES_MAXRETRY
constexpr int kIdleWaitMs = 1000;            // longest epoll wait when nothing is timed
constexpr int kMaxEvents = 64;
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0}; // epoll data of the wake-up eventfd
// Channels per server. Each has its own UDP socket, so answers queue on several sockets
// instead of contending for one (a server with several processes on one port, SO_REUSEPORT,
// serves all of them), and each socket's receive buffer holds only its share of the answers
// in flight: one channel per kRequestsPerChannel allowed in flight, at least
// kMinChannels over all servers, at most kMaxChannelsPerServer. A few hundred in flight
// share one socket: one send and one receive call carry a whole turn's queries and answers,
// where four sockets took four of each and woke four server processes (at 25 in flight
// against a local server that was 8 % more CPU per item, and slower).
constexpr std::size_t kMinChannels = 1;
constexpr std::size_t kMaxChannelsPerServer = 32;
constexpr int kRequestsPerChannel = 320;
// Receive buffer asked for per answer a socket may have to hold (a small answer's kernel
// footprint on loopback is about a kilobyte), when more than the default are in flight.
constexpr int kReceiveBytesPerRequest = 2048;
constexpr int kMinReceiveBuffer = 256 * 1024;
constexpr int kMaxReceiveBuffer = 16 * 1024 * 1024;
// Records beyond the engine's lookups in flight, for the blocking lookups.
constexpr int kSpareRequests = 39;
// Requests taken beyond the lookups in flight (requestsAhead): twice as many, at most
// kMaxRequestsAhead, so that a server's next questions are already here while the
// completions of the last burst are handled on another thread (at 25 in flight against a
// loopback server, 12 ahead made batches about 5 % faster, 50 about 15 %).
// None when one at a time was asked for: each item then ends before the next begins, and
// the lines keep the input's order.
constexpr int aheadOf(int lookupsInFlight)
{
    return lookupsInFlight <= 1 ? 0 : std::clamp(lookupsInFlight * 2, 8, kMaxRequestsAhead);
}
// Each server's window of requests in flight: it starts at kInitialWindow (or the setting),
// grows by one per answer (slow start) up to the threshold, then by one per window of
// answers; it shrinks to seven eighths when answers come back late (queueing at the server
// or in our own socket), and by half on a timeout or a truncated UDP answer, at most once
// per round trip; it never goes below the default of 25 (or the setting), which is what the
// program always kept in flight. A server that does not answer kDownAfter queries in a row while
// another server is usable is passed over for kDownMs times the number of such spells (up to
// eight), then asked again with one query at a time until it answers, as long as another
// server answers.
constexpr double kInitialWindow = 32;
// A turn's few completions wait for the next turns' answers, up to kHeldCompletions or
// kHoldCompletionsAtMost, while as many requests still wait to be asked: the servers stay as
// busy, and the thread that takes the completions is woken once per burst instead of once
// per handful (each wake-up of a sleeping thread costs more than the lookups' own work
// there). Never while nothing waits: the last requests of a run, and a blocking lookup
// alone, complete at once. At 25 in flight a turn brings about a dozen answers: 32 lets
// two or three turns share one wake-up (16 woke the UI thread about 4,200 times in a verified
// run of 65,536 addresses; futex calls 17,400-17,700 to 12,900-13,500).
constexpr std::size_t kHeldCompletions = 32;
constexpr auto kHoldCompletionsAtMost = std::chrono::milliseconds(1);
// Until a server's first answer tells its round trip, its window also opens by
// kInitialWindow every kBlindOpening since the first query, up to kBlindWindowAtMost: a
// server a network away is not held to 32 questions per round trip while slow start waits
// for answers (two round trips fewer to reach 1,000), no burst it receives is larger than the
// first, and no more wait for its first answer than a stock socket buffer holds (a busy or
// slow server on this machine may take milliseconds to answer the first). One that has
// timed out opens no further.
constexpr auto kBlindOpening = std::chrono::milliseconds(1);
constexpr double kBlindWindowAtMost = 4 * kInitialWindow;
constexpr int kDownAfter = 3;
// Answers are late when they queued longer than the fastest round trip and as long again
// (2 to 20 ms); the window grows only while they queued no longer than the fastest round
// trip and an eighth of it (0.25 to 2 ms): a server across a network gets the same margins
// as ever, one on this machine is not buried under requests it can only queue.
constexpr auto kMinLateQueueing = std::chrono::milliseconds(2);
constexpr auto kMaxLateQueueing = std::chrono::milliseconds(20);
constexpr auto kMinGrowQueueing = std::chrono::microseconds(250);
constexpr auto kMaxGrowQueueing = std::chrono::milliseconds(2);
constexpr auto kMinCutInterval = std::chrono::milliseconds(50);
// The queries-per-second cap allows bursts of a twentieth of a second.
constexpr double kBurstSeconds = 0.05;
constexpr std::size_t kNameCapacity = 1025;         // a forward name as given, with its NUL
constexpr std::size_t kQueryCapacity = 1300;        // that name, a dot and a search domain
constexpr std::uint16_t kInterfaceVersion = 0x0101; // the 1.1 interface this service offers
constexpr int kStartupFailed = 10091;               // "network subsystem not ready"

struct ChannelDeleter
{
    void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;
using Clock = std::chrono::steady_clock;

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ares_library_init_mem(ARES_LIB_INIT_ALL, cares_memory::allocate, cares_memory::release,
                              cares_memory::reallocate);
    });
}

int errorForStatus(int status)
{
    switch (status) {
    case ARES_ENOTFOUND:
        return kErrHostNotFound;
    case ARES_ENODATA:
        return kErrNoData;
    case ARES_ESERVFAIL:
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
    case ARES_ENOMEM:
        return kErrTryAgain;
    default: // ARES_EREFUSED, ARES_EFORMERR, ARES_ENOTIMP, ARES_EBADRESP, ARES_EBADNAME, ...
        return kErrNoRecovery;
    }
}

// What a query's status says in DNS terms; the outcome a JSON line reports, where the error
// code lumps a server failure with silence.
ReplyOutcome outcomeForStatus(int status)
{
    switch (status) {
    case ARES_SUCCESS:
        return ReplyOutcome::NoError;
    case ARES_ENOTFOUND:
        return ReplyOutcome::NxDomain;
    case ARES_ENODATA:
        return ReplyOutcome::NoData;
    case ARES_EREFUSED:
        return ReplyOutcome::Refused;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
        return ReplyOutcome::Timeout;
    case ARES_EBADNAME:
        return ReplyOutcome::NotAsked;
    default: // ARES_ESERVFAIL, ARES_EFORMERR, ARES_ENOTIMP, ARES_EBADRESP, ARES_ENOMEM, ...
        return ReplyOutcome::ServFail;
    }
}

// The outcome of an answer whose RCODE was NOERROR, by what its records gave.
ReplyOutcome outcomeForParsedAnswer(int error)
{
    switch (error) {
    case 0:
        return ReplyOutcome::NoError;
    case kErrNoData:
        return ReplyOutcome::NoData;
    case kErrHostNotFound:
        return ReplyOutcome::NxDomain;
    default: // records that cannot be read
        return ReplyOutcome::ServFail;
    }
}

bool parsePort(const std::string& text)
{
    if (text.empty() || text.size() > 5
        || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

bool validServer(const std::string& entry)
{
    unsigned char buf[16];
    if (!entry.empty() && entry[0] == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string::npos
            || inet_pton(AF_INET6, entry.substr(1, close - 1).c_str(), buf) != 1) {
            return false;
        }
        const std::string rest = entry.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && parsePort(rest.substr(1)));
    }
    const std::size_t colons = std::count(entry.begin(), entry.end(), ':');
    if (colons > 1) {
        return inet_pton(AF_INET6, entry.c_str(), buf) == 1;
    }
    const std::size_t colon = entry.find(':');
    if (inet_pton(AF_INET, entry.substr(0, colon).c_str(), buf) != 1) {
        return false;
    }
    return colon == std::string::npos || parsePort(entry.substr(colon + 1));
}

std::string describeServers(ares_channel channel)
{
    ares_addr_port_node* nodes = nullptr;
    if (ares_get_servers_ports(channel, &nodes) != ARES_SUCCESS) {
        return "none";
    }
    std::string text;
    for (ares_addr_port_node* n = nodes; n; n = n->next) {
        char address[INET6_ADDRSTRLEN] = "";
        inet_ntop(n->family, &n->addr, address, sizeof address);
        const int port = n->udp_port ? n->udp_port : NAMESERVER_PORT;
        if (!text.empty()) {
            text += ", ";
        }
        text += n->family == AF_INET6 ? "[" + std::string(address) + "]" : std::string(address);
        text += ":" + std::to_string(port);
    }
    ares_free_data(nodes);
    return text.empty() ? "none" : text;
}

// The channels' socket I/O (ares_set_socket_functions), on the event thread only. c-ares
// makes one system call per datagram and one more per readable socket to learn that it is
// empty; here answers are read up to kReceiveBatch at a time with recvmmsg (a short batch
// means the socket is empty, so the next read reports EAGAIN without asking), and the queries
// of one turn of the loop leave together, one sendmmsg per socket, from flush(). TCP goes
// straight to the socket.
class SocketIo
{
public:
    // Failures one flush reports at most; others keep their error for the next receive.
    static constexpr std::size_t kMaxFailed = 64;

    struct Failed
    {
        int fd;
        std::size_t channel;
    };

    // Registers a socket of a channel.
    void opened(int fd, bool datagram, std::size_t channel);
    void closed(int fd);
    ares_ssize_t
    receive(int fd, void* data, std::size_t length, sockaddr* from, ares_socklen_t* fromLength);
    ares_ssize_t send(int fd, const iovec* parts, int count);
    // Sends what is queued. A socket whose send failed keeps the error for its next receive;
    // those sockets are listed in failed (returns how many) so that their channel can learn
    // it at once, as it would from a send of its own.
    std::size_t flush(Failed* failed, std::size_t capacity);
    bool pending() const { return m_outgoingCount > 0; }
    // A UDP socket of a channel (answers on it may come truncated).
    bool isDatagram(int fd)
    {
        const Socket* s = find(fd);
        return s && s->datagram;
    }

private:
    static constexpr std::size_t kReceiveBatch = 16;
    static constexpr std::size_t kDatagramCapacity = 4097; // what c-ares reads at most, + 1
    static constexpr std::size_t kSendQueue = 64;
    static constexpr std::size_t kQueryCapacity = 512; // larger queries are sent at once

    struct Socket
    {
        int fd = -1;
        bool datagram = false;
        std::size_t channel = 0;
        int error = 0; // from a failed send, reported by the next receive
    };
    struct Received
    {
        unsigned char data[kDatagramCapacity];
        sockaddr_storage from;
        socklen_t fromLength;
        std::size_t length;
    };
    struct Outgoing
    {
        int fd;
        std::size_t length;
        unsigned char data[kQueryCapacity];
    };

    Socket* find(int fd);

    // Indexed by descriptor: found in one step whatever the number of channels.
    std::vector<Socket> m_sockets;
    // The last batch read, from one socket; c-ares reads a socket until EAGAIN before it
    // turns to another, so one batch serves all.
    std::array<Received, kReceiveBatch> m_received{};
    int m_receivedFd = -1;
    std::size_t m_receivedCount = 0;
    std::size_t m_receivedNext = 0;
    bool m_receivedAll = false; // the batch was short: the socket was empty after it
    std::array<Outgoing, kSendQueue> m_outgoing{};
    std::size_t m_outgoingCount = 0;
};

SocketIo::Socket* SocketIo::find(int fd)
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= m_sockets.size() || m_sockets[fd].fd != fd) {
        return nullptr;
    }
    return &m_sockets[static_cast<std::size_t>(fd)];
}

void SocketIo::opened(int fd, bool datagram, std::size_t channel)
{
    if (fd < 0) {
        return;
    }
    if (static_cast<std::size_t>(fd) >= m_sockets.size()) {
        m_sockets.resize(static_cast<std::size_t>(fd) + 1);
    }
    m_sockets[static_cast<std::size_t>(fd)] = Socket{fd, datagram, channel, 0};
}

void SocketIo::closed(int fd)
{
    if (Socket* s = find(fd)) {
        *s = Socket{};
    }
    if (m_receivedFd == fd) {
        m_receivedFd = -1;
        m_receivedCount = m_receivedNext = 0;
    }
    // The number may come back at once for another socket: nothing queued may follow it.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_outgoingCount; ++i) {
        if (m_outgoing[i].fd != fd) {
            if (kept != i) {
                m_outgoing[kept] = m_outgoing[i];
            }
            ++kept;
        }
    }
    m_outgoingCount = kept;
}

ares_ssize_t SocketIo::receive(
    int fd, void* data, std::size_t length, sockaddr* from, ares_socklen_t* fromLength)
{
    Socket* s = find(fd);
    if (!from || !fromLength || !s || !s->datagram) {
        return from ? recvfrom(fd, data, length, 0, from, fromLength) : recv(fd, data, length, 0);
    }
    if (s->error != 0) {
        errno = s->error;
        s->error = 0;
        return -1;
    }
    if (m_receivedFd == fd && m_receivedNext == m_receivedCount && m_receivedAll) {
        m_receivedFd = -1;
        m_receivedCount = m_receivedNext = 0;
        errno = EAGAIN;
        return -1;
    }
    if (m_receivedFd != fd && m_receivedNext < m_receivedCount) {
        // Another socket's batch is not read out yet (c-ares never does this): leave it.
        return recvfrom(fd, data, length, 0, from, fromLength);
    }
    if (m_receivedFd != fd || m_receivedNext == m_receivedCount) {
        mmsghdr headers[kReceiveBatch]{};
        iovec parts[kReceiveBatch];
        for (std::size_t i = 0; i < kReceiveBatch; ++i) {
            parts[i] = {m_received[i].data, sizeof m_received[i].data};
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &m_received[i].from;
            headers[i].msg_hdr.msg_namelen = sizeof m_received[i].from;
        }
        const int n = recvmmsg(fd, headers, kReceiveBatch, MSG_DONTWAIT, nullptr);
        m_receivedFd = -1;
        m_receivedCount = m_receivedNext = 0;
        if (n <= 0) {
            return n; // -1 with errno (EAGAIN, ECONNREFUSED, ...)
        }
        for (int i = 0; i < n; ++i) {
            m_received[i].length = std::min<std::size_t>(headers[i].msg_len, kDatagramCapacity);
            m_received[i].fromLength = headers[i].msg_hdr.msg_namelen;
        }
        m_receivedFd = fd;
        m_receivedCount = static_cast<std::size_t>(n);
        m_receivedAll = m_receivedCount < kReceiveBatch;
    }
    const Received& r = m_received[m_receivedNext++];
    const std::size_t copied = std::min(length, r.length);
    std::memcpy(data, r.data, copied);
    std::memcpy(from, &r.from, std::min<std::size_t>(*fromLength, r.fromLength));
    *fromLength = r.fromLength;
    return static_cast<ares_ssize_t>(copied);
}

ares_ssize_t SocketIo::send(int fd, const iovec* parts, int count)
{
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += parts[i].iov_len;
    }
    const Socket* s = find(fd);
    if (!s || !s->datagram || total > kQueryCapacity) {
        return writev(fd, parts, count);
    }
    if (m_outgoingCount == kSendQueue) {
        Failed ignored[1];
        flush(ignored, 0); // a failure stays with its socket for the next receive
    }
    Outgoing& out = m_outgoing[m_outgoingCount++];
    out.fd = fd;
    out.length = 0;
    for (int i = 0; i < count; ++i) {
        std::memcpy(out.data + out.length, parts[i].iov_base, parts[i].iov_len);
        out.length += parts[i].iov_len;
    }
    return static_cast<ares_ssize_t>(total);
}

std::size_t SocketIo::flush(Failed* failed, std::size_t capacity)
{
    std::size_t failures = 0;
    mmsghdr headers[kSendQueue];
    iovec parts[kSendQueue];
    for (std::size_t first = 0; first < m_outgoingCount; ++first) {
        const int fd = m_outgoing[first].fd;
        if (fd < 0) {
            continue;
        }
        // This socket's queries in the order they were made.
        unsigned count = 0;
        for (std::size_t i = first; i < m_outgoingCount; ++i) {
            if (m_outgoing[i].fd == fd) {
                parts[count] = {m_outgoing[i].data, m_outgoing[i].length};
                headers[count] = {};
                headers[count].msg_hdr.msg_iov = &parts[count];
                headers[count].msg_hdr.msg_iovlen = 1;
                ++count;
                m_outgoing[i].fd = -1;
            }
        }
        unsigned sent = 0;
        while (sent < count) {
            const int n = sendmmsg(fd, headers + sent, count - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<unsigned>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A full buffer drops the rest, as a lost datagram: their timeouts send them again.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
                if (Socket* s = find(fd)) {
                    s->error = errno;
                    if (failures < capacity) {
                        failed[failures++] = {fd, s->channel};
                    }
                }
            }
            break;
        }
    }
    m_outgoingCount = 0;
    return failures;
}

class CaresNameService;

enum class SearchPhase { AsIsFirst, Domains, AsIsLast };

// One outstanding request; lives in the service's pool (made in place, never destroyed:
// static_assert below).
struct Request
{
    CaresNameService* owner = nullptr;
    Request* next = nullptr;       // the free list, the submission queue or the completed list
    Request* waitNext = nullptr;   // requests waiting for room in a server's window
    Request* flightPrev = nullptr; // queries on a channel, oldest first
    Request* flightNext = nullptr;
    bool forward = false;
    bool v6 = false; // IPv6: the PTR of an ip6.arpa name, or AAAA records
    bool nameTooLong = false;
    bool askedServer = false; // a query of this request went to a name server
    bool first = false;       // it finishes an item: before the requests waiting for room
    // asyncGetHostByAddrConfirmed: the name's request follows a good answer (confirm), and
    // is under way (confirming); the address's own outcome waits for it in ownOutcome.
    bool confirm = false;
    bool confirming = false;
    std::size_t confirmCapacity = 0;
    ReplyOutcome ownOutcome = ReplyOutcome::NotAsked;
    std::size_t bufferLength = 0; // the whole buffer; length is what its host entry may take
    MessageTarget* target = nullptr;
    unsigned message = 0;
    std::uintptr_t handle = 0;
    int error = 0;                                 // set by complete(), posted by postCompletions()
    ReplyOutcome outcome = ReplyOutcome::NotAsked; // likewise
    std::size_t channel = 0;
    bool querying = false; // a query of this request is on its channel (event thread only)
    std::uint16_t queryId = 0;
    // The question of the current query: asked again on another server after a timeout.
    const char* askName = nullptr;
    int askType = 0;
    int attemptsLeft = 0;
    std::size_t lastServer = 0;
    bool retrying = false;
    Clock::time_point sentAt{};
    unsigned char* buffer = nullptr;
    std::size_t length = 0;
    std::uint32_t address = 0;
    Ipv6Address address6{};
    char name[kNameCapacity] = {};
    // The forward search (see startSearch): the name now asked for and what was learnt.
    char query[kQueryCapacity] = {};
    SearchPhase phase = SearchPhase::AsIsFirst;
    std::size_t domainIndex = 0;
    int savedError = 0;
    ReplyOutcome savedOutcome = ReplyOutcome::NotAsked;
    bool triedAsIs = false;
    bool gotNoData = false;
    bool gotServFail = false;
};
static_assert(std::is_trivially_destructible_v<Request>, "pool records are never destroyed");

// The lock of the request queue and the record pool. Submitting threads and the event thread
// each hold it for well under a microsecond, tens of thousands of times a second, so they
// often meet: a plain mutex then puts the second to sleep at once and the first wakes it again
// (on a virtual machine two context switches and an interrupt between cores, several
// microseconds for a wait of a few hundred nanoseconds). glibc's adaptive kind tries again a
// bounded few times before it sleeps; nothing is ever waited for under this lock.
class QueueMutex
{
public:
    QueueMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~QueueMutex() { pthread_mutex_destroy(&m_mutex); }
    QueueMutex(const QueueMutex&) = delete;
    QueueMutex& operator=(const QueueMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Lets a blocking lookup wait for its own completion.
class Waiter final : public MessageTarget
{
public:
    void post(unsigned, std::uintptr_t, long lParam) override
    {
        std::lock_guard lock(m_mutex);
        m_lParam = lParam;
        m_done = true;
        m_cv.notify_one();
    }
    int wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
        return completionError(m_lParam);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    long m_lParam = 0;
};

struct ChannelTag
{
    CaresNameService* owner;
    std::size_t index;
    int receiveBuffer; // bytes asked for each UDP socket; 0: the system's default
};

// One name server as the event thread sees it.
struct ServerState
{
    std::size_t firstChannel = 0;
    std::size_t channelCount = 0;
    std::size_t nextChannel = 0;
    std::size_t minChannels = 1; // the channels used even by the smallest window
    int inFlight = 0;
    double window = 0;
    double threshold = 0;
    double floor = 0;
    double ceiling = 0;
    int silent = 0; // queries in a row that timed out
    int spells = 0; // times it was passed over since it last answered
    Clock::time_point downUntil{};
    Clock::time_point lastCut{};
    Clock::duration minRtt = Clock::duration::max();
    Clock::duration srtt{};
    double firstWindow = 0;        // the window it started with
    Clock::time_point firstSent{}; // its first query's, while it has not answered

    // Before its first answer and any timeout, with room left to open (see kBlindOpening).
    bool blind() const
    {
        return minRtt == Clock::duration::max() && silent == 0 && firstSent != Clock::time_point{}
               && window < std::min(ceiling, kBlindWindowAtMost);
    }

    bool probing() const { return silent >= kDownAfter; }
    // standIn: another server is up and answering. Without one, a silent server keeps its
    // window: held to one query, the tries that timed out together would end one per timeout.
    int limit(bool standIn) const
    {
        return probing() && standIn ? 1
                                    : static_cast<int>(std::min(ceiling, std::max(floor, window)));
    }
};

// Everything one configuration makes: the channels of every server, and their state.
struct ChannelSet
{
    // Declared first, destroyed last: destroying a channel still calls back with its tag.
    std::unique_ptr<ChannelTag[]> tags;
    std::vector<Channel> channels;
    std::vector<std::size_t> serverOf; // per channel
    std::vector<ServerState> servers;
    // Query IDs in use, one bit per ID and channel.
    std::vector<std::array<std::uint64_t, 1024>> idsInUse;
    std::string hostsPath;
    std::string description;
    int timeoutMs = kDefaultTimeoutMs;
    int attemptsPerServer = kDefaultTries;
    int lookupsInFlight = kDefaultLookupsInFlight;
    int queriesPerSecond = 0;
};

class CaresNameService final : public NameService
{
public:
    explicit CaresNameService(const ResolverConfig& config) : m_config(config)
    {
        reserveRequests(config.lookupsInFlight);
    }
    ~CaresNameService() override { cleanup(); }

    int startup(SocketsInfo& info) override;
    ServerQueryCounts serverQueryCounts() const override
    {
        return {m_serverQueries.load(std::memory_order_relaxed),
                m_serverUnanswered.load(std::memory_order_relaxed)};
    }
    void cleanup() override;
    bool configure(const ResolverConfig& config) override;
    std::uintptr_t asyncGetHostByAddr(MessageTarget* target,
                                      unsigned message,
                                      std::uint32_t networkOrderAddress,
                                      unsigned char* buffer,
                                      int length) override;
    std::uintptr_t asyncGetHostByName(MessageTarget* target,
                                      unsigned message,
                                      const char* name,
                                      unsigned char* buffer,
                                      int length) override;
    std::uintptr_t asyncGetHostByAddr6(MessageTarget* target,
                                       unsigned message,
                                       const Ipv6Address& address,
                                       unsigned char* buffer,
                                       int length) override;
    std::uintptr_t asyncGetHostByAddrConfirmed(MessageTarget* target,
                                               unsigned message,
                                               std::uint32_t networkOrderAddress,
                                               unsigned char* buffer,
                                               int length,
                                               std::size_t nameCapacity) override;
    std::uintptr_t asyncGetHostByName6(MessageTarget* target,
                                       unsigned message,
                                       const char* name,
                                       unsigned char* buffer,
                                       int length) override;
    bool
    getHostByAddr(std::uint32_t networkOrderAddress, char* name, std::size_t capacity) override;
    bool getHostByName(const char* name, std::uint32_t* networkOrderAddress) override;
    void setLookupsInFlight(int lookupsInFlight) override;
    int requestsAhead(int lookupsInFlight) const override { return aheadOf(lookupsInFlight); }
    void withdrawWaiting() override;
    void beginBatch() override { ++tBatchDepth; }
    void endBatch() override;
    int requestsWaiting() const override { return m_notAsked.load(std::memory_order_relaxed); }

private:
    // This thread's batch (beginBatch): its depth, and the submissions in it since one found
    // the event thread asleep (0: none did), so that endBatch() must wake it. A long batch
    // wakes it after kWakeDeferredAtMost of them: the first 1,000 of a run need not wait
    // for the worker to take the 1,512th.
    static constexpr int kWakeDeferredAtMost = 32;
    static thread_local int tBatchDepth;
    static thread_local int tWakeDeferred;
    // sendNextFirst() was called on this thread: its next submission goes first.
    static thread_local bool tNextFirst;

    // Grows the pool to lookupsInFlight (0: the default) plus the spares; records are only
    // ever added, so those in use stay where they are.
    void reserveRequests(int lookupsInFlight);
    // The next record of the last chunk, made now; m_mutex held, m_freshLeft above 0.
    Request* takeFresh();
    // r back on the free list; m_mutex held.
    void freeRequest(Request* r);
    // All channels for config, or nullptr when it is not usable.
    std::unique_ptr<ChannelSet> makeChannelSet(const ResolverConfig& config);
    Channel makeChannel(const ResolverConfig& config,
                        const ResolverTiming& timing,
                        ChannelTag* tag,
                        const ares_addr_port_node* server);
    // Takes a record from the pool, fills it and queues it for the event thread, all under
    // one lock so that a request is never queued after the thread's last look; 0 when the
    // request cannot start.
    std::uintptr_t submit(MessageTarget* target,
                          unsigned message,
                          unsigned char* buffer,
                          int length,
                          bool forward,
                          std::uint32_t address,
                          const char* name,
                          const Ipv6Address* address6 = nullptr,
                          std::size_t confirmCapacity = 0);
    // Wakes the event thread if it sleeps (or is about to) in epoll_wait; m_mutex held.
    // True when the caller must write the eventfd (after unlocking).
    bool needWakeLocked();
    void writeWake();

    void run();
    void adoptChannels(std::unique_ptr<ChannelSet> set);
    void startRequest(Request* r);
    // The search list as glibc's res_nsearch walks it: the name as it is first when it has
    // at least ndots dots (or ends in a dot), then with each search domain, then as it is
    // if not yet tried; the error reported is the first as-is one, else NODATA if any
    // candidate had the name, else SERVFAIL's, else the last one.
    void startSearch(Request* r);
    // Continues the search after a failed candidate; false when it has ended (*error and
    // *outcome set).
    bool continueSearch(Request* r, int status, int* error, ReplyOutcome* outcome);
    // Asks name (of type) for r: on a server with room in its window, else once one has.
    void query(Request* r, const char* name, int type);
    // Sends r's question now if a server has room and the rate allows; false otherwise.
    bool trySend(Request* r, Clock::time_point now);
    // The server for r's next query, or -1 when every usable one is full (standIn: as
    // anyAnswering gives it).
    long pickServer(const Request* r, Clock::time_point now, bool standIn) const;
    // Whether a server is up and not being probed (ServerState::limit).
    bool anyAnswering(Clock::time_point now) const;
    // Sends waiting requests while windows have room.
    void dispatchWaiting();
    // r joins the requests waiting for room: after the others, or when it goes first after
    // those that go first too.
    void appendWaiting(Request* r);
    // The first waiting request taken off the list, or nullptr.
    Request* popWaiting();
    // Whether r must wait behind a request already waiting.
    bool waitsBehind(const Request* r) const { return r->first ? m_waitFirstTail : m_waitHead; }
    void sendNextFirst() override { tNextFirst = true; }
    // Milliseconds until the next timed event of ours (a query's timeout, a rate token, a
    // server asked again); kIdleWaitMs when there is none.
    int nextTimerMs(Clock::time_point now) const;
    bool takeToken(Clock::time_point now);
    void noteAnswer(ServerState& s, const Request* r, Clock::time_point now);
    // The windows of the servers that have not answered yet, opened as kBlindOpening says.
    void openBlindWindows(Clock::time_point now);
    void noteSilence(ServerState& s, Clock::time_point now);
    // A UDP answer with the TC bit for one of channel's queries: the answer did not fit, so
    // the server is asked too much at once, as a timeout says.
    void noteTruncation(std::size_t channel, const unsigned char* header);
    void cutWindow(ServerState& s, Clock::time_point now);
    void noteRefusal(ServerState& s, Clock::time_point now);
    void unlinkFlight(Request* r);
    // An unpredictable query ID that no other query on the channel carries: c-ares sends a
    // message built by the caller with the ID the caller gave it.
    std::uint16_t newQueryId(std::size_t channel);
    void releaseQueryId(const Request* r);
    // Builds the host entry (name already escaped) and lists the record for
    // postCompletions().
    void complete(Request* r,
                  int error,
                  ReplyOutcome outcome,
                  const char* name,
                  const std::uint32_t* addresses,
                  std::size_t count);
    // complete() with IPv6 addresses.
    void complete6(Request* r,
                   int error,
                   ReplyOutcome outcome,
                   const char* name,
                   const Ipv6Address* addresses,
                   std::size_t count);
    // The record listed for postCompletions() with its error and outcome, counted.
    void listCompleted(Request* r, int error, ReplyOutcome outcome);
    // What a request that ends with error counts: not waiting any longer, or a server's.
    void countEnded(const Request* r, int error);
    // The request of a confirmed address becomes its name's (escaped name) after a good
    // answer, whose host entry stays in the buffer; and the name's result, once it has one.
    void startConfirming(Request* r, const char* name, ReplyOutcome outcome);
    void finishConfirming(Request* r, int error, const std::uint32_t* addresses, std::size_t count);
    // complete() for a name from the hosts file or the request itself, escaped first.
    void completeWithText(Request* r, const char* text, std::uint32_t address);
    // Returns the records completed so far to the pool under one lock, then posts their
    // completions: answers arrive in bursts, and a burst posted at once wakes a waiting
    // submitter once instead of once per answer.
    void postCompletions();
    // Whether this turn's completions wait for the next turns' (see kHeldCompletions).
    bool holdCompletions(Clock::time_point now);
    static void onAnswer(void* arg, int status, int timeouts, unsigned char* abuf, int alen);
    // onAnswer's part for an IPv6 request, once the response code gave status and error.
    void answer6(Request* r,
                 int status,
                 int error,
                 ReplyOutcome outcome,
                 const unsigned char* abuf,
                 int alen);
    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable);
    static ares_socket_t ioSocket(int domain, int type, int protocol, void* data);
    static int ioClose(ares_socket_t fd, void* data);
    static int ioConnect(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*);
    static ares_ssize_t ioReceive(ares_socket_t fd,
                                  void* buffer,
                                  std::size_t length,
                                  int flags,
                                  sockaddr* from,
                                  ares_socklen_t* fromLength,
                                  void* data);
    static ares_ssize_t ioSend(ares_socket_t fd, const iovec* parts, int count, void* data);
    static const ares_socket_functions kSocketFunctions;
    // Sends the queries queued in m_io; a channel whose send failed learns it at once. True
    // when queries are still queued (sends kept failing): the loop must not sleep.
    bool flushSends();
    // Lets every channel run its timeouts.
    void processTimeouts();

    ResolverConfig m_config;
    std::mutex m_configMutex; // serialises startup, cleanup and configure

    QueueMutex m_mutex; // guards the pool's free list, the queue and the hand-over below
    std::condition_variable_any m_swapped;
    // Raw storage for the records; each is made the first time the free list runs dry, so
    // a pool sized for 10,000 costs memory only for the records a run really uses.
    std::vector<std::unique_ptr<std::byte[]>> m_chunks;
    std::size_t m_capacity = 0;
    Request* m_free = nullptr;
    std::byte* m_fresh = nullptr; // the next record never made yet, in the last chunk
    std::size_t m_freshLeft = 0;
    Request* m_queueHead = nullptr;
    Request* m_queueTail = nullptr;
    bool m_running = false;
    bool m_stopping = false;
    bool m_withdraw = false; // withdrawWaiting() was asked: the thread withdraws at its next look
    std::unique_ptr<ChannelSet> m_pendingConfig;
    std::atomic<std::uintptr_t> m_nextHandle{1};
    // Requests submitted that have neither asked a server nor completed (requestsWaiting).
    std::atomic<int> m_notAsked{0};

    // The event thread is in (or about to enter) a blocking epoll_wait that no answer or
    // timeout may end (no request waits for room) and nobody has written the eventfd since:
    // the next submission must write it. While the thread is awake, a
    // submission only joins the queue, which the thread takes before it sleeps again. Set
    // under m_mutex (after the queue was seen empty); cleared without it as soon as the wait
    // returns, so requests made from the completions that follow write nothing (one that
    // still saw it set writes once more, which is harmless).
    std::atomic<bool> m_sleeping{false};

    int m_wakeFd = -1;
    int m_epollFd = -1;
    std::thread m_thread;
    std::string m_serversText;

    // Event thread only (set up before it starts, torn down after it ended).
    std::unique_ptr<ChannelSet> m_set;
    std::size_t m_nextServer = 0;
    std::vector<std::string> m_domains;
    int m_ndots = 1;
    HostsFile m_hosts;
    std::atomic<long> m_serverQueries{0};
    std::atomic<long> m_serverUnanswered{0};
    int m_inFlight = 0;
    Request* m_flightHead = nullptr; // every query in flight, in the order sent
    Request* m_flightTail = nullptr;
    Request* m_waitHead = nullptr;
    Request* m_waitTail = nullptr;
    Request* m_waitFirstTail = nullptr; // the last waiting request that goes first
    double m_tokens = 0;
    Clock::time_point m_tokensAt{};
    SocketIo m_io;
    Request* m_completedHead = nullptr;
    std::size_t m_completedCount = 0; // in m_completedHead's list
    bool m_holding = false;           // its completions are held (holdCompletions)
    Clock::time_point m_heldSince{};
    struct Post
    {
        MessageTarget* target;
        unsigned message;
        std::uintptr_t handle;
        int error;
        ReplyOutcome outcome;
    };
    std::vector<Post> m_posts;              // grows to the largest burst once, then is reused
    std::vector<QueuedMessage> m_burst;     // one target's run of m_posts, likewise
    std::array<std::uint16_t, 256> m_ids{}; // random IDs drawn ahead, one system call each
    std::size_t m_idsUsed = m_ids.size();
};

void CaresNameService::reserveRequests(int lookupsInFlight)
{
    const int inFlight = lookupsInFlight > 0 ? std::min(lookupsInFlight, kMaxLookupsInFlight)
                                             : kDefaultLookupsInFlight;
    const int wanted = inFlight + aheadOf(inFlight) + kSpareRequests;
    std::lock_guard lock(m_mutex);
    const auto target = static_cast<std::size_t>(std::max(wanted, kCaresMaxRequests));
    if (target <= m_capacity) {
        return;
    }
    // Records of an earlier chunk not made yet go on the free list now: the fresh cursor
    // moves to the new chunk.
    while (m_freshLeft > 0) {
        freeRequest(takeFresh());
    }
    const std::size_t added = target - m_capacity;
    m_chunks.push_back(std::make_unique_for_overwrite<std::byte[]>(added * sizeof(Request)));
    m_fresh = m_chunks.back().get();
    m_freshLeft = added;
    m_capacity = target;
}

Request* CaresNameService::takeFresh()
{
    auto* r = new (m_fresh) Request{};
    r->owner = this;
    m_fresh += sizeof(Request);
    --m_freshLeft;
    return r;
}

void CaresNameService::freeRequest(Request* r)
{
    r->next = m_free;
    m_free = r;
}

std::unique_ptr<ChannelSet> CaresNameService::makeChannelSet(const ResolverConfig& config)
{
    initLibrary();
    for (const std::string& s : config.servers) {
        if (!validServer(s)) {
            return nullptr;
        }
    }
    const ResolverTiming timing = effectiveTiming(config);
    auto set = std::make_unique<ChannelSet>();
    set->hostsPath = config.hostsPath;
    set->timeoutMs = timing.timeoutMs;
    set->attemptsPerServer = timing.tries;
    set->lookupsInFlight = config.lookupsInFlight > 0
                               ? std::min(config.lookupsInFlight, kMaxLookupsInFlight)
                               : kDefaultLookupsInFlight;
    set->queriesPerSecond = std::max(0, config.queriesPerSecond);

    // The server list as c-ares reads it (the configuration's, else resolv.conf's).
    ChannelTag probeTag{this, 0, 0};
    Channel all = makeChannel(config, timing, &probeTag, nullptr);
    if (!all) {
        return nullptr;
    }
    set->description = describeServers(all.get());
    ares_addr_port_node* nodes = nullptr;
    if (ares_get_servers_ports(all.get(), &nodes) != ARES_SUCCESS) {
        return nullptr;
    }
    std::vector<ares_addr_port_node> servers;
    for (ares_addr_port_node* n = nodes; n; n = n->next) {
        servers.push_back(*n);
        servers.back().next = nullptr;
    }
    ares_free_data(nodes);
    all.reset();
    if (servers.empty()) {
        // No server at all: one channel as c-ares makes it, which fails every query.
        servers.push_back(ares_addr_port_node{});
        servers.back().family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &servers.back().addr.addr4);
    }

    const std::size_t serverCount = servers.size();
    const std::size_t byLoad = static_cast<std::size_t>(
        (set->lookupsInFlight + kRequestsPerChannel - 1) / kRequestsPerChannel);
    const std::size_t perServer = std::min(
        kMaxChannelsPerServer, std::max(byLoad, (kMinChannels + serverCount - 1) / serverCount));
    const std::size_t channelCount = perServer * serverCount;
    const int perSocket = static_cast<int>(
        (static_cast<std::size_t>(set->lookupsInFlight) + perServer - 1) / perServer);
    const int receiveBuffer =
        set->lookupsInFlight > kDefaultLookupsInFlight
            ? std::clamp(perSocket * kReceiveBytesPerRequest, kMinReceiveBuffer, kMaxReceiveBuffer)
            : 0;
    set->tags = std::make_unique<ChannelTag[]>(channelCount);
    set->idsInUse.resize(channelCount);
    for (auto& bits : set->idsInUse) {
        bits.fill(0);
    }
    const double ceiling = set->lookupsInFlight;
    const double floor = std::min<double>(kDefaultLookupsInFlight, ceiling);
    for (std::size_t s = 0; s < serverCount; ++s) {
        ServerState state;
        state.firstChannel = s * perServer;
        state.channelCount = perServer;
        state.minChannels = std::min(perServer, (kMinChannels + serverCount - 1) / serverCount);
        state.ceiling = ceiling;
        state.floor = floor;
        state.window = std::max(floor, std::min(kInitialWindow, ceiling));
        state.firstWindow = state.window;
        state.threshold = ceiling;
        set->servers.push_back(state);
        for (std::size_t c = 0; c < perServer; ++c) {
            const std::size_t index = s * perServer + c;
            set->tags[index] = ChannelTag{this, index, receiveBuffer};
            Channel channel = makeChannel(config, timing, &set->tags[index], &servers[s]);
            if (!channel) {
                return nullptr;
            }
            set->channels.push_back(std::move(channel));
            set->serverOf.push_back(s);
        }
    }
    return set;
}

Channel CaresNameService::makeChannel(const ResolverConfig& config,
                                      const ResolverTiming& timing,
                                      ChannelTag* tag,
                                      const ares_addr_port_node* server)
{
    ares_options options{};
    // Answers reach onAnswer as they are: with c-ares's own checks a REFUSED answer would end
    // as "could not contact servers", indistinguishable from a refused connection.
    // STAYOPEN: without it c-ares closes a channel's socket whenever its last query ends and
    // opens a new one for the next (socket, connect, epoll registration: seven system calls),
    // which a caller that issues from another thread hits on most requests.
    options.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_STAYOPEN;
    options.timeout = timing.timeoutMs;
    // One try per query: the tries are ours (onAnswer), each on the best server then.
    options.tries = 1;
    options.sock_state_cb = &CaresNameService::onSocketState;
    options.sock_state_cb_data = tag;
    std::string resolvConf = config.resolvConfPath;
    options.resolvconf_path = resolvConf.data();
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB
                     | ARES_OPT_RESOLVCONF;
    ares_channel raw = nullptr;
    if (ares_init_options(&raw, &options, mask) != ARES_SUCCESS) {
        return {};
    }
    Channel channel(raw);
    ares_set_socket_functions(raw, &kSocketFunctions, tag);
    if (server) {
        if (ares_set_servers_ports(raw, const_cast<ares_addr_port_node*>(server)) != ARES_SUCCESS) {
            return {};
        }
    } else if (!config.servers.empty()) {
        std::string csv;
        for (const std::string& s : config.servers) {
            csv += (csv.empty() ? "" : ",") + s;
        }
        if (ares_set_servers_ports_csv(raw, csv.c_str()) != ARES_SUCCESS) {
            return {};
        }
    }
    return channel;
}

int CaresNameService::startup(SocketsInfo& info)
{
    std::lock_guard configLock(m_configMutex);
    if (!m_running) {
        std::unique_ptr<ChannelSet> set = makeChannelSet(m_config);
        if (!set) {
            return kStartupFailed;
        }
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_epollFd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeTag;
        if (m_wakeFd < 0 || m_epollFd < 0
            || epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &event) != 0) {
            if (m_wakeFd >= 0) {
                close(m_wakeFd);
            }
            if (m_epollFd >= 0) {
                close(m_epollFd);
            }
            m_wakeFd = m_epollFd = -1;
            return kStartupFailed;
        }
        m_serversText = set->description;
        m_set = std::move(set);
        {
            std::lock_guard lock(m_mutex);
            m_running = true;
            m_stopping = false;
        }
        m_thread = std::thread([this] { run(); });
        // Named for top -H, ps -L and debuggers (at most 15 bytes).
        pthread_setname_np(m_thread.native_handle(), "tandril-dns");
    }
    info.description = std::string("c-ares ") + ares_version(nullptr);
    info.systemStatus = "Running; servers " + m_serversText;
    info.highVersion = kInterfaceVersion;
    return 0;
}

void CaresNameService::cleanup()
{
    std::lock_guard configLock(m_configMutex);
    {
        std::lock_guard lock(m_mutex);
        if (!m_running) {
            return;
        }
        m_stopping = true;
        m_sleeping.store(false);
    }
    writeWake();
    m_thread.join();
    close(m_wakeFd);
    close(m_epollFd);
    m_wakeFd = m_epollFd = -1;
    m_set.reset();
    std::lock_guard lock(m_mutex);
    m_running = false;
}

bool CaresNameService::configure(const ResolverConfig& config)
{
    std::lock_guard configLock(m_configMutex);
    std::unique_ptr<ChannelSet> set = makeChannelSet(config);
    if (!set) {
        return false;
    }
    reserveRequests(config.lookupsInFlight);
    const std::string servers = set->description;
    std::unique_lock lock(m_mutex);
    if (m_running) {
        m_pendingConfig = std::move(set);
        m_sleeping.store(false);
        lock.unlock();
        writeWake();
        lock.lock();
        m_swapped.wait(lock, [this] { return !m_pendingConfig; });
    }
    m_config = config;
    m_serversText = servers;
    return true;
}

std::uintptr_t CaresNameService::submit(MessageTarget* target,
                                        unsigned message,
                                        unsigned char* buffer,
                                        int length,
                                        bool forward,
                                        std::uint32_t address,
                                        const char* name,
                                        const Ipv6Address* address6,
                                        std::size_t confirmCapacity)
{
    const bool first = std::exchange(tNextFirst, false);
    if (!target || !buffer || length < static_cast<int>(sizeof(HostEntryHeader))
        || (forward && !name)
        || (confirmCapacity > 0 && confirmedEntryLength(static_cast<std::size_t>(length)) == 0)) {
        return 0;
    }
    std::uintptr_t handle = 0;
    bool wakeThread = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_running || m_stopping || (!m_free && m_freshLeft == 0)) {
            return 0;
        }
        Request* r = m_free;
        if (r) {
            m_free = r->next;
        } else {
            r = takeFresh();
        }
        r->next = nullptr;
        r->target = target;
        r->message = message;
        r->buffer = buffer;
        r->bufferLength = static_cast<std::size_t>(length);
        r->confirm = confirmCapacity > 0;
        r->confirming = false;
        r->confirmCapacity = confirmCapacity;
        r->length = r->confirm ? confirmedEntryLength(r->bufferLength) : r->bufferLength;
        if (r->confirm) {
            writeConfirmingResult(buffer, r->bufferLength, ConfirmingResult{});
        }
        r->forward = forward;
        r->address = address;
        r->v6 = address6 != nullptr;
        if (address6) {
            r->address6 = *address6;
        }
        r->nameTooLong = false;
        r->askedServer = false;
        r->first = first;
        r->name[0] = '\0';
        if (forward) {
            const std::size_t n = strnlen(name, kNameCapacity);
            r->nameTooLong = n >= kNameCapacity;
            if (!r->nameTooLong) {
                std::memcpy(r->name, name, n + 1);
            }
        }
        handle = m_nextHandle.fetch_add(1);
        if (handle == 0) {
            handle = m_nextHandle.fetch_add(1);
        }
        r->handle = handle;
        if (m_queueTail) {
            m_queueTail->next = r;
        } else {
            m_queueHead = r;
        }
        m_queueTail = r;
        m_notAsked.fetch_add(1, std::memory_order_relaxed);
        wakeThread = needWakeLocked();
    }
    if (wakeThread && tBatchDepth == 0) {
        writeWake();
    } else if ((wakeThread || tWakeDeferred > 0) && ++tWakeDeferred >= kWakeDeferredAtMost) {
        tWakeDeferred = 0;
        writeWake();
    }
    return handle;
}

void CaresNameService::withdrawWaiting()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running) {
            return;
        }
        m_withdraw = true;
    }
    writeWake();
}

void CaresNameService::setLookupsInFlight(int lookupsInFlight)
{
    auto effective = [](int n) {
        return n > 0 ? std::min(n, kMaxLookupsInFlight) : kDefaultLookupsInFlight;
    };
    ResolverConfig config;
    {
        std::lock_guard configLock(m_configMutex);
        if (effective(m_config.lookupsInFlight) == effective(lookupsInFlight)) {
            return;
        }
        config = m_config;
    }
    config.lookupsInFlight = effective(lookupsInFlight);
    configure(config);
}

thread_local int CaresNameService::tBatchDepth = 0;
thread_local int CaresNameService::tWakeDeferred = 0;
thread_local bool CaresNameService::tNextFirst = false;

void CaresNameService::endBatch()
{
    if (tBatchDepth > 0 && --tBatchDepth == 0 && tWakeDeferred > 0) {
        tWakeDeferred = 0;
        writeWake();
    }
}

bool CaresNameService::needWakeLocked()
{
    // Requests made while the thread is awake, from a completion on the event thread itself
    // or from another thread, are taken before it sleeps again: one write per sleep at most.
    return m_sleeping.exchange(false);
}

void CaresNameService::writeWake()
{
    const std::uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
}

std::uintptr_t CaresNameService::asyncGetHostByAddr(MessageTarget* target,
                                                    unsigned message,
                                                    std::uint32_t networkOrderAddress,
                                                    unsigned char* buffer,
                                                    int length)
{
    return submit(target, message, buffer, length, false, networkOrderAddress, nullptr);
}

std::uintptr_t CaresNameService::asyncGetHostByAddrConfirmed(MessageTarget* target,
                                                             unsigned message,
                                                             std::uint32_t networkOrderAddress,
                                                             unsigned char* buffer,
                                                             int length,
                                                             std::size_t nameCapacity)
{
    if (nameCapacity == 0) {
        return 0;
    }
    return submit(target, message, buffer, length, false, networkOrderAddress, nullptr, nullptr,
                  nameCapacity);
}

std::uintptr_t CaresNameService::asyncGetHostByName(
    MessageTarget* target, unsigned message, const char* name, unsigned char* buffer, int length)
{
    return submit(target, message, buffer, length, true, 0, name);
}

std::uintptr_t CaresNameService::asyncGetHostByAddr6(MessageTarget* target,
                                                     unsigned message,
                                                     const Ipv6Address& address,
                                                     unsigned char* buffer,
                                                     int length)
{
    return submit(target, message, buffer, length, false, 0, nullptr, &address);
}

// A name's AAAA request carries the unspecified address only to mark it as IPv6.
std::uintptr_t CaresNameService::asyncGetHostByName6(
    MessageTarget* target, unsigned message, const char* name, unsigned char* buffer, int length)
{
    const Ipv6Address none{};
    return submit(target, message, buffer, length, true, 0, name, &none);
}

bool CaresNameService::getHostByAddr(std::uint32_t networkOrderAddress,
                                     char* name,
                                     std::size_t capacity)
{
    unsigned char buffer[kReplyBufferSize];
    Waiter waiter;
    if (capacity == 0
        || !asyncGetHostByAddr(&waiter, 0, networkOrderAddress, buffer, kReplyBufferLength)
        || waiter.wait() != 0) {
        return false;
    }
    const char* found = hostEntryName(buffer, sizeof buffer);
    if (!found) {
        return false;
    }
    copyEscapedName(found, std::strlen(found), name, capacity);
    return true;
}

bool CaresNameService::getHostByName(const char* name, std::uint32_t* networkOrderAddress)
{
    unsigned char buffer[kReplyBufferSize];
    Waiter waiter;
    if (!asyncGetHostByName(&waiter, 0, name, buffer, kReplyBufferLength) || waiter.wait() != 0) {
        return false;
    }
    return hostEntryFirstAddress(buffer, sizeof buffer, networkOrderAddress);
}

void CaresNameService::onSocketState(void* data, ares_socket_t fd, int readable, int writable)
{
    const auto* tag = static_cast<const ChannelTag*>(data);
    CaresNameService* self = tag->owner;
    if (self->m_epollFd < 0) {
        return;
    }
    if (!readable && !writable) {
        epoll_ctl(self->m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event event{};
    event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    event.data.u64 = static_cast<std::uint64_t>(tag->index) << 32 | static_cast<std::uint32_t>(fd);
    if (epoll_ctl(self->m_epollFd, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
        epoll_ctl(self->m_epollFd, EPOLL_CTL_ADD, fd, &event);
    }
}

void CaresNameService::run()
{
    adoptChannels(std::move(m_set));
    epoll_event events[kMaxEvents];
    for (;;) {
        Request* batch = nullptr;
        bool stopping = false;
        bool withdraw = false;
        {
            std::lock_guard lock(m_mutex);
            stopping = m_stopping;
            withdraw = std::exchange(m_withdraw, false);
            if (m_pendingConfig && m_inFlight == 0 && !m_waitHead) {
                // Nothing is in flight on the old channels: destroying them ends nothing.
                adoptChannels(std::move(m_pendingConfig));
                m_swapped.notify_all();
            }
            if (!m_pendingConfig || stopping) {
                batch = m_queueHead;
                m_queueHead = m_queueTail = nullptr;
            }
        }
        while (batch) {
            Request* r = batch;
            batch = batch->next;
            r->next = nullptr;
            if (stopping) {
                complete(r, kErrTryAgain, ReplyOutcome::NotAsked, nullptr, nullptr, 0);
            } else if (withdraw) {
                complete(r, kErrWithdrawn, ReplyOutcome::NotAsked, nullptr, nullptr, 0);
            } else {
                startRequest(r);
            }
        }
        if (withdraw) {
            // Also a try waiting to be asked again: its item is left out with the others.
            while (Request* r = popWaiting()) {
                complete(r, kErrWithdrawn, ReplyOutcome::NotAsked, nullptr, nullptr, 0);
            }
        }
        if (stopping) {
            while (Request* r = popWaiting()) {
                complete(r, kErrTryAgain, ReplyOutcome::NotAsked, nullptr, nullptr, 0);
            }
            postCompletions();
            break;
        }
        // The room the answers made goes to the new requests that go first (confirming
        // lookups, taken just above), then to those waiting in order.
        dispatchWaiting();
        // Sent first: a failed send moves queries to other tries, whose timeouts count below,
        // and the servers have the next questions before the completions wake their receiver.
        const bool sendsLeft = flushSends();
        const Clock::time_point now = Clock::now();
        const bool holding = holdCompletions(now);
        if (!holding) {
            postCompletions();
        }
        int waitMs = sendsLeft ? 0 : nextTimerMs(now);
        if (holding) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                m_heldSince + kHoldCompletionsAtMost - now);
            waitMs = std::min(waitMs, static_cast<int>(std::max<long long>(1, left.count())));
        }
        {
            // Completions above may have queued new requests from this very thread, and
            // other threads may have queued some without a wake-up while it was awake.
            std::lock_guard lock(m_mutex);
            if ((m_queueHead && !m_pendingConfig) || m_stopping
                || (m_pendingConfig && m_inFlight == 0 && !m_waitHead)) {
                waitMs = 0;
            }
            // While requests wait for room, a new one would only join them: the answer or
            // timeout that makes room wakes the thread, and it takes the queue then.
            m_sleeping.store(waitMs > 0 && !m_waitHead);
        }
        const int n = epoll_wait(m_epollFd, events, kMaxEvents, waitMs);
        m_sleeping.store(false);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t count;
                (void)!read(m_wakeFd, &count, sizeof count);
                continue;
            }
            const bool in = (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
            const bool out = (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
            const auto fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
            const std::size_t index = events[i].data.u64 >> 32;
            if (index < m_set->channels.size()) {
                ares_process_fd(m_set->channels[index].get(), in ? fd : ARES_SOCKET_BAD,
                                out ? fd : ARES_SOCKET_BAD);
            }
        }
        // A query past its time must time out even while other sockets are busy.
        if (m_flightHead
            && Clock::now() - m_flightHead->sentAt >= std::chrono::milliseconds(m_set->timeoutMs)) {
            processTimeouts();
        }
    }
    // Every request still outstanding ends now, with one completion each: the channels go
    // first, while their set is still there for the answers' bookkeeping.
    for (Channel& channel : m_set->channels) {
        channel.reset();
    }
    m_set.reset();
    postCompletions();
    std::lock_guard lock(m_mutex);
    if (m_pendingConfig) {
        m_pendingConfig.reset();
        m_swapped.notify_all();
    }
}

void CaresNameService::processTimeouts()
{
    for (const Channel& channel : m_set->channels) {
        ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

int CaresNameService::nextTimerMs(Clock::time_point now) const
{
    using std::chrono::milliseconds;
    Clock::duration wait = milliseconds(kIdleWaitMs);
    if (m_flightHead) {
        const Clock::time_point due = m_flightHead->sentAt + milliseconds(m_set->timeoutMs);
        // c-ares times a query from a moment after ours: a query just due is given another
        // millisecond rather than a busy loop.
        wait = std::min(wait, due > now ? due - now : Clock::duration(milliseconds(1)));
        if (due <= now) {
            timeval limit{kIdleWaitMs / 1000, 0};
            timeval next{};
            if (timeval* t =
                    ares_timeout(m_set->channels[m_flightHead->channel].get(), &limit, &next)) {
                wait = std::max<Clock::duration>(milliseconds(1),
                                                 std::chrono::seconds(t->tv_sec)
                                                     + std::chrono::microseconds(t->tv_usec));
            }
        }
    }
    if (m_waitHead) {
        if (m_set->queriesPerSecond > 0 && m_tokens < 1) {
            wait = std::min<Clock::duration>(
                wait, std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>((1 - m_tokens) / m_set->queriesPerSecond)));
        }
        for (const ServerState& s : m_set->servers) {
            if (s.downUntil > now) {
                wait = std::min(wait, s.downUntil - now);
            }
            if (s.blind()) {
                wait = std::min<Clock::duration>(wait, kBlindOpening);
            }
        }
    }
    const auto ms = std::chrono::ceil<milliseconds>(wait).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, kIdleWaitMs));
}

const ares_socket_functions CaresNameService::kSocketFunctions = {
    &CaresNameService::ioSocket, &CaresNameService::ioClose, &CaresNameService::ioConnect,
    &CaresNameService::ioReceive, &CaresNameService::ioSend};

ares_socket_t CaresNameService::ioSocket(int domain, int type, int protocol, void* data)
{
    // With its own socket functions c-ares leaves the socket's set-up to them.
    const int fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return ARES_SOCKET_BAD;
    }
    const auto* tag = static_cast<const ChannelTag*>(data);
    if (type == SOCK_STREAM) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else if (tag->receiveBuffer > 0) {
        // Room for every answer this socket may have in flight, so that a burst is never
        // dropped before it is read. Beyond net.core.rmem_max only with CAP_NET_ADMIN.
        const int bytes = tag->receiveBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
    }
    tag->owner->m_io.opened(fd, type == SOCK_DGRAM, tag->index);
    return fd;
}

int CaresNameService::ioClose(ares_socket_t fd, void* data)
{
    static_cast<const ChannelTag*>(data)->owner->m_io.closed(fd);
    return close(fd);
}

int CaresNameService::ioConnect(ares_socket_t fd,
                                const sockaddr* address,
                                ares_socklen_t length,
                                void*)
{
    return connect(fd, address, length);
}

ares_ssize_t CaresNameService::ioReceive(ares_socket_t fd,
                                         void* buffer,
                                         std::size_t length,
                                         int,
                                         sockaddr* from,
                                         ares_socklen_t* fromLength,
                                         void* data)
{
    const auto* tag = static_cast<const ChannelTag*>(data);
    CaresNameService* self = tag->owner;
    const ares_ssize_t n = self->m_io.receive(fd, buffer, length, from, fromLength);
    constexpr unsigned char kTruncatedBit = 0x02; // TC, in the header's third byte
    if (n >= static_cast<ares_ssize_t>(NS_HFIXEDSZ)
        && (static_cast<const unsigned char*>(buffer)[2] & kTruncatedBit)
        && self->m_io.isDatagram(fd) && self->m_set && tag->index < self->m_set->channels.size()
        && &self->m_set->tags[tag->index] == tag) {
        // c-ares asks again over TCP; the window learns that too much was asked at once.
        self->noteTruncation(tag->index, static_cast<const unsigned char*>(buffer));
    }
    return n;
}

ares_ssize_t CaresNameService::ioSend(ares_socket_t fd, const iovec* parts, int count, void* data)
{
    return static_cast<const ChannelTag*>(data)->owner->m_io.send(fd, parts, count);
}

bool CaresNameService::flushSends()
{
    // A failure moves the socket's queries to another try, which queues them again.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SocketIo::Failed failed[SocketIo::kMaxFailed];
        const std::size_t count = m_io.flush(failed, SocketIo::kMaxFailed);
        if (count == 0) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (failed[i].channel < m_set->channels.size()) {
                // The receive reports the error: c-ares moves the socket's queries on.
                ares_process_fd(m_set->channels[failed[i].channel].get(), failed[i].fd,
                                ARES_SOCKET_BAD);
            }
        }
        dispatchWaiting();
        postCompletions();
    }
    return m_io.pending();
}

void CaresNameService::adoptChannels(std::unique_ptr<ChannelSet> set)
{
    if (m_set) {
        // Nothing is in flight on them; their sockets close while their set is still there.
        for (Channel& channel : m_set->channels) {
            channel.reset();
        }
    }
    m_set = std::move(set);
    m_nextServer = 0;
    m_tokens =
        m_set->queriesPerSecond > 0 ? std::max(1.0, m_set->queriesPerSecond * kBurstSeconds) : 0;
    m_tokensAt = Clock::now();
    m_hosts.load(m_set->hostsPath);
    m_domains.clear();
    m_ndots = 1;
    ares_options options{};
    int mask = 0;
    if (ares_save_options(m_set->channels[0].get(), &options, &mask) == ARES_SUCCESS) {
        for (int i = 0; i < options.ndomains; ++i) {
            m_domains.emplace_back(options.domains[i]);
        }
        m_ndots = options.ndots;
        ares_destroy_options(&options);
    }
}

void CaresNameService::query(Request* r, const char* name, int type)
{
    r->askName = name;
    r->askType = type;
    r->attemptsLeft =
        std::max(1, m_set->attemptsPerServer) * static_cast<int>(m_set->servers.size());
    r->retrying = false;
    if (waitsBehind(r) || !trySend(r, Clock::now())) {
        appendWaiting(r);
    }
}

void CaresNameService::appendWaiting(Request* r)
{
    Request* after = r->first ? m_waitFirstTail : m_waitTail;
    if (after) {
        r->waitNext = after->waitNext;
        after->waitNext = r;
    } else {
        r->waitNext = m_waitHead;
        m_waitHead = r;
    }
    if (!r->waitNext) {
        m_waitTail = r;
    }
    if (r->first) {
        m_waitFirstTail = r;
    }
}

Request* CaresNameService::popWaiting()
{
    Request* r = m_waitHead;
    if (r) {
        m_waitHead = r->waitNext;
        r->waitNext = nullptr;
        if (!m_waitHead) {
            m_waitTail = nullptr;
        }
        if (m_waitFirstTail == r) {
            m_waitFirstTail = nullptr;
        }
    }
    return r;
}

void CaresNameService::dispatchWaiting()
{
    if (!m_waitHead) {
        return;
    }
    const Clock::time_point now = Clock::now();
    openBlindWindows(now);
    // Taken off first: sending may complete r, or (a search) queue its next question.
    while (Request* r = popWaiting()) {
        if (!trySend(r, now)) {
            // Back where it was, at the front.
            r->waitNext = m_waitHead;
            m_waitHead = r;
            if (!m_waitTail) {
                m_waitTail = r;
            }
            if (r->first && !m_waitFirstTail) {
                m_waitFirstTail = r;
            }
            break;
        }
    }
}

bool CaresNameService::anyAnswering(Clock::time_point now) const
{
    return std::any_of(m_set->servers.begin(), m_set->servers.end(),
                       [&](const ServerState& s) { return now >= s.downUntil && !s.probing(); });
}

long CaresNameService::pickServer(const Request* r, Clock::time_point now, bool standIn) const
{
    const std::vector<ServerState>& servers = m_set->servers;
    const std::size_t n = servers.size();
    if (m_inFlight >= m_set->lookupsInFlight) {
        return -1; // the requests taken ahead wait here for a query to end
    }
    bool anyUp = false;
    long fallback = -1;
    // Another server than the one that just failed this request, if one has room.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (m_nextServer + k) % n;
            const ServerState& s = servers[i];
            const bool up = now >= s.downUntil;
            anyUp = anyUp || up;
            if (!up || s.inFlight >= s.limit(standIn)) {
                continue;
            }
            if (pass == 0 && n > 1 && r->retrying && i == r->lastServer) {
                fallback = static_cast<long>(i);
                continue;
            }
            return static_cast<long>(i);
        }
        if (fallback >= 0) {
            return fallback;
        }
    }
    if (anyUp) {
        return -1; // a usable server will have room once an answer or a timeout comes
    }
    // Every server is being passed over: ask the one due back first, as if it were up.
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (servers[i].downUntil < servers[best].downUntil) {
            best = i;
        }
    }
    return servers[best].inFlight < servers[best].ceiling ? static_cast<long>(best) : -1;
}

bool CaresNameService::takeToken(Clock::time_point now)
{
    const int qps = m_set->queriesPerSecond;
    if (qps <= 0) {
        return true;
    }
    const double burst = std::max(1.0, qps * kBurstSeconds);
    const double elapsed = std::chrono::duration<double>(now - m_tokensAt).count();
    m_tokens = std::min(burst, m_tokens + elapsed * qps);
    m_tokensAt = now;
    if (m_tokens < 1) {
        return false;
    }
    m_tokens -= 1;
    return true;
}

bool CaresNameService::trySend(Request* r, Clock::time_point now)
{
    const bool standIn = anyAnswering(now);
    const long server = pickServer(r, now, standIn);
    if (server < 0 || !takeToken(now)) {
        return false;
    }
    ServerState& s = m_set->servers[static_cast<std::size_t>(server)];
    m_nextServer = (static_cast<std::size_t>(server) + 1) % m_set->servers.size();
    // The window's share of the channels: a small window on many sockets would only cost
    // more system calls per answer.
    const std::size_t byWindow =
        (static_cast<std::size_t>(s.limit(standIn)) + kRequestsPerChannel - 1)
        / kRequestsPerChannel;
    const std::size_t active = std::clamp(byWindow, s.minChannels, s.channelCount);
    s.nextChannel = (s.nextChannel + 1) % active;
    r->channel = s.firstChannel + s.nextChannel;
    r->lastServer = static_cast<std::size_t>(server);

    // The question is encoded here, not by c-ares: its own encoder knows "\X" but not
    // "\DDD", so an escaped name from an answer would be asked for as other bytes.
    dns::WireName wire;
    bool absolute = false;
    int separators = 0;
    unsigned char message[dns::kMaxQuerySize];
    const std::size_t length =
        dns::encodeName(r->askName, &wire, &absolute, &separators)
            ? dns::buildQuery(wire, static_cast<std::uint16_t>(r->askType), message, sizeof message)
            : 0;
    if (length == 0) {
        ++m_inFlight;
        ++s.inFlight;
        r->sentAt = now;
        r->querying = false;
        onAnswer(r, ARES_EBADNAME, 0, nullptr, 0);
        return true;
    }
    ++m_inFlight;
    ++s.inFlight;
    r->sentAt = now;
    if (s.firstSent == Clock::time_point{} && s.minRtt == Clock::duration::max()) {
        s.firstSent = now;
    }
    r->queryId = newQueryId(r->channel);
    r->querying = true;
    if (!r->askedServer) {
        m_notAsked.fetch_sub(1, std::memory_order_relaxed);
    }
    r->askedServer = true;
    r->flightNext = nullptr;
    r->flightPrev = m_flightTail;
    if (m_flightTail) {
        m_flightTail->flightNext = r;
    } else {
        m_flightHead = r;
    }
    m_flightTail = r;
    message[0] = static_cast<unsigned char>(r->queryId >> 8);
    message[1] = static_cast<unsigned char>(r->queryId & 0xff);
    ares_send(m_set->channels[r->channel].get(), message, static_cast<int>(length),
              &CaresNameService::onAnswer, r);
    return true;
}

void CaresNameService::unlinkFlight(Request* r)
{
    if (r->flightPrev) {
        r->flightPrev->flightNext = r->flightNext;
    } else if (m_flightHead == r) {
        m_flightHead = r->flightNext;
    }
    if (r->flightNext) {
        r->flightNext->flightPrev = r->flightPrev;
    } else if (m_flightTail == r) {
        m_flightTail = r->flightPrev;
    }
    r->flightPrev = r->flightNext = nullptr;
}

void CaresNameService::noteAnswer(ServerState& s, const Request* r, Clock::time_point now)
{
    s.silent = 0;
    s.spells = 0;
    s.downUntil = {};
    const Clock::duration rtt = now - r->sentAt;
    s.minRtt = std::min(s.minRtt, rtt);
    s.srtt = s.srtt == Clock::duration{} ? rtt : (s.srtt * 7 + rtt) / 8;
    const Clock::duration queueing = rtt - s.minRtt;
    const Clock::duration late =
        std::clamp<Clock::duration>(s.minRtt, kMinLateQueueing, kMaxLateQueueing);
    const Clock::duration grow =
        std::clamp<Clock::duration>(s.minRtt / 8, kMinGrowQueueing, kMaxGrowQueueing);
    if (queueing > s.minRtt + late) {
        if (now - s.lastCut >= std::max<Clock::duration>(s.srtt, kMinCutInterval)) {
            s.window = std::max(s.floor, s.window * 7 / 8);
            s.threshold = s.window;
            s.lastCut = now;
        }
        return;
    }
    if (queueing > s.minRtt + grow || s.window >= s.ceiling) {
        return;
    }
    s.window = std::min(s.ceiling, s.window < s.threshold ? s.window + 1 : s.window + 1 / s.window);
}

void CaresNameService::openBlindWindows(Clock::time_point now)
{
    for (ServerState& s : m_set->servers) {
        if (s.blind()) {
            const auto steps = (now - s.firstSent) / kBlindOpening;
            s.window =
                std::min({s.ceiling, kBlindWindowAtMost,
                          std::max(s.window, s.firstWindow * (1.0 + static_cast<double>(steps)))});
        }
    }
}

void CaresNameService::noteSilence(ServerState& s, Clock::time_point now)
{
    ++s.silent;
    cutWindow(s, now);
    if (s.silent >= kDownAfter && m_set->servers.size() > 1 && s.downUntil <= now) {
        s.spells = std::min(s.spells + 1, 8);
        s.downUntil = now + std::chrono::milliseconds(m_set->timeoutMs) * s.spells;
    }
}

void CaresNameService::cutWindow(ServerState& s, Clock::time_point now)
{
    const Clock::duration interval =
        std::max<Clock::duration>(s.srtt * 2, std::chrono::milliseconds(m_set->timeoutMs) / 4);
    if (now - s.lastCut >= interval) {
        s.window = std::max(s.floor, s.window / 2);
        s.threshold = s.window;
        s.lastCut = now;
    }
}

void CaresNameService::noteTruncation(std::size_t channel, const unsigned char* header)
{
    if (!m_set || channel >= m_set->channels.size()) {
        return;
    }
    // Only for a query of ours in flight: a stray or forged datagram changes nothing.
    const std::uint16_t id = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
    if (!(m_set->idsInUse[channel][id >> 6] & std::uint64_t{1} << (id & 63))) {
        return;
    }
    cutWindow(m_set->servers[m_set->serverOf[channel]], Clock::now());
}

void CaresNameService::noteRefusal(ServerState& s, Clock::time_point now)
{
    // Nothing listens there: passed over at once while another server is usable.
    s.silent = kDownAfter;
    if (m_set->servers.size() > 1 && s.downUntil <= now) {
        s.spells = std::min(s.spells + 1, 8);
        s.downUntil = now + std::chrono::milliseconds(m_set->timeoutMs) * s.spells;
    }
}

std::uint16_t CaresNameService::newQueryId(std::size_t channel)
{
    std::array<std::uint64_t, 1024>& inUse = m_set->idsInUse[channel];
    for (;;) {
        if (m_idsUsed == m_ids.size()) {
            const ssize_t n = getrandom(m_ids.data(), sizeof m_ids, 0);
            if (n != static_cast<ssize_t>(sizeof m_ids)) {
                std::random_device device; // getrandom refused: the same source, another way
                for (std::uint16_t& id : m_ids) {
                    id = static_cast<std::uint16_t>(device());
                }
            }
            m_idsUsed = 0;
        }
        const std::uint16_t id = m_ids[m_idsUsed++];
        const std::uint64_t bit = std::uint64_t{1} << (id & 63);
        if (!(inUse[id >> 6] & bit)) {
            inUse[id >> 6] |= bit;
            return id;
        }
    }
}

void CaresNameService::releaseQueryId(const Request* r)
{
    m_set->idsInUse[r->channel][r->queryId >> 6] &= ~(std::uint64_t{1} << (r->queryId & 63));
}

void CaresNameService::startSearch(Request* r)
{
    const std::size_t length = std::strlen(r->name);
    // Separators as the name's labels have them: an escaped dot is data.
    dns::WireName wire;
    bool trailingDot = false;
    int dots = 0;
    if (!dns::encodeName(r->name, &wire, &trailingDot, &dots)) {
        complete(r, kErrNoRecovery, ReplyOutcome::NotAsked, nullptr, nullptr, 0);
        return;
    }
    r->savedError = 0;
    r->savedOutcome = ReplyOutcome::NotAsked;
    r->triedAsIs = r->gotNoData = r->gotServFail = false;
    r->domainIndex = 0;
    if (dots >= m_ndots || trailingDot) {
        r->phase = SearchPhase::AsIsFirst;
        std::memcpy(r->query, r->name, length + 1);
        query(r, r->query, r->v6 ? ns_t_aaaa : ns_t_a);
        return;
    }
    r->phase = SearchPhase::Domains;
    int error = 0;
    ReplyOutcome outcome = ReplyOutcome::NotAsked;
    if (continueSearch(r, -1, &error, &outcome)) {
        return;
    }
    complete(r, error, outcome, nullptr, nullptr, 0);
}

bool CaresNameService::continueSearch(Request* r, int status, int* error, ReplyOutcome* outcome)
{
    const std::size_t length = std::strlen(r->name);
    dns::WireName wire;
    bool trailingDot = false;
    int dots = 0;
    dns::encodeName(r->name, &wire, &trailingDot, &dots);
    bool done = false;
    if (status >= 0) {
        if (status == ARES_ECONNREFUSED) {
            *error = kErrTryAgain; // no server can be reached: nothing else would fare better
            return false;
        }
        if (r->phase == SearchPhase::AsIsFirst) {
            r->savedError = *error;
            r->savedOutcome = *outcome;
            r->triedAsIs = true;
            if (trailingDot) {
                return false;
            }
            r->phase = SearchPhase::Domains;
        } else if (r->phase == SearchPhase::Domains) {
            if (*error == kErrNoData) {
                r->gotNoData = true;
            } else if (status == ARES_ESERVFAIL) {
                r->gotServFail = true;
            } else if (*error != kErrHostNotFound) {
                done = true;
            }
        }
    }
    if (r->phase == SearchPhase::Domains) {
        while (!done && r->domainIndex < m_domains.size()) {
            const std::string& domain = m_domains[r->domainIndex++];
            const int n =
                std::snprintf(r->query, sizeof r->query, "%s.%s", r->name, domain.c_str());
            if (n > 0 && static_cast<std::size_t>(n) < sizeof r->query) {
                query(r, r->query, r->v6 ? ns_t_aaaa : ns_t_a);
                return true;
            }
        }
        r->phase = SearchPhase::AsIsLast;
        if (!r->triedAsIs) {
            r->triedAsIs = true;
            std::memcpy(r->query, r->name, length + 1);
            query(r, r->query, r->v6 ? ns_t_aaaa : ns_t_a);
            return true;
        }
    }
    if (r->savedError) {
        *error = r->savedError;
        *outcome = r->savedOutcome;
    } else if (r->gotNoData) {
        *error = kErrNoData;
        *outcome = ReplyOutcome::NoData;
    } else if (r->gotServFail) {
        *error = kErrTryAgain;
        *outcome = ReplyOutcome::ServFail;
    }
    return false;
}

void CaresNameService::startRequest(Request* r)
{
    m_hosts.refresh(std::chrono::steady_clock::now());
    if (r->forward) {
        if (r->nameTooLong) {
            complete(r, kErrNoRecovery, ReplyOutcome::NotAsked, nullptr, nullptr, 0);
            return;
        }
        in_addr numeric{};
        const char* official = nullptr;
        std::uint32_t address = 0;
        if (r->v6) {
            // The hosts file is read for its IPv4 lines only: AAAA names go to the servers.
            Ipv6Address literal;
            char escaped[dns::kEscapedNameCapacity];
            if (parseIpv6(r->name, literal)
                && escapeHostName(reinterpret_cast<const unsigned char*>(r->name),
                                  strnlen(r->name, kNameCapacity), escaped, sizeof escaped)) {
                complete6(r, 0, ReplyOutcome::NoError, escaped, &literal, 1);
            } else {
                startSearch(r);
            }
        } else if (inet_pton(AF_INET, r->name, &numeric) == 1) {
            completeWithText(r, r->name, numeric.s_addr);
        } else if (m_hosts.find(r->name, &official, &address)) {
            completeWithText(r, official, address);
        } else {
            startSearch(r);
        }
        return;
    }
    if (r->v6) {
        formatIpv6ReverseName(r->address6, r->name, sizeof r->name);
        query(r, r->name, ns_t_ptr);
        return;
    }
    if (const char* official = m_hosts.nameFor(r->address)) {
        completeWithText(r, official, r->address);
        return;
    }
    // The address's bytes backwards, then the suffix.
    const std::uint32_t reversed = __builtin_bswap32(r->address);
    formatAddress(reversed, r->name, sizeof r->name);
    constexpr std::string_view kSuffix = ".in-addr.arpa";
    static_assert(sizeof r->name > 16 + kSuffix.size());
    const std::size_t n = std::strlen(r->name);
    std::memcpy(r->name + n, kSuffix.data(), kSuffix.size());
    r->name[n + kSuffix.size()] = '\0';
    query(r, r->name, ns_t_ptr);
}

void CaresNameService::onAnswer(void* arg, int status, int, unsigned char* abuf, int alen)
{
    auto* r = static_cast<Request*>(arg);
    CaresNameService* self = r->owner;
    --self->m_inFlight;
    const Clock::time_point now = Clock::now();
    if (r->querying) {
        self->releaseQueryId(r);
        self->unlinkFlight(r);
    }
    r->querying = false;
    ServerState& server = self->m_set->servers[self->m_set->serverOf[r->channel]];
    --server.inFlight;
    if (status == ARES_ETIMEOUT) {
        self->noteSilence(server, now);
    } else if (status == ARES_ECONNREFUSED) {
        self->noteRefusal(server, now);
    } else if (status != ARES_EDESTRUCTION && status != ARES_ECANCELLED
               && status != ARES_EBADNAME) {
        self->noteAnswer(server, r, now);
    }
    if ((status == ARES_ETIMEOUT || status == ARES_ECONNREFUSED) && --r->attemptsLeft > 0) {
        // The next try, on another server when one has room: a silent or refusing server
        // costs this request one timeout at most while another answers.
        r->retrying = true;
        if (self->waitsBehind(r) || !self->trySend(r, now)) {
            self->appendWaiting(r);
        }
        return;
    }
    char name[dns::kEscapedNameCapacity];
    std::uint32_t addresses[dns::kMaxAddresses];
    std::size_t count = 0;
    // ares_send hands over every answer as a success; its response code decides, as it
    // does for ares_query, so the search walks on as before.
    if (status == ARES_SUCCESS && abuf && alen >= static_cast<int>(NS_HFIXEDSZ)) {
        const int answers = abuf[6] << 8 | abuf[7];
        switch (abuf[3] & 0x0f) {
        case ns_r_noerror:
            status = answers > 0 ? ARES_SUCCESS : ARES_ENODATA;
            break;
        case ns_r_formerr:
            status = ARES_EFORMERR;
            break;
        case ns_r_servfail:
            status = ARES_ESERVFAIL;
            break;
        case ns_r_nxdomain:
            status = ARES_ENOTFOUND;
            break;
        case ns_r_notimpl:
            status = ARES_ENOTIMP;
            break;
        case ns_r_refused:
            status = ARES_EREFUSED;
            break;
        default:
            break;
        }
    }
    int error = errorForStatus(status);
    ReplyOutcome outcome = outcomeForStatus(status);
    if (r->v6) {
        self->answer6(r, status, error, outcome, abuf, alen);
        return;
    }
    if (status == ARES_SUCCESS && abuf && alen > 0) {
        const auto length = static_cast<std::size_t>(alen);
        if (r->forward) {
            error = dns::parseAAnswer(abuf, length, name, sizeof name, addresses,
                                      dns::kMaxAddresses, &count);
            outcome = outcomeForParsedAnswer(error);
        } else {
            error = dns::parsePtrAnswer(abuf, length, name, sizeof name);
            outcome = outcomeForParsedAnswer(error);
            addresses[0] = r->address;
            count = 1;
            if (error == 0 && name[0] == '\0') {
                // A PTR to the root names nothing: the entry has no official name.
                self->complete(r, 0, ReplyOutcome::NoError, nullptr, addresses, count);
                return;
            }
        }
    } else if (status == ARES_SUCCESS) {
        error = kErrNoRecovery;
        outcome = ReplyOutcome::ServFail;
    }
    if (error != 0 && r->forward && status != ARES_EDESTRUCTION && status != ARES_ECANCELLED
        && self->continueSearch(r, status, &error, &outcome)) {
        return;
    }
    self->complete(r, error, outcome, error ? nullptr : name, addresses, error ? 0 : count);
}

void CaresNameService::answer6(
    Request* r, int status, int error, ReplyOutcome outcome, const unsigned char* abuf, int alen)
{
    char name[dns::kEscapedNameCapacity];
    Ipv6Address addresses[dns::kMaxAddresses];
    std::size_t count = 0;
    if (status == ARES_SUCCESS && abuf && alen > 0) {
        const auto length = static_cast<std::size_t>(alen);
        if (r->forward) {
            error = dns::parseAaaaAnswer(abuf, length, name, sizeof name, addresses,
                                         dns::kMaxAddresses, &count);
        } else {
            error = dns::parsePtrAnswer(abuf, length, name, sizeof name);
            addresses[0] = r->address6;
            count = 1;
            if (error == 0 && name[0] == '\0') {
                // A PTR to the root names nothing: the entry has no official name.
                complete6(r, 0, outcome, nullptr, addresses, count);
                return;
            }
        }
    } else if (status == ARES_SUCCESS) {
        error = kErrNoRecovery;
        outcome = ReplyOutcome::ServFail;
    }
    if (error != 0 && r->forward && status != ARES_EDESTRUCTION && status != ARES_ECANCELLED
        && continueSearch(r, status, &error, &outcome)) {
        return;
    }
    complete6(r, error, outcome, error ? nullptr : name, addresses, error ? 0 : count);
}

void CaresNameService::completeWithText(Request* r, const char* text, std::uint32_t address)
{
    char name[dns::kEscapedNameCapacity];
    const std::size_t length = strnlen(text, kNameCapacity);
    if (!escapeHostName(reinterpret_cast<const unsigned char*>(text), length, name, sizeof name)) {
        complete(r, kErrNoRecovery, ReplyOutcome::NotAsked, nullptr, nullptr, 0);
        return;
    }
    complete(r, 0, ReplyOutcome::NoError, name, &address, 1);
}

void CaresNameService::complete(Request* r,
                                int error,
                                ReplyOutcome outcome,
                                const char* name,
                                const std::uint32_t* addresses,
                                std::size_t count)
{
    if (r->confirming) {
        finishConfirming(r, error, addresses, count);
        return;
    }
    if (error == 0 && !buildHostEntry(r->buffer, r->length, name, addresses, count)) {
        error = kErrNoRecovery;
    }
    if (error == 0 && r->confirm && name && name[0] != '\0') {
        const std::size_t capacity = std::min(r->confirmCapacity, sizeof r->name);
        if (strnlen(name, capacity) < capacity) {
            startConfirming(r, name, outcome);
            return;
        }
    }
    listCompleted(r, error, outcome);
}

void CaresNameService::startConfirming(Request* r, const char* name, ReplyOutcome outcome)
{
    // The address's request ends here as a request of its own would, counted as one.
    countEnded(r, 0);
    r->ownOutcome = outcome;
    r->confirming = true;
    r->forward = true;
    r->nameTooLong = false;
    r->first = true; // it finishes an item, as a confirming request from the engine does
    r->askedServer = false;
    m_notAsked.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(r->name, name, std::strlen(name) + 1);
    startRequest(r);
}

void CaresNameService::finishConfirming(Request* r,
                                        int error,
                                        const std::uint32_t* addresses,
                                        std::size_t count)
{
    if (error == kErrWithdrawn) {
        // A cancel took it back before any server was asked: the item is left out, as one
        // whose confirmation the engine had not yet started would be.
        listCompleted(r, kErrWithdrawn, ReplyOutcome::NotAsked);
        return;
    }
    ConfirmingResult result;
    result.asked = 1;
    result.error = error;
    if (error == 0 && count > 0 && addresses) {
        result.addressCount = 1;
        result.firstAddress = addresses[0];
    }
    writeConfirmingResult(r->buffer, r->bufferLength, result);
    countEnded(r, error);
    // The completion is the address's: its error (none) and its outcome.
    r->error = 0;
    r->outcome = r->ownOutcome;
    r->next = m_completedHead;
    m_completedHead = r;
    ++m_completedCount;
}

void CaresNameService::complete6(Request* r,
                                 int error,
                                 ReplyOutcome outcome,
                                 const char* name,
                                 const Ipv6Address* addresses,
                                 std::size_t count)
{
    if (error == 0 && !buildHostEntry6(r->buffer, r->length, name, addresses, count)) {
        error = kErrNoRecovery;
    }
    listCompleted(r, error, outcome);
}

void CaresNameService::listCompleted(Request* r, int error, ReplyOutcome outcome)
{
    if (error != 0) {
        buildHostEntry(r->buffer, r->length, nullptr, nullptr, 0);
    }
    r->error = error;
    r->outcome = outcome;
    countEnded(r, error);
    // Each record completes once and goes back to the pool only in postCompletions().
    r->next = m_completedHead;
    m_completedHead = r;
    ++m_completedCount;
}

void CaresNameService::countEnded(const Request* r, int error)
{
    if (!r->askedServer) {
        m_notAsked.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    m_serverQueries.fetch_add(1, std::memory_order_relaxed);
    if (error == kErrTryAgain) {
        m_serverUnanswered.fetch_add(1, std::memory_order_relaxed);
    }
}

bool CaresNameService::holdCompletions(Clock::time_point now)
{
    if (!m_completedHead) {
        return false;
    }
    if (m_completedCount >= kHeldCompletions
        || m_notAsked.load(std::memory_order_relaxed) < static_cast<int>(m_completedCount)) {
        return false;
    }
    if (!m_holding) {
        m_holding = true;
        m_heldSince = now;
        return true;
    }
    return now - m_heldSince < kHoldCompletionsAtMost;
}

void CaresNameService::postCompletions()
{
    m_holding = false;
    m_completedCount = 0;
    if (!m_completedHead) {
        return;
    }
    m_posts.clear();
    {
        // The records go back first: a target may start its next request from post().
        std::lock_guard lock(m_mutex);
        while (Request* r = m_completedHead) {
            m_completedHead = r->next;
            m_posts.push_back({r->target, r->message, r->handle, r->error, r->outcome});
            r->next = m_free;
            m_free = r;
        }
    }
    // The list was taken newest first: post in the order they completed, each target's run
    // of completions handed over at once.
    for (auto p = m_posts.rbegin(); p != m_posts.rend();) {
        MessageTarget* target = p->target;
        m_burst.clear();
        for (; p != m_posts.rend() && p->target == target; ++p) {
            m_burst.push_back({p->message, p->handle, makeCompletionLParam(p->error, p->outcome)});
        }
        target->postMany(m_burst.data(), m_burst.size());
    }
}

} // namespace

std::unique_ptr<NameService> makeCaresNameService(const ResolverConfig& config)
{
    return std::make_unique<CaresNameService>(config);
}

bool parseNameServerList(const std::string& text, std::vector<std::string>& out)
{
    std::vector<std::string> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos = text.find_first_not_of(", \t", pos);
        if (pos == std::string::npos) {
            break;
        }
        std::size_t end = text.find_first_of(", \t", pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string entry = text.substr(pos, end - pos);
        if (!validServer(entry)) {
            return false;
        }
        entries.push_back(std::move(entry));
        pos = end;
    }
    out = std::move(entries);
    return true;
}

ResolverTiming effectiveTiming(const ResolverConfig& config)
{
    ResolverTiming timing{kDefaultTimeoutMs, kDefaultTries};
    std::ifstream in(config.resolvConfPath);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "options") {
            continue;
        }
        // Later options override earlier ones, as in glibc's res_init.
        while (words >> word) {
            auto value = [&](const char* prefix) {
                const std::string digits = word.substr(std::strlen(prefix));
                return digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
                           ? -1
                           : std::stoi(digits.substr(0, 6));
            };
            if (word.rfind("timeout:", 0) == 0 && value("timeout:") >= 0) {
                // glibc waits at least a second even for timeout:0.
                timing.timeoutMs =
                    std::max(1, std::min(value("timeout:"), kMaxResolvTimeoutSeconds)) * 1000;
            } else if (word.rfind("attempts:", 0) == 0 && value("attempts:") >= 0) {
                timing.tries = std::max(1, std::min(value("attempts:"), kMaxResolvAttempts));
            }
        }
    }
    if (config.timeoutMs > 0) {
        timing.timeoutMs = config.timeoutMs;
    }
    if (config.tries > 0) {
        timing.tries = config.tries;
    }
    return timing;
}

} // namespace tandril
