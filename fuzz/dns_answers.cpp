// The DNS answer parser (PTR, A and AAAA) on any message, and the way a name goes on from it:
// an answer's name is hostname text of whole escapes, encodes back to a name of at most 255
// bytes whose escaped text is the same, fits a host entry, and copied into a smaller field is
// cut between escapes.
// The input is also read as name text for the query encoder, whose names escape and encode
// back to the same bytes.
#include "nameservice/dns_message.h"
#include "nameservice/name_service.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace tandril;

[[noreturn]] void fail(const char* what, const char* name)
{
    std::fprintf(stderr, "dns_answers: %s: \"%s\"\n", what, name);
    std::abort();
}

bool plain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
           || c == '_' || c == '/';
}

// Plain bytes, \DDD escapes (DDD at most 255) and dots between non-empty labels.
bool wellFormed(const char* name)
{
    std::size_t label = 0;
    for (const char* p = name; *p; ++p) {
        if (*p == '.') {
            if (label == 0 || p[1] == '\0') {
                return false;
            }
            label = 0;
        } else if (*p == '\\') {
            for (int i = 1; i <= 3; ++i) {
                if (p[i] < '0' || p[i] > '9') {
                    return false;
                }
            }
            if ((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0') > 255) {
                return false;
            }
            p += 3;
            ++label;
        } else if (plain(static_cast<unsigned char>(*p))) {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

// A name the parser gave: it reads back to itself and goes into a host entry and a field whole
// or cut between escapes.
void checkName(const char* name, std::size_t fieldCapacity)
{
    if (!wellFormed(name)) {
        fail("not well-formed text", name);
    }
    if (name[0] == '\0') {
        return; // the root: no name at all
    }
    dns::WireName wire;
    bool absolute = false;
    int separators = 0;
    if (!dns::encodeName(name, &wire, &absolute, &separators) || absolute || wire.length > 255) {
        fail("does not encode back", name);
    }
    char again[dns::kEscapedNameCapacity];
    if (!dns::escapeName(wire, again, sizeof again) || std::strcmp(again, name) != 0) {
        fail("does not escape back to itself", name);
    }
    alignas(8) unsigned char reply[kReplyBufferSize];
    const std::uint32_t address = 0x0100000a;
    if (!buildHostEntry(reply, kReplyBufferLength, name, &address, 1)
        || std::strcmp(hostEntryName(reply, kReplyBufferLength), name) != 0) {
        fail("does not fit a host entry", name);
    }
    auto field = std::make_unique<char[]>(fieldCapacity);
    const std::size_t length = std::strlen(name);
    const bool whole = copyEscapedName(name, length, field.get(), fieldCapacity);
    const std::size_t kept = std::strlen(field.get());
    if (whole != (length < fieldCapacity) || std::strncmp(field.get(), name, kept) != 0
        || (whole && kept != length) || !wellFormed(field.get())
        || (!whole && kept + 4 + 1 < fieldCapacity && kept + 4 <= length)) {
        fail("is not cut between escapes", name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Cut capacities from the last byte, so that the message itself stays intact.
    const std::size_t fieldCapacity = 1 + (size ? data[size - 1] : 0) * 4;
    const std::size_t nameCapacity = 1 + (size ? data[size - 1] : 0) * 5;

    char name[dns::kEscapedNameCapacity];
    if (dns::parsePtrAnswer(data, size, name, sizeof name) == 0) {
        checkName(name, fieldCapacity);
    }
    std::uint32_t addresses[dns::kMaxAddresses];
    std::size_t count = 0;
    const int error =
        dns::parseAAnswer(data, size, name, sizeof name, addresses, dns::kMaxAddresses, &count);
    if (count > dns::kMaxAddresses || (error == 0) != (count > 0)) {
        fail("an address count that does not match the outcome", "");
    }
    if (error == 0) {
        checkName(name, fieldCapacity);
    }
    Ipv6Address addresses6[dns::kMaxAddresses];
    std::size_t count6 = 0;
    const int error6 = dns::parseAaaaAnswer(data, size, name, sizeof name, addresses6,
                                            dns::kMaxAddresses, &count6);
    if (count6 > dns::kMaxAddresses || (error6 == 0) != (count6 > 0)) {
        fail("an IPv6 address count that does not match the outcome", "");
    }
    if (error6 == 0) {
        checkName(name, fieldCapacity);
        // The entry built of the answer gives its first address back, and no IPv4 one.
        alignas(8) unsigned char reply[kReplyBufferSize];
        Ipv6Address first{};
        std::uint32_t v4 = 0;
        if (!buildHostEntry6(reply, kReplyBufferLength, name, addresses6, count6)
            || !hostEntryFirstAddress6(reply, kReplyBufferLength, &first)
            || std::memcmp(&first, &addresses6[0], sizeof first) != 0
            || hostEntryFirstAddress(reply, kReplyBufferLength, &v4)) {
            fail("an AAAA answer that does not go through a host entry", name);
        }
    }
    // A name field too small for the name: refused, never overrun.
    auto small = std::make_unique<char[]>(nameCapacity);
    if (dns::parsePtrAnswer(data, size, small.get(), nameCapacity) == 0) {
        checkName(small.get(), fieldCapacity);
    }

    // The same bytes as the text of a name to ask for.
    const std::string text(
        reinterpret_cast<const char*>(data),
        strnlen(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 1100)));
    dns::WireName wire;
    bool absolute = false;
    int separators = 0;
    if (dns::encodeName(text.c_str(), &wire, &absolute, &separators)) {
        if (wire.length == 0 || wire.length > 255 || wire.bytes[wire.length - 1] != 0) {
            fail("an encoded name out of shape", text.c_str());
        }
        char escaped[dns::kEscapedNameCapacity];
        if (!dns::escapeName(wire, escaped, sizeof escaped)) {
            fail("an encoded name that cannot be escaped", text.c_str());
        }
        dns::WireName back;
        if (wire.length > 1
            && (!dns::encodeName(escaped, &back, &absolute, &separators)
                || back.length != wire.length
                || std::memcmp(back.bytes, wire.bytes, wire.length) != 0)) {
            fail("escaped text that encodes to other bytes", escaped);
        }
        unsigned char query[dns::kMaxQuerySize];
        if (dns::buildQuery(wire, 1, query, sizeof query) != 12 + wire.length + 4) {
            fail("a query of the wrong length", text.c_str());
        }
    }
    return 0;
}
