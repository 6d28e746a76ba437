// The name service on c-ares: PTR and A queries over channels owned by one event thread,
// the hosts file consulted first, the search list and timeouts as the system resolver takes
// them.
#pragma once

#include "nameservice/name_service.h"

#include <memory>
#include <string>
#include <vector>

namespace tandril {

// The backend; startup() starts its event thread. Completions are posted from that thread.
// cleanup() ends requests still outstanding with kErrTryAgain completions, so a target must
// outlive cleanup(). The requests that can be outstanding at once are the configuration's
// lookupsInFlight plus a few for the blocking lookups, at least kCaresMaxRequests; the pool
// is made by the constructor and grown by configure(), never per request. Beyond it a
// request does not start (handle 0). Requests are spread over the configured servers, each
// with its own window of queries in flight, never more than lookupsInFlight on one server,
// and at most queriesPerSecond queries leave per second when that is set.
std::unique_ptr<NameService> makeCaresNameService(const ResolverConfig& config);

inline constexpr int kCaresMaxRequests = 64;

// Splits the settings value of "name_servers" ("10.0.0.1, 10.0.0.2:5353 [::1]:53") at commas
// and blanks. False (out unchanged) when an entry is neither "address" nor "address:port"
// with a port of 1 to 65535 (IPv6 addresses in brackets when a port follows).
bool parseNameServerList(const std::string& text, std::vector<std::string>& out);

// The per-try timeout and number of tries in effect: the configuration's own values, else
// the "options timeout:" (seconds, at most 30) and "attempts:" (at most 5) of its resolv.conf,
// else 5000 ms and 2 tries.
struct ResolverTiming
{
    int timeoutMs;
    int tries;
};
ResolverTiming effectiveTiming(const ResolverConfig& config);

} // namespace tandril
