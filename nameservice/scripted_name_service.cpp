// The scripted name service. Each request takes its answer from the script when it is made;
// the host entry is built into the caller's buffer just before the completion is posted, on
// the service's own thread (automatic mode) or on the thread that releases it (manual mode).
// Nothing is posted while the service's lock is held.
#include "nameservice/scripted_name_service.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace tandril {

namespace {

// Plays a name service from answers stored beforehand in four maps, by address or name and by IPv4
// or IPv6. An asynchronous request copies its answer out of a map and goes through enqueue, which
// logs it and puts a completion either in m_held, until a complete call releases it, or in
// m_timed, which run() empties in order of due time. Both ways end in deliver. The blocking
// lookups use the same maps and log but sleep out the delay on the caller's thread. One mutex
// guards the maps, the log, both queues and the mode flags.
std::uint32_t toAddress(const std::string& text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        throw std::invalid_argument("scripted name service: not a dotted address: " + text);
    }
    return a.s_addr;
}

std::string toText(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

Ipv6Address toAddress6(const std::string& text)
{
    Ipv6Address a;
    if (!parseIpv6(text.c_str(), a)) {
        throw std::invalid_argument("scripted name service: not an IPv6 address: " + text);
    }
    return a;
}

// Also makes the keys of m_reverse6: script and request both pass through it, so two spellings of
// one address meet at the same key.
std::string toText6(const Ipv6Address& address)
{
    char text[kIpv6TextCapacity] = {};
    formatIpv6(address, text, sizeof text);
    return text;
}

std::string lowered(std::string text)
{
    for (char& c : text) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

// run() uses the mutex, the condition variables and the queue at once, so they must be declared
// before m_thread: members are initialised in declaration order.
ScriptedNameService::ScriptedNameService() : m_thread([this] { run(); }) {}

ScriptedNameService::~ScriptedNameService()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that run() cannot miss it between testing the flag and starting to
        // wait. A delivery in progress finishes before the join returns; completions still queued
        // or held are not posted.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void ScriptedNameService::addReverse(const std::string& address,
                                     const std::string& name,
                                     int delayMs)
{
    Answer a;
    a.error = 0;
    a.name = name;
    // Converted before the lock is taken and the map is touched, so a malformed address throws and
    // leaves the script as it was. A second answer for the same address replaces the first.
    a.addresses.push_back(toAddress(address));
    a.delayMs = delayMs;
    std::lock_guard lock(m_mutex);
    m_reverse[toAddress(address)] = std::move(a);
}

// Success without a name: deliver passes a null name to the host entry, while the blocking
// getHostByAddr reports such an address as not found.
void ScriptedNameService::addReverseNoName(const std::string& address, int delayMs)
{
    Answer a;
    a.error = 0;
    a.addresses.push_back(toAddress(address));
    a.delayMs = delayMs;
    std::lock_guard lock(m_mutex);
    m_reverse[toAddress(address)] = std::move(a);
}

void ScriptedNameService::addReverseError(const std::string& address, int error, int delayMs)
{
    Answer a;
    a.error = error;
    a.delayMs = delayMs;
    std::lock_guard lock(m_mutex);
    m_reverse[toAddress(address)] = std::move(a);
}

// The key is lowered so that lookups ignore case, but the answer keeps the name as spelled here.
// An empty address list gives the same answer as addForwardNoAddress.
void ScriptedNameService::addForward(const std::string& name,
                                     const std::vector<std::string>& addresses,
                                     int delayMs)
{
    Answer a;
    a.error = 0;
    a.name = name;
    for (const std::string& text : addresses) {
        a.addresses.push_back(toAddress(text));
    }
    a.delayMs = delayMs;
    std::lock_guard lock(m_mutex);
    m_forward[lowered(name)] = std::move(a);
}

void ScriptedNameService::addForwardNoAddress(const std::string& name, int delayMs)
{
    Answer a;
    a.error = 0;
    a.name = name;
    a.delayMs = delayMs;
    std::lock_guard lock(m_mutex);
    m_forward[lowered(name)] = std::move(a);
}

void ScriptedNameService::addForwardError(const std::string& name, int error, int delayMs)
{
    Answer a;
    a.error = error;
    a.delayMs = delayMs;
    std::lock_guard lock(m_mutex);
    m_forward[lowered(name)] = std::move(a);
}

void ScriptedNameService::addReverse6(const std::string& address, const std::string& name)
{
    Answer a;
    a.error = 0;
    a.name = name;
    // Makes deliver read addresses6 and build an IPv6 host entry; the addresses vector is ignored
    // then.
    a.ipv6 = true;
    a.addresses6.push_back(toAddress6(address));
    std::lock_guard lock(m_mutex);
    m_reverse6[toText6(toAddress6(address))] = std::move(a);
}

void ScriptedNameService::addForward6(const std::string& name,
                                      const std::vector<std::string>& addresses)
{
    Answer a;
    a.error = 0;
    a.name = name;
    a.ipv6 = true;
    for (const std::string& text : addresses) {
        a.addresses6.push_back(toAddress6(text));
    }
    std::lock_guard lock(m_mutex);
    m_forward6[lowered(name)] = std::move(a);
}

void ScriptedNameService::addForward6Error(const std::string& name, int error)
{
    Answer a;
    a.error = error;
    a.ipv6 = true;
    std::lock_guard lock(m_mutex);
    m_forward6[lowered(name)] = std::move(a);
}

// Requests already made are unaffected, since each carries its own copy of the answer.
void ScriptedNameService::clearScript()
{
    std::lock_guard lock(m_mutex);
    m_reverse.clear();
    m_forward.clear();
    m_reverse6.clear();
    m_forward6.clear();
}

// Decides only where later requests are queued. Completions already held stay held until released,
// and those already timed are still posted by the service's thread.
void ScriptedNameService::setManualCompletion(bool manual)
{
    std::lock_guard lock(m_mutex);
    m_manual = manual;
}

// Affects the asynchronous requests only; the blocking lookups do not read this flag.
void ScriptedNameService::refuseRequests(bool refuse)
{
    std::lock_guard lock(m_mutex);
    m_refuse = refuse;
}

std::size_t ScriptedNameService::pendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

// Releases in the order the requests were made; scripted delays play no part here. The completion
// leaves the queue under the lock but is delivered after it, so the target's post may itself start
// a request.
bool ScriptedNameService::completeNext()
{
    Completion c;
    {
        std::lock_guard lock(m_mutex);
        if (m_held.empty()) {
            return false;
        }
        c = std::move(m_held.front());
        m_held.pop_front();
    }
    deliver(c);
    return true;
}

// Releases the oldest held completion with this message number, out of turn if need be. Slot 3,
// for instance, is message 1126 + 3 = 1129.
bool ScriptedNameService::completeSlot(unsigned message)
{
    Completion c;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_held.begin(), m_held.end(),
                               [&](const Completion& h) { return h.message == message; });
        if (it == m_held.end()) {
            return false;
        }
        c = std::move(*it);
        m_held.erase(it);
    }
    deliver(c);
    return true;
}

void ScriptedNameService::completeAll()
{
    // The queue is looked at afresh each time, so requests that a delivery starts in manual mode
    // are released too.
    while (completeNext()) {
    }
}

// Waits until timed completions have been posted and their post calls have returned; held ones do
// not count. Calling it from within a post on the service's thread would wait forever, because
// that delivery is itself counted.
void ScriptedNameService::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_timed.empty() && m_delivering == 0; });
}

std::vector<ScriptedNameService::Request> ScriptedNameService::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t ScriptedNameService::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void ScriptedNameService::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

int ScriptedNameService::startup(SocketsInfo& info)
{
    info.description = "scripted name service";
    info.systemStatus = "Running";
    // Low byte major, high byte minor: 0x0101 reads as 1.1.
    info.highVersion = 0x0101;
    return 0;
}

void ScriptedNameService::cleanup() {}

bool ScriptedNameService::configure(const ResolverConfig&) { return true; }

// The caller holds m_mutex. The result is a copy, so it stays valid when the script changes after
// the lock is released.
ScriptedNameService::Answer ScriptedNameService::reverseAnswerLocked(std::uint32_t address) const
{
    auto it = m_reverse.find(address);
    return it != m_reverse.end() ? it->second : Answer{};
}

ScriptedNameService::Answer ScriptedNameService::forwardAnswerLocked(const std::string& name) const
{
    auto it = m_forward.find(lowered(name));
    return it != m_forward.end() ? it->second : Answer{};
}

std::uintptr_t ScriptedNameService::enqueue(Direction direction,
                                            std::string key,
                                            Answer answer,
                                            MessageTarget* target,
                                            unsigned message,
                                            unsigned char* buffer,
                                            int length)
{
    std::unique_lock lock(m_mutex);
    // A refused request is still logged, with handle 0, and gets no completion.
    if (m_refuse || !target || !buffer || length <= 0) {
        m_requests.push_back({direction, std::move(key), message, 0});
        return 0;
    }
    const std::uintptr_t handle = m_nextHandle++;
    m_requests.push_back({direction, std::move(key), message, handle});
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.delayMs);
    Completion c{target, message, handle, buffer, length, std::move(answer), due, m_nextSequence++};
    if (m_manual) {
        m_held.push_back(std::move(c));
        return handle;
    }
    m_timed.push_back(std::move(c));
    // Sorted by due time, then by order of request: of two requests made together with delays of
    // 50 and 0 ms, the second is posted first, while equal due times keep their order.
    std::stable_sort(m_timed.begin(), m_timed.end(), [](const Completion& a, const Completion& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    });
    lock.unlock();
    // The new completion may be due before the one run() is sleeping for, so it has to look again.
    // With no delay the completion can reach the target before the caller has received the handle.
    m_wake.notify_all();
    return handle;
}

std::uintptr_t ScriptedNameService::asyncGetHostByAddr(MessageTarget* target,
                                                       unsigned message,
                                                       std::uint32_t networkOrderAddress,
                                                       unsigned char* buffer,
                                                       int length)
{
    Answer answer;
    {
        // The lock covers only the lookup, because enqueue takes it again itself.
        std::lock_guard lock(m_mutex);
        answer = reverseAnswerLocked(networkOrderAddress);
    }
    return enqueue(Direction::AddressToName, toText(networkOrderAddress), std::move(answer), target,
                   message, buffer, length);
}

std::uintptr_t ScriptedNameService::asyncGetHostByName(
    MessageTarget* target, unsigned message, const char* name, unsigned char* buffer, int length)
{
    // A null name is looked up and logged as an empty one. The log keeps the caller's spelling;
    // only the lookup lowers it.
    const std::string key = name ? name : "";
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        answer = forwardAnswerLocked(key);
    }
    return enqueue(Direction::NameToAddress, key, std::move(answer), target, message, buffer,
                   length);
}

std::uintptr_t ScriptedNameService::asyncGetHostByAddr6(MessageTarget* target,
                                                        unsigned message,
                                                        const Ipv6Address& address,
                                                        unsigned char* buffer,
                                                        int length)
{
    const std::string key = toText6(address);
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_reverse6.find(key);
        answer = it != m_reverse6.end() ? it->second : Answer{};
    }
    answer.ipv6 = true;
    return enqueue(Direction::AddressToName6, key, std::move(answer), target, message, buffer,
                   length);
}

std::uintptr_t ScriptedNameService::asyncGetHostByName6(
    MessageTarget* target, unsigned message, const char* name, unsigned char* buffer, int length)
{
    const std::string key = name ? name : "";
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_forward6.find(lowered(key));
        answer = it != m_forward6.end() ? it->second : Answer{};
    }
    // Set for a name absent from the script as well, so that its default answer also counts as
    // IPv6 in deliver.
    answer.ipv6 = true;
    return enqueue(Direction::NameToAddress6, key, std::move(answer), target, message, buffer,
                   length);
}

bool ScriptedNameService::getHostByAddr(std::uint32_t networkOrderAddress,
                                        char* name,
                                        std::size_t capacity)
{
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        // Blocking lookups are logged with message 0 and handle 0, having neither.
        m_requests.push_back({Direction::AddressToName, toText(networkOrderAddress), 0, 0});
        answer = reverseAnswerLocked(networkOrderAddress);
    }
    if (answer.delayMs > 0) {
        // Sleeps without the lock, so other threads can go on making and completing requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    }
    if (answer.error != 0 || !answer.name || !name || capacity == 0) {
        return false;
    }
    // The result is ignored: a name cut to fit the buffer still counts as found.
    copyEscapedName(answer.name->data(), answer.name->size(), name, capacity);
    return true;
}

bool ScriptedNameService::getHostByName(const char* name, std::uint32_t* networkOrderAddress)
{
    const std::string key = name ? name : "";
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({Direction::NameToAddress, key, 0, 0});
        answer = forwardAnswerLocked(key);
    }
    if (answer.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    }
    if (answer.error != 0 || answer.addresses.empty()) {
        return false;
    }
    // The caller may pass null to learn only whether the name has an address.
    if (networkOrderAddress) {
        *networkOrderAddress = answer.addresses.front();
    }
    return true;
}

// Must be called without the lock. The buffer is written only for an answer without error, and
// before the post, since the target may read it as soon as the message arrives.
void ScriptedNameService::deliver(Completion& c)
{
    int error = c.answer.error;
    if (error == 0) {
        const char* name = c.answer.name ? c.answer.name->c_str() : nullptr;
        const auto length = static_cast<std::size_t>(c.length);
        const bool built = c.answer.ipv6
                               ? buildHostEntry6(c.buffer, length, name, c.answer.addresses6.data(),
                                                 c.answer.addresses6.size())
                               : buildHostEntry(c.buffer, length, name, c.answer.addresses.data(),
                                                c.answer.addresses.size());
        if (!built) {
            // The host entry did not fit into the caller's buffer, so the request ends in 11003
            // instead of success.
            error = kErrNoRecovery;
        }
    }
    // No outcome is given, so completionOutcome derives it from the error code: 11002 reads as
    // Timeout, 11003 as Refused.
    c.target->post(c.message, c.handle, makeCompletionLParam(error));
}

void ScriptedNameService::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_timed.empty()) {
            m_wake.wait(lock);
            continue;
        }
        // A copy, because enqueue may reorder or reallocate m_timed while the wait has the lock
        // released.
        const auto due = m_timed.front().due;
        if (std::chrono::steady_clock::now() < due) {
            m_wake.wait_until(lock, due);
            // Whether woken by time, by a new request or by the destructor, the loop tests m_stop
            // and the front of the queue again.
            continue;
        }
        Completion c = std::move(m_timed.front());
        m_timed.erase(m_timed.begin());
        // Counted under the same lock that removed the completion, so waitUntilIdle cannot see an
        // empty queue while a post is still to come.
        ++m_delivering;
        lock.unlock();
        deliver(c);
        lock.lock();
        --m_delivering;
        m_idle.notify_all();
    }
}

} // namespace tandril
