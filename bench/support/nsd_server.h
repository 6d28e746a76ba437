// Debian's NSD as the benchmarks' authoritative server: a temporary directory with the zones
// and a configuration, the server in the foreground as a child, ready once it answers the
// PTR query for the first address, stopped with SIGTERM when the object goes.
#pragma once

#include "bench/support/bench_util.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>

namespace tandril::bench {

constexpr const char* kNsdPath = "/usr/sbin/nsd";

// True when the NSD binary is installed.
bool nsdAvailable();

// The default host label of address number i: "host-<i>".
std::string hostLabel(int i);

struct NsdOptions
{
    // Records: the PTR of address(i) is <label(i)>.<domain>. for i below records. The
    // addresses are in 10.0.0.0/8 (the reverse zone is 10.in-addr.arpa).
    int records = 0;
    std::uint32_t (*address)(int) = addressOf; // network byte order
    std::string (*label)(int) = hostLabel;
    std::string domain = "bench.example";
    bool forwardZone = false; // also the A records of the names, and ns.<domain>
    // When set, writes the records of both zones in place of the records above (the zones'
    // SOA and NS lines are already written; names relative to the zones' origins or absolute).
    std::function<void(std::ostream& reverse, std::ostream& forward)> writeRecords;
    // The PTR name whose NOERROR answer tells that the zones are loaded; "" for the first
    // address's.
    std::string readyName;
    int serverCount = 4; // NSD server processes
    std::string listenAddress = "127.0.0.1";
    // 0: a free port, picked again when another process takes it first; else only this one.
    std::uint16_t port = 0;
};

class NsdServer
{
public:
    explicit NsdServer(NsdOptions options);
    ~NsdServer();
    NsdServer(const NsdServer&) = delete;
    NsdServer& operator=(const NsdServer&) = delete;

    // True when the server answered within its start time.
    bool running() const { return m_pid > 0; }
    const std::string& address() const { return m_options.listenAddress; }
    std::uint16_t port() const { return m_port; }
    // "address:port" for a resolver configuration.
    std::string endpoint() const;
    // NSD's own log and what it wrote on stdout and stderr.
    std::string log() const;

private:
    void writeZones() const;
    void writeConfig() const;
    void launch();

    NsdOptions m_options;
    std::string m_dir;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

} // namespace tandril::bench
