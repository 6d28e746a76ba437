// A scripted name service for deterministic engine tests: a table of reverse entries
// (address to name, no official name, or an error code) and forward entries (name, without
// regard to case, to a list of addresses, no address list, or an error), with per-entry
// delays and a manual completion mode in which the test decides when and in which order
// each request completes. Keys not in the table answer 11001 (host not found).
#pragma once

#include "nameservice/name_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandril {

class ScriptedNameService final : public NameService
{
public:
    enum class Direction {
        AddressToName,
        NameToAddress,
        AddressToName6, // the PTR of an IPv6 address's ip6.arpa name
        NameToAddress6, // a name's AAAA records
    };

    // One request as the service saw it; message 0 for the blocking lookups.
    struct Request
    {
        Direction direction;
        std::string key; // address text (canonical), or the name as asked
        unsigned message;
        std::uintptr_t handle;
    };

    ScriptedNameService();
    ~ScriptedNameService() override;
    ScriptedNameService(const ScriptedNameService&) = delete;
    ScriptedNameService& operator=(const ScriptedNameService&) = delete;

    // The script. An address is a canonical dotted text; a later entry replaces an earlier one.
    void addReverse(const std::string& address, const std::string& name, int delayMs = 0);
    void addReverseNoName(const std::string& address, int delayMs = 0);
    void addReverseError(const std::string& address, int error, int delayMs = 0);
    void
    addForward(const std::string& name, const std::vector<std::string>& addresses, int delayMs = 0);
    void addForwardNoAddress(const std::string& name, int delayMs = 0);
    void addForwardError(const std::string& name, int error, int delayMs = 0);
    // IPv6: an address (any text form) to its name, and a name's AAAA answer (an error, or its
    // addresses). A name without an AAAA entry answers 11001, as an unknown name does.
    void addReverse6(const std::string& address, const std::string& name);
    void addForward6(const std::string& name, const std::vector<std::string>& addresses);
    void addForward6Error(const std::string& name, int error);
    void clearScript();

    // Manual mode: completions of requests made from now on are held until the test
    // releases them. Automatic mode (the default) posts each from the service's own thread
    // once its entry's delay has passed.
    void setManualCompletion(bool manual);
    // While set, asynchronous requests return 0 (and are recorded, but never complete).
    void refuseRequests(bool refuse);

    // Held completions, oldest first.
    std::size_t pendingCount() const;
    bool completeNext();
    // The oldest held completion with this message number; false when there is none.
    bool completeSlot(unsigned message);
    void completeAll();
    // Waits until every automatic completion has been posted.
    void waitUntilIdle();

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    void clearRequests();

    // What requestsAhead() answers (0 unless set), and the last lookups in flight the engine
    // told (0 before it told any).
    void setRequestsAhead(int ahead) { m_ahead.store(ahead); }
    int toldLookupsInFlight() const { return m_told.load(); }
    void setLookupsInFlight(int lookupsInFlight) override { m_told.store(lookupsInFlight); }
    int requestsAhead(int /*lookupsInFlight*/) const override { return m_ahead.load(); }
    // Times a cancel asked to withdraw the waiting requests (none wait here).
    void withdrawWaiting() override { m_withdrawals.fetch_add(1); }
    int withdrawals() const { return m_withdrawals.load(); }

    int startup(SocketsInfo& info) override;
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
    std::uintptr_t asyncGetHostByName6(MessageTarget* target,
                                       unsigned message,
                                       const char* name,
                                       unsigned char* buffer,
                                       int length) override;
    bool
    getHostByAddr(std::uint32_t networkOrderAddress, char* name, std::size_t capacity) override;
    bool getHostByName(const char* name, std::uint32_t* networkOrderAddress) override;

private:
    struct Answer
    {
        int error = kErrHostNotFound;
        std::optional<std::string> name;      // official name
        std::vector<std::uint32_t> addresses; // network order
        bool ipv6 = false;                    // the entry holds addresses6 instead
        std::vector<Ipv6Address> addresses6;
        int delayMs = 0;
    };

    struct Completion
    {
        MessageTarget* target = nullptr;
        unsigned message = 0;
        std::uintptr_t handle = 0;
        unsigned char* buffer = nullptr;
        int length = 0;
        Answer answer;
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence = 0;
    };

    Answer reverseAnswerLocked(std::uint32_t address) const;
    Answer forwardAnswerLocked(const std::string& name) const;
    std::uintptr_t enqueue(Direction direction,
                           std::string key,
                           Answer answer,
                           MessageTarget* target,
                           unsigned message,
                           unsigned char* buffer,
                           int length);
    static void deliver(Completion& completion);
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // the automatic thread: new work or stop
    std::condition_variable m_idle; // waitUntilIdle
    std::map<std::uint32_t, Answer> m_reverse;
    std::map<std::string, Answer> m_forward;  // key in lower case
    std::map<std::string, Answer> m_reverse6; // key: the canonical text
    std::map<std::string, Answer> m_forward6; // key in lower case
    std::vector<Request> m_requests;
    std::deque<Completion> m_held;   // manual mode
    std::vector<Completion> m_timed; // automatic mode, due order
    std::size_t m_delivering = 0;    // automatic completions being posted
    std::uintptr_t m_nextHandle = 1;
    std::uint64_t m_nextSequence = 0;
    std::atomic<int> m_ahead{0};
    std::atomic<int> m_told{0};
    std::atomic<int> m_withdrawals{0};
    bool m_manual = false;
    bool m_refuse = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace tandril
