// A scripted DNS server on 127.0.0.1 for tests and benchmarks: answers A, AAAA, PTR and CNAME
// records exactly as given (letter case kept, label bytes raw, so hostile names with blanks,
// commas, line ends, control bytes or dots inside a label can be served), and per name a
// failure behaviour instead (NXDOMAIN, NODATA, SERVFAIL, REFUSED, FORMERR, no answer, a cut
// answer, a truncated UDP answer that must be retried over TCP), optionally delayed.
// UDP and TCP listen on the same free port; one thread serves both until destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tandril::test {

class FixtureDnsServer
{
public:
    enum class Behaviour {
        Answer,       // the records given; NXDOMAIN for an unknown name, NODATA for another type
        NxDomain,     // RCODE 3
        NoData,       // NOERROR without answers
        ServFail,     // RCODE 2
        Refused,      // RCODE 5
        FormErr,      // RCODE 1
        Drop,         // no answer at all
        Garbage,      // header and question intact, the answer record cut short
        TruncatedUdp, // TC bit and no answers over UDP; the full answer over TCP
    };

    // Binds UDP and TCP on 127.0.0.1 at a free port and starts serving. Throws when no port
    // can be bound.
    FixtureDnsServer();
    ~FixtureDnsServer();
    FixtureDnsServer(const FixtureDnsServer&) = delete;
    FixtureDnsServer& operator=(const FixtureDnsServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", the form a resolver configuration takes.
    std::string address() const;

    // "1.2.3.4" -> "4.3.2.1.in-addr.arpa".
    static std::string reverseName(const std::string& dottedAddress);

    // PTR for a dotted address; the target is split at its dots into labels.
    void addPtr(const std::string& dottedAddress, const std::string& name);
    // PTR whose target is given label by label, each label's bytes sent as they are.
    void addPtrLabels(const std::string& dottedAddress, const std::vector<std::string>& labels);
    void addA(const std::string& name, const std::vector<std::string>& dottedAddresses);
    // A records whose owner is given label by label (a label may hold dots or any byte).
    void addALabels(const std::vector<std::string>& labels,
                    const std::vector<std::string>& dottedAddresses);
    void addCname(const std::string& name, const std::string& target);
    // "2001:db8::1" -> "1.0.0.0. ... .8.b.d.0.1.0.0.2.ip6.arpa" (32 nibbles, lowest first).
    static std::string reverseName6(const std::string& ipv6Address);
    // PTR for an IPv6 address (any textual form), under its ip6.arpa name.
    void addPtr6(const std::string& ipv6Address, const std::string& name);
    void addAaaa(const std::string& name, const std::vector<std::string>& ipv6Addresses);
    // Applies to every query for name (matched without regard to ASCII case).
    void setBehaviour(const std::string& name, Behaviour behaviour);
    // For names that have neither records nor a behaviour of their own (default NxDomain).
    void setDefaultBehaviour(Behaviour behaviour);
    // Every answer is sent this much later (queries keep being served meanwhile).
    void setDelay(std::chrono::milliseconds delay);
    // While held, answers wait (queries keep being read); released, those due go at once.
    void holdAnswers(bool hold);

    // Queries received (UDP and TCP), in total or for one name.
    std::size_t queryCount() const { return m_queries.load(); }
    std::size_t queryCount(const std::string& name) const;

    // Every question received, in order, with its labels' bytes as they came.
    struct Question
    {
        std::uint16_t id;
        std::uint16_t type;
        std::vector<std::string> labels;
    };
    std::vector<Question> questions() const;
    // The source ports UDP queries came from so far.
    std::size_t udpPortCount() const;

private:
    struct Record
    {
        std::uint16_t type;
        std::string ownerWire; // owner name in wire form
        std::string rdata;     // wire form, names uncompressed
        std::string targetKey; // CNAME: the target in lower case
    };
    struct Pending
    {
        std::chrono::steady_clock::time_point due;
        std::vector<unsigned char> bytes;
        int fd; // TCP client, or -1 for UDP
        sockaddr_in peer;
    };

    void serve();
    // Builds the reply to one query; false when nothing is to be sent.
    bool answer(const unsigned char* query,
                std::size_t length,
                bool overTcp,
                std::vector<unsigned char>& reply);
    void addRecord(const std::string& owner, std::uint16_t type, std::string rdata);

    int m_udp = -1;
    int m_tcp = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<std::size_t> m_queries{0};

    mutable std::mutex m_mutex;
    std::multimap<std::string, Record> m_records; // key: owner in lower case
    std::map<std::string, Behaviour> m_behaviours;
    std::map<std::string, std::size_t> m_countByName;
    std::vector<Question> m_questions;
    std::set<std::uint16_t> m_udpPorts;
    Behaviour m_default = Behaviour::NxDomain;
    std::chrono::milliseconds m_delay{0};
    bool m_holding = false;
};

} // namespace tandril::test
