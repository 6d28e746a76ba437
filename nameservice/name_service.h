// The name service the lookup engine talks to: asynchronous address-to-name and
// name-to-address requests whose completion is posted to the window as a message,
// blocking lookups for the immediate-lookup buttons, start-up and clean-up.
#pragma once

#include "address/ipv6.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tandril {

// Error codes carried in bits 16..31 of a completion's lParam (and shown as "FailedRev%ld").
inline constexpr int kErrHostNotFound = 11001; // NXDOMAIN
inline constexpr int kErrTryAgain = 11002;     // timeout, SERVFAIL, connection refused
inline constexpr int kErrNoRecovery = 11003;   // REFUSED, FORMERR, unparsable answer
inline constexpr int kErrNoData = 11004;       // name exists, no record of that type
inline constexpr int kErrWithdrawn = 10004;    // never asked of a server: withdrawn by a cancel

// A completion message for slot i is kCompletionMessageBase + i.
inline constexpr unsigned kCompletionMessageBase = 1126;
inline constexpr int kReplyBufferSize = 8192;
inline constexpr int kReplyBufferLength = 8191; // the length passed with each request

inline constexpr long makeCompletionLParam(int errorCode)
{
    return static_cast<long>(static_cast<unsigned long>(errorCode & 0xffff) << 16);
}
inline constexpr int completionError(long lParam)
{
    return static_cast<int>((static_cast<unsigned long>(lParam) >> 16) & 0xffff);
}

// How a request ended in DNS terms (RFC 1035 4.1.1 RCODEs, RFC 2308 NODATA), finer than its
// error code: 11002 stands for a server failure and for no answer alike, 11003 for a refusal
// and for a malformed answer. Carried in bits 0..15 of a completion's lParam.
enum class ReplyOutcome : int {
    NotAsked = 0, // no server was asked and nothing local answered (a name no query can carry)
    NoError = 1,  // records found: in an answer, the hosts file, or a numeric name
    NxDomain = 2, // the name does not exist
    NoData = 3,   // the name exists without a record of the type asked
    ServFail = 4, // SERVFAIL, or an answer that cannot be used (FORMERR, NOTIMP, malformed)
    Refused = 5,  // REFUSED
    Timeout = 6,  // no answer: every try timed out, or the server's port refused it
};

// Bit 15 of an lParam marks an outcome given by the service.
inline constexpr unsigned long kCompletionOutcomeGiven = 0x8000;

inline constexpr long makeCompletionLParam(int errorCode, ReplyOutcome outcome)
{
    return makeCompletionLParam(errorCode)
           | static_cast<long>(kCompletionOutcomeGiven | static_cast<unsigned long>(outcome));
}
// The outcome a completion carries; one that carries none (a service that only knows error
// codes) is read from its error code: 11002 as no answer, 11003 as a refusal.
inline constexpr ReplyOutcome completionOutcome(long lParam)
{
    const auto low = static_cast<unsigned long>(lParam) & 0xffff;
    if (low & kCompletionOutcomeGiven) {
        const auto value = low & ~kCompletionOutcomeGiven;
        return value <= static_cast<unsigned long>(ReplyOutcome::Timeout)
                   ? static_cast<ReplyOutcome>(value)
                   : ReplyOutcome::ServFail;
    }
    switch (completionError(lParam)) {
    case 0:
        return ReplyOutcome::NoError;
    case kErrHostNotFound:
        return ReplyOutcome::NxDomain;
    case kErrNoData:
        return ReplyOutcome::NoData;
    case kErrTryAgain:
        return ReplyOutcome::Timeout;
    case kErrNoRecovery:
        return ReplyOutcome::Refused;
    default:
        return ReplyOutcome::ServFail;
    }
}

// Where a name service posts its completions. The window host implements it;
// post() may be called from any thread and never blocks on the receiver.
// One message of a burst handed over by MessageTarget::postMany.
struct QueuedMessage
{
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    long lParam = 0;
};

class MessageTarget
{
public:
    virtual ~MessageTarget() = default;
    virtual void post(unsigned message, std::uintptr_t wParam, long lParam) = 0;
    // The messages in order, as count posts would deliver them; a host may queue them with
    // one lock and one wake-up of its receiver (answers arrive in bursts).
    virtual void postMany(const QueuedMessage* messages, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            post(messages[i].message, messages[i].wParam, messages[i].lParam);
        }
    }
};

// Host entry as built inside a caller's reply buffer. The buffer starts with this header;
// the official name (NUL-terminated, already escaped) and the addresses follow it.
struct HostEntryHeader
{
    std::uint32_t nameOffset;   // 0: no official name
    std::uint32_t addressCount; // number of addresses of addressLength bytes (network order)
    std::uint32_t addressOffset;
    std::uint32_t addressLength; // 4 (IPv4) or 16 (IPv6)
};

// Writes a host entry into buffer; false (buffer untouched beyond a zeroed header) when it
// does not fit. name may be nullptr (no official name).
bool buildHostEntry(unsigned char* buffer,
                    std::size_t length,
                    const char* name,
                    const std::uint32_t* addresses,
                    std::size_t addressCount);
// The same with IPv6 addresses (an AAAA answer, or the item of an ip6.arpa PTR request).
bool buildHostEntry6(unsigned char* buffer,
                     std::size_t length,
                     const char* name,
                     const Ipv6Address* addresses,
                     std::size_t addressCount);
// The official name in a reply buffer, or nullptr when the entry has none.
const char* hostEntryName(const unsigned char* buffer, std::size_t length);
// True and *address set (network order) when the entry has at least one address.
// An entry of IPv6 addresses has none of these.
bool hostEntryFirstAddress(const unsigned char* buffer, std::size_t length, std::uint32_t* address);
// True and *address set when the entry has at least one IPv6 address.
bool hostEntryFirstAddress6(const unsigned char* buffer, std::size_t length, Ipv6Address* address);

// Escapes every byte outside letters, digits, '-', '_', '/' and the dots between labels as
// \DDD, so a hostile name can never split a line or a profile section. Returns false when
// the escaped text does not fit into capacity (out is then terminated but cut).
bool escapeHostName(const unsigned char* raw,
                    std::size_t rawLength,
                    char* out,
                    std::size_t capacity);
// Copies escaped name text of nameLength characters into out, cut if it does not fit, but
// never inside a \DDD escape and never after a separator dot: a cut name still reads as
// whole escapes. True when the whole name fit; out is always terminated (capacity > 0).
bool copyEscapedName(const char* name, std::size_t nameLength, char* out, std::size_t capacity);
// Appends one DNS label (raw wire bytes, where even '.' is data) escaped, at out[*used]; a dot
// inside the label is escaped too. Keeps out terminated; false when it does not fit.
bool appendEscapedLabel(const unsigned char* label,
                        std::size_t labelLength,
                        char* out,
                        std::size_t capacity,
                        std::size_t* used);

// The confirming half of asyncGetHostByAddrConfirmed, kept in the last bytes of the caller's
// buffer: the host entry of the address's own answer stays in front of it, in the first
// confirmedEntryLength(length) bytes.
struct ConfirmingResult
{
    std::uint32_t asked = 0;        // 1: the name's request was made and this is its result
    std::int32_t error = 0;         // its error code (as a completion's), kErrWithdrawn too
    std::uint32_t addressCount = 0; // 0, or 1: firstAddress holds its first address
    std::uint32_t firstAddress = 0; // network order
};
// The bytes of a buffer of length bytes that its host entry may take (0 when it is too
// small to hold an entry and the result).
std::size_t confirmedEntryLength(std::size_t length);
// The result in, or into, the buffer's last bytes (any alignment); false when it is too small.
bool readConfirmingResult(const unsigned char* buffer, std::size_t length, ConfirmingResult* out);
bool writeConfirmingResult(unsigned char* buffer, std::size_t length, const ConfirmingResult& in);

// What the version dialog shows about the resolver.
struct SocketsInfo
{
    std::string description;       // e.g. "c-ares 1.18.1"
    std::string systemStatus;      // e.g. "Running; servers 127.0.0.1:53"
    std::uint16_t highVersion = 0; // low byte major, high byte minor
};

// The lookups in flight a user may choose (section "general", lookups_in_flight).
inline constexpr int kDefaultLookupsInFlight = 25;
inline constexpr int kMinLookupsInFlight = 1;
inline constexpr int kMaxLookupsInFlight = 10000;
// Requests a name service may take beyond the lookups in flight (NameService::requestsAhead).
inline constexpr int kMaxRequestsAhead = 512;

// Resolver configuration; an empty servers list, a timeout of 0 and tries of 0 mean the
// system's defaults (resolv.conf, its options timeout:/attempts:, else 5000 ms and 2 tries).
struct ResolverConfig
{
    std::vector<std::string> servers; // "address" or "address:port"
    int timeoutMs = 0;
    int tries = 0;
    // Lookups the engine keeps in flight at most (each has at most one request outstanding);
    // 0 means kDefaultLookupsInFlight.
    int lookupsInFlight = 0;
    int queriesPerSecond = 0; // over all servers; 0 means no cap
    std::string resolvConfPath = "/etc/resolv.conf";
    std::string hostsPath = "/etc/hosts";
};

// Requests sent to a name server (not answered from the hosts file or as a numeric name)
// that have completed, and of those the ones that ended in 11002: no server answered.
struct ServerQueryCounts
{
    long completed = 0;
    long unanswered = 0;
};

class NameService
{
public:
    virtual ~NameService() = default;

    // What became of the requests sent to servers so far; a service that sends none counts 0.
    virtual ServerQueryCounts serverQueryCounts() const { return {}; }

    // 0 when ready; fills info.
    virtual int startup(SocketsInfo& info) = 0;
    virtual void cleanup() = 0;
    // Replaces the configuration; only while no request is outstanding. False on a bad config.
    virtual bool configure(const ResolverConfig& config) = 0;

    // Asynchronous requests: return a nonzero handle, or 0 when the request cannot start.
    // Exactly one completion (message, handle, makeCompletionLParam(error[, outcome])) is
    // posted to target for every started request; the host entry is built in buffer first.
    virtual std::uintptr_t asyncGetHostByAddr(MessageTarget* target,
                                              unsigned message,
                                              std::uint32_t networkOrderAddress,
                                              unsigned char* buffer,
                                              int length) = 0;
    virtual std::uintptr_t asyncGetHostByName(MessageTarget* target,
                                              unsigned message,
                                              const char* name,
                                              unsigned char* buffer,
                                              int length) = 0;
    // The IPv6 counterparts: the PTR of the address's ip6.arpa name, and the AAAA records of
    // a name (the host entry then holds IPv6 addresses). A service without IPv6 starts none.
    virtual std::uintptr_t asyncGetHostByAddr6(MessageTarget* /*target*/,
                                               unsigned /*message*/,
                                               const Ipv6Address& /*address*/,
                                               unsigned char* /*buffer*/,
                                               int /*length*/)
    {
        return 0;
    }
    virtual std::uintptr_t asyncGetHostByName6(MessageTarget* /*target*/,
                                               unsigned /*message*/,
                                               const char* /*name*/,
                                               unsigned char* /*buffer*/,
                                               int /*length*/)
    {
        return 0;
    }

    // The address's own request and its confirmation at once: when the answer gives an
    // official name of fewer than nameCapacity characters (escaped), the service asks for the
    // name's A records itself, as asyncGetHostByName would (the search list, the hosts file),
    // ahead of the requests that wait for room, without the round trip through the thread that
    // handles completions. One completion for both: the address's error and outcome in its
    // lParam, its host entry in the buffer's first confirmedEntryLength(length) bytes, and the
    // ConfirmingResult (readConfirmingResult) of the name's request after it (asked is 0 when
    // there was none: no answer, no name, or one too long). A cancel's withdrawWaiting() withdraws
    // a name's request that no server was asked yet: the completion then carries kErrWithdrawn. 0
    // when the request cannot start, and always from a service that cannot chain (the default): the
    // caller then makes the two requests in turn.
    virtual std::uintptr_t asyncGetHostByAddrConfirmed(MessageTarget* /*target*/,
                                                       unsigned /*message*/,
                                                       std::uint32_t /*networkOrderAddress*/,
                                                       unsigned char* /*buffer*/,
                                                       int /*length*/,
                                                       std::size_t /*nameCapacity*/)
    {
        return 0;
    }

    // The engine keeps up to lookupsInFlight requests outstanding from now on: the service
    // makes room for them (only while no request is outstanding). The default does nothing.
    virtual void setLookupsInFlight(int /*lookupsInFlight*/) {}
    // Requests (at most kMaxRequestsAhead) the engine may start beyond lookupsInFlight: a
    // service that asks its servers at most lookupsInFlight at once holds the rest, so the
    // query that follows one that ended leaves at once instead of after the thread that
    // handles completions has woken and issued it. The default: none.
    virtual int requestsAhead(int /*lookupsInFlight*/) const { return 0; }
    // The next request this thread starts goes before those that wait for room: it finishes
    // an item that already holds its slot (a confirming lookup), they begin new ones. The
    // default keeps the order.
    virtual void sendNextFirst() {}
    // A cancel: every request started and not yet asked of any server completes soon with
    // kErrWithdrawn, so that only those a server is working on are waited for. The default
    // withdraws nothing.
    virtual void withdrawWaiting() {}

    // Requests started by this thread between beginBatch() and endBatch() may wait for
    // endBatch() before the service starts working on them: a thread that starts many at
    // once then wakes the service once. Nested calls count; the default does nothing.
    virtual void beginBatch() {}
    virtual void endBatch() {}

    // Requests started and not yet asked of any server (queued for the service, or waiting
    // for room in a server's window). A caller with many to start may hold back while it is
    // large: a request that only waits holds its caller's slot and buffers for nothing. The
    // default: none ever wait.
    virtual int requestsWaiting() const { return 0; }

    // Blocking lookups. getHostByAddr writes the official name (escaped, cut to capacity-1);
    // getHostByName gives the first address. Both return false when nothing was found.
    virtual bool
    getHostByAddr(std::uint32_t networkOrderAddress, char* name, std::size_t capacity) = 0;
    virtual bool getHostByName(const char* name, std::uint32_t* networkOrderAddress) = 0;
};

} // namespace tandril
