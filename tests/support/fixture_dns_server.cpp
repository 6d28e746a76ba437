// Scripted loopback DNS server (RFC 1035 wire format, UDP and TCP with the two-byte length
// prefix of RFC 1035 4.2.2). One thread polls the sockets and a wake-up pipe; delayed answers
// wait in a list ordered by due time, so a delay never holds up other queries.
#include "tests/support/fixture_dns_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tandril::test {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeAaaa = 28;
// Bounds the CNAME records followed for one answer, so a loop such as a to b to a ends after eight
// of them.
constexpr int kMaxChain = 8;
constexpr std::size_t kMaxTcpClients = 64;

std::string withoutTrailingDot(const std::string& name)
{
    if (!name.empty() && name.back() == '.') {
        return name.substr(0, name.size() - 1);
    }
    return name;
}

std::vector<std::string> splitLabels(const std::string& name)
{
    std::vector<std::string> labels;
    std::string text = withoutTrailingDot(name);
    std::size_t start = 0;
    // For "host.test" the first dot is at 4, giving "host" and start 5; then no dot is found,
    // giving "test" and start 10, past the size of 9. The comparison is <= so that an empty last
    // label, as in "a..", is kept and later rejected by wireName(). An empty name or "." yields no
    // labels, which is the root.
    while (!text.empty() && start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            dot = text.size();
        }
        labels.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    return labels;
}

// The lookup key of a name: its labels in lower case joined by dots, with a dot or a
// backslash inside a label escaped, so that "a.b" as one label is not "a" then "b".
std::string keyOf(const std::vector<std::string>& labels)
{
    // The labels {"A.b", "test"} become a\.b.test, while {"a", "b", "test"} become a.b.test. Only
    // ASCII letters are folded, whatever the locale.
    std::string key;
    for (const std::string& label : labels) {
        if (!key.empty()) {
            key.push_back('.');
        }
        for (char c : label) {
            if (c == '.' || c == '\\') {
                key.push_back('\\');
            }
            key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return key;
}

std::string keyOf(const std::string& name) { return keyOf(splitLabels(name)); }

// Each label is written as a length byte and its bytes, with a zero byte at the end: "host.test"
// takes 1 + 4 + 1 + 4 + 1 = 11 bytes. Lengths above 63 are refused because the top two bits of
// that byte mark a compression pointer.
std::string wireName(const std::vector<std::string>& labels)
{
    std::string wire;
    for (const std::string& label : labels) {
        if (label.empty() || label.size() > 63) {
            throw std::invalid_argument("label must hold 1 to 63 bytes");
        }
        wire.push_back(static_cast<char>(label.size()));
        wire += label;
    }
    wire.push_back('\0');
    return wire;
}

// Network byte order, high byte first: 300 is written as 0x01 0x2c.
void put16(std::vector<unsigned char>& out, std::uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xff));
}

// ownerWire may be a full wire name or a two-byte pointer into the message; it is copied as it
// stands.
void putRecord(std::vector<unsigned char>& out,
               const std::string& ownerWire,
               std::uint16_t type,
               const std::string& rdata)
{
    out.insert(out.end(), ownerWire.begin(), ownerWire.end());
    put16(out, type);
    put16(out, 1); // IN
    // Upper half of the 32-bit TTL, whose lower half follows.
    put16(out, 0);
    put16(out, 60); // TTL
    put16(out, static_cast<std::uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

} // namespace

FixtureDnsServer::FixtureDnsServer()
{
    // The kernel picks a free UDP port and the same number is then tried for TCP. When TCP is
    // already taken there, both sockets are closed and another port is drawn.
    for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (udp >= 0) {
                close(udp);
            }
            continue;
        }
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || listen(tcp, 64) != 0) {
            close(udp);
            if (tcp >= 0) {
                close(tcp);
            }
            continue;
        }
        // The members are set only once both sockets are bound, and a nonzero m_port ends the
        // loop.
        m_udp = udp;
        m_tcp = tcp;
        m_port = ntohs(addr.sin_port);
    }
    if (m_port == 0 || pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("fixture DNS server: cannot bind a loopback port");
    }
    // serve() reads UDP until the socket has nothing left, which would hang the thread on a
    // blocking socket. Likewise a connection that vanishes between poll and accept must not hold
    // it up.
    setNonBlocking(m_udp);
    setNonBlocking(m_tcp);
    // Started last, because serve() uses both sockets and the pipe from its first round.
    m_thread = std::thread([this] { serve(); });
}

FixtureDnsServer::~FixtureDnsServer()
{
    // The byte makes the wake-up pipe readable, which ends the loop in serve(). Answers still
    // waiting are then not sent.
    char byte = 'x';
    (void)!write(m_wake[1], &byte, 1);
    // The descriptors stay open until the thread has finished, since it polls them until then.
    m_thread.join();
    close(m_udp);
    close(m_tcp);
    close(m_wake[0]);
    close(m_wake[1]);
}

std::string FixtureDnsServer::address() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string FixtureDnsServer::reverseName(const std::string& dottedAddress)
{
    in_addr addr{};
    if (inet_pton(AF_INET, dottedAddress.c_str(), &addr) != 1) {
        throw std::invalid_argument("not a dotted address: " + dottedAddress);
    }
    const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "."
           + std::to_string(b[0]) + ".in-addr.arpa";
}

namespace {

in6_addr ipv6Bytes(const std::string& text)
{
    in6_addr addr{};
    if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
        throw std::invalid_argument("not an IPv6 address: " + text);
    }
    return addr;
}

} // namespace

std::string FixtureDnsServer::reverseName6(const std::string& ipv6Address)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const in6_addr addr = ipv6Bytes(ipv6Address);
    std::string name;
    // Goes from the last byte to the first, low half before high half, so the 32 digits come out
    // reversed. For "::1" the name starts with "1.0." and every other digit is 0.
    for (int i = 15; i >= 0; --i) {
        name.push_back(kHex[addr.s6_addr[i] & 0xf]);
        name.push_back('.');
        name.push_back(kHex[addr.s6_addr[i] >> 4]);
        name.push_back('.');
    }
    return name + "ip6.arpa";
}

void FixtureDnsServer::addPtr6(const std::string& ipv6Address, const std::string& name)
{
    addRecord(reverseName6(ipv6Address), kTypePtr, wireName(splitLabels(name)));
}

void FixtureDnsServer::addAaaa(const std::string& name,
                               const std::vector<std::string>& ipv6Addresses)
{
    // Addresses are parsed and added one by one, so when one is invalid the ones before it stay
    // registered.
    for (const std::string& text : ipv6Addresses) {
        const in6_addr addr = ipv6Bytes(text);
        addRecord(name, kTypeAaaa, std::string(reinterpret_cast<const char*>(addr.s6_addr), 16));
    }
}

void FixtureDnsServer::addRecord(const std::string& owner, std::uint16_t type, std::string rdata)
{
    // Built before the lock is taken; a bad label throws here and leaves the records as they were.
    // The last field, the key of a CNAME's target, stays empty for other types.
    Record record{type, wireName(splitLabels(owner)), std::move(rdata), {}};
    std::lock_guard lock(m_mutex);
    m_records.emplace(keyOf(owner), std::move(record));
}

void FixtureDnsServer::addPtr(const std::string& dottedAddress, const std::string& name)
{
    addPtrLabels(dottedAddress, splitLabels(name));
}

// Takes the labels ready split, so that a label may itself contain a dot, which a name given as
// text cannot express.
void FixtureDnsServer::addPtrLabels(const std::string& dottedAddress,
                                    const std::vector<std::string>& labels)
{
    addRecord(reverseName(dottedAddress), kTypePtr, wireName(labels));
}

void FixtureDnsServer::addA(const std::string& name,
                            const std::vector<std::string>& dottedAddresses)
{
    for (const std::string& text : dottedAddresses) {
        in_addr addr{};
        if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
            throw std::invalid_argument("not a dotted address: " + text);
        }
        addRecord(name, kTypeA, std::string(reinterpret_cast<const char*>(&addr.s_addr), 4));
    }
}

void FixtureDnsServer::addALabels(const std::vector<std::string>& labels,
                                  const std::vector<std::string>& dottedAddresses)
{
    for (const std::string& text : dottedAddresses) {
        in_addr addr{};
        if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
            throw std::invalid_argument("not a dotted address: " + text);
        }
        // Does not go through addRecord(), which would split the owner at its dots and lose the
        // given label boundaries.
        Record record{kTypeA,
                      wireName(labels),
                      std::string(reinterpret_cast<const char*>(&addr.s_addr), 4),
                      {}};
        std::lock_guard lock(m_mutex);
        m_records.emplace(keyOf(labels), std::move(record));
    }
}

std::size_t FixtureDnsServer::udpPortCount() const
{
    std::lock_guard lock(m_mutex);
    return m_udpPorts.size();
}

std::vector<FixtureDnsServer::Question> FixtureDnsServer::questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

void FixtureDnsServer::addCname(const std::string& name, const std::string& target)
{
    // The target is stored twice: in wire form to be sent, and as a key so that answer() can look
    // up the next link without decoding the wire form.
    Record record{kTypeCname, wireName(splitLabels(name)), wireName(splitLabels(target)),
                  keyOf(target)};
    std::lock_guard lock(m_mutex);
    m_records.emplace(keyOf(name), std::move(record));
}

void FixtureDnsServer::setBehaviour(const std::string& name, Behaviour behaviour)
{
    std::lock_guard lock(m_mutex);
    // The key ignores letter case and a trailing dot. A behaviour set here overrides the name's
    // records and also works for a name that has none.
    m_behaviours[keyOf(name)] = behaviour;
}

void FixtureDnsServer::setDefaultBehaviour(Behaviour behaviour)
{
    std::lock_guard lock(m_mutex);
    // Used only for names with neither a behaviour of their own nor a record.
    m_default = behaviour;
}

void FixtureDnsServer::setDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    // Read when an answer is queued, so answers already waiting keep their old due time.
    m_delay = delay;
}

void FixtureDnsServer::holdAnswers(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_holding = hold;
}

std::size_t FixtureDnsServer::queryCount(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    // Includes queries that were dropped, as answer() counts before it chooses a behaviour.
    auto it = m_countByName.find(keyOf(name));
    return it == m_countByName.end() ? 0 : it->second;
}

// Fills reply and returns true when something is to be sent; false means silence, for a malformed
// query or a dropped one. The message has no TCP length prefix here, neither in the query nor in
// the reply.
bool FixtureDnsServer::answer(const unsigned char* query,
                              std::size_t length,
                              bool overTcp,
                              std::vector<unsigned char>& reply)
{
    if (length < 12) {
        return false;
    }
    m_queries.fetch_add(1);
    // Question name: plain labels (a query carries no compression).
    std::size_t offset = 12;
    std::vector<std::string> labels;
    while (offset < length && query[offset] != 0) {
        std::size_t labelLength = query[offset];
        // Leaves room for at least one byte after the label, so reading query[offset] in the next
        // round stays in bounds. The limit of 63 also turns away compression pointers.
        if (labelLength > 63 || offset + 1 + labelLength >= length) {
            return false;
        }
        labels.emplace_back(reinterpret_cast<const char*>(query + offset + 1), labelLength);
        offset += 1 + labelLength;
    }
    // The closing zero byte, two bytes of type and two of class must still fit.
    if (offset + 5 > length) {
        return false;
    }
    const std::size_t questionEnd = offset + 5;
    const std::uint16_t qtype =
        static_cast<std::uint16_t>(query[offset + 1] << 8 | query[offset + 2]);
    const std::uint16_t qdcount = static_cast<std::uint16_t>(query[4] << 8 | query[5]);
    const std::uint16_t id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    // Has to be computed before labels is moved into m_questions below.
    const std::string key = keyOf(labels);

    // Held to the end of the method, because the CNAME walk keeps iterators and a pointer into
    // m_records.
    std::lock_guard lock(m_mutex);
    ++m_countByName[key];
    m_questions.push_back({id, qtype, std::move(labels)});
    Behaviour behaviour = Behaviour::Answer;
    if (auto it = m_behaviours.find(key); it != m_behaviours.end()) {
        behaviour = it->second;
    } else if (m_records.find(key) == m_records.end()) {
        behaviour = m_default;
    }
    if (behaviour == Behaviour::Drop) {
        return false;
    }

    // Copying the header and question returns the query's id and its exact spelling of the name.
    // Whatever followed the question, such as an EDNS record, is cut off, which is why the counts
    // are cleared.
    reply.assign(query, query + questionEnd);
    // 0x84 sets QR and AA, while 0x79 keeps the opcode and RD: a plain recursive query with 0x01
    // here gets 0x85 back.
    reply[2] = static_cast<unsigned char>(0x84 | (query[2] & 0x79)); // QR, AA, opcode, RD
    reply[3] = 0x80;                                                 // RA, RCODE 0
    std::fill(reply.begin() + 6, reply.begin() + 12, 0);             // AN, NS, AR counts
    if (qdcount != 1) {
        reply[3] |= 1;
        return true;
    }
    std::uint16_t answers = 0;
    switch (behaviour) {
    case Behaviour::NxDomain:
        reply[3] |= 3;
        break;
    case Behaviour::ServFail:
        reply[3] |= 2;
        break;
    case Behaviour::Refused:
        reply[3] |= 5;
        break;
    case Behaviour::FormErr:
        reply[3] |= 1;
        break;
    // NoData leaves code 0 with no records, meaning the name exists but not with this type. Drop
    // has already returned above and is listed for completeness of the switch.
    case Behaviour::NoData:
    case Behaviour::Drop:
        break;
    case Behaviour::Garbage:
        answers = 1;
        // Announces one answer but ends in the middle of the record, after the first byte of its
        // class, so a parser runs off the end of the message.
        reply.insert(reply.end(), {0xc0, 0x0c, 0x00, 0x0c, 0x00});
        break;
    case Behaviour::TruncatedUdp:
        if (!overTcp) {
            // Sets the TC bit and sends no records, which tells the client to ask again over TCP.
            // There the same behaviour falls through to the normal answer.
            reply[2] |= 0x02;
            break;
        }
        [[fallthrough]];
    case Behaviour::Answer: {
        // The first owner points at the question, so the asker's letter case comes back.
        std::string ownerWire = "\xc0\x0c";
        std::string current = key;
        // Only the name asked for can give NXDOMAIN. A CNAME that leads to an unknown name gives
        // code 0 with just the CNAME records.
        if (m_records.find(current) == m_records.end()) {
            reply[3] |= 3;
            break;
        }
        for (int step = 0; step < kMaxChain; ++step) {
            auto [first, last] = m_records.equal_range(current);
            const Record* cname = nullptr;
            for (auto it = first; it != last; ++it) {
                // A question for the CNAME type itself wants the alias record, so it is not
                // followed.
                if (it->second.type == kTypeCname && qtype != kTypeCname) {
                    cname = &it->second;
                }
            }
            if (cname) {
                putRecord(reply, ownerWire, kTypeCname, cname->rdata);
                ++answers;
                // The next record belongs to the alias target, so its owner is written out in full
                // instead of pointing at the question.
                ownerWire = cname->rdata;
                current = cname->targetKey;
                continue;
            }
            for (auto it = first; it != last; ++it) {
                if (it->second.type == qtype) {
                    putRecord(reply, ownerWire, qtype, it->second.rdata);
                    ++answers;
                }
            }
            break;
        }
        break;
    }
    }
    reply[6] = static_cast<unsigned char>(answers >> 8);
    reply[7] = static_cast<unsigned char>(answers & 0xff);
    return true;
}

void FixtureDnsServer::serve()
{
    struct Client
    {
        int fd;
        std::vector<unsigned char> input;
    };
    std::vector<Client> clients;
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    std::vector<unsigned char> reply;
    // Large enough for any UDP datagram, so none is cut short.
    unsigned char packet[65536];

    // Queues the current reply. A descriptor of -1 marks a UDP answer, sent to peer; otherwise the
    // answer goes out on that TCP connection and peer is unused.
    auto schedule = [&](int fd, const sockaddr_in& peer) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(m_mutex);
            delay = m_delay;
        }
        pending.push_back({std::chrono::steady_clock::now() + delay, reply, fd, peer});
    };

    for (;;) {
        auto now = std::chrono::steady_clock::now();
        bool holding = false;
        {
            std::lock_guard lock(m_mutex);
            holding = m_holding;
        }
        // Send what is due, in due order.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
        std::size_t sent = 0;
        // The list is sorted by due time, so the first entry that is not yet due ends the sending.
        // While answers are held, nothing leaves, and they go out in due order once released.
        while (!holding && sent < pending.size() && pending[sent].due <= now) {
            Pending& p = pending[sent++];
            if (p.fd < 0) {
                sendto(m_udp, p.bytes.data(), p.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&p.peer), sizeof p.peer);
            } else {
                unsigned char prefix[2] = {static_cast<unsigned char>(p.bytes.size() >> 8),
                                           static_cast<unsigned char>(p.bytes.size() & 0xff)};
                p.bytes.insert(p.bytes.begin(), prefix, prefix + 2);
                (void)!send(p.fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
            }
        }
        // Sent entries are removed together after the loop, which holds references into the list.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
        // With nothing pending, poll sleeps until a socket or the wake-up pipe has something.
        int timeout = -1;
        if (holding) {
            timeout = 10; // looks again whether the answers are released
        } else if (!pending.empty()) {
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - now);
            // The cast drops fractions, so 2.7 ms left becomes 2 and the added one makes it 3.
            // Without it poll would return just before the due time and the loop would spin on
            // zero timeouts.
            timeout = static_cast<int>(std::max<long long>(1, wait.count() + 1));
        }

        // Rebuilt on each round with fixed places: 0 is the wake-up pipe, 1 UDP, 2 the TCP
        // listener, and clients start at 3.
        fds.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        fds.push_back({m_udp, POLLIN, 0});
        fds.push_back({m_tcp, POLLIN, 0});
        for (const Client& c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                sockaddr_in peer{};
                socklen_t peerLength = sizeof peer;
                ssize_t n = recvfrom(m_udp, packet, sizeof packet, 0,
                                     reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (n < 0) {
                    break;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_udpPorts.insert(ntohs(peer.sin_port));
                }
                if (answer(packet, static_cast<std::size_t>(n), false, reply)) {
                    schedule(-1, peer);
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            int fd = accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Connections beyond the limit are accepted and closed at once; left in the queue,
            // they would keep the listener readable and poll from sleeping. A new client is polled
            // from the next round on, since fds is already built.
            if (fd >= 0 && clients.size() < kMaxTcpClients) {
                clients.push_back({fd, {}});
            } else if (fd >= 0) {
                close(fd);
            }
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents) {
                continue;
            }
            // Looked up by descriptor, because removing a client shifts the positions of those
            // after it. Accepting happens before this loop, so a number closed here cannot belong
            // to a new client within the same round.
            auto client = std::find_if(clients.begin(), clients.end(),
                                       [&](const Client& c) { return c.fd == fds[i].fd; });
            ssize_t n = recv(client->fd, packet, sizeof packet, 0);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN) {
                    continue;
                }
                int fd = client->fd;
                // Waiting answers go before the descriptor is closed: the next connection may get
                // the same number and would receive them.
                std::erase_if(pending, [fd](const Pending& p) { return p.fd == fd; });
                close(fd);
                clients.erase(client);
                continue;
            }
            client->input.insert(client->input.end(), packet, packet + n);
            // TCP has no message boundaries, so one read may bring part of a query or several at
            // once. Each complete one is answered and removed; a remainder stays in input until
            // more bytes arrive.
            while (client->input.size() >= 2) {
                std::size_t messageLength = client->input[0] << 8 | client->input[1];
                // With a prefix of 0x00 0x1c the message has 28 bytes, so 30 must be present.
                if (client->input.size() < 2 + messageLength) {
                    break;
                }
                if (answer(client->input.data() + 2, messageLength, true, reply)) {
                    schedule(client->fd, sockaddr_in{});
                }
                client->input.erase(client->input.begin(),
                                    client->input.begin()
                                        + static_cast<std::ptrdiff_t>(2 + messageLength));
            }
        }
    }
    for (const Client& c : clients) {
        close(c.fd);
    }
}

} // namespace tandril::test
