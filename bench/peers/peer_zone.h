// The peer bench's name space and its truth: every address of 10.0.0.0/16 is item i (10.0.b.c
// for i = b * 256 + c) with the host name h-b-c.bench.test, and a fixed mix of records makes
// answers differ by whether they are verified:
//
//   kind          PTR of 10.0.b.c       A of h-b-c.bench.test   share
//   Good          h-b-c.bench.test      10.0.b.c                70 %
//   NoPtr         (NXDOMAIN)            10.0.b.c                10 %
//   Nothing       (NXDOMAIN)            (NXDOMAIN)               8 %
//   ForeignA      h-b-c.bench.test      the partner's address    6 %   (partner: i ^ 1)
//   PtrWithoutA   x-b-c.bench.test      10.0.b.c                 6 %   (x-b-c has no A)
//
// The kind of an item comes from a hash of i, so any range of items holds the mix.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tandril::bench::peers {

constexpr int kItemSpace = 65536;
constexpr const char* kDomain = "bench.test";

enum class Kind { Good, NoPtr, Nothing, ForeignA, PtrWithoutA };

Kind kindOf(int i);

// 10.0.b.c in network byte order.
std::uint32_t itemAddress(int i);
// "10.0.b.c".
std::string itemDotted(int i);
// "h-b-c.bench.test".
std::string itemName(int i);
// "c.b.0.10.in-addr.arpa".
std::string itemReverseName(int i);

// The item of a dotted address or of a name h-b-c.bench.test (a trailing dot allowed, case
// ignored), -1 for anything else.
int itemOfDotted(const std::string& text);
int itemOfName(const std::string& name);

// What the zones answer: the PTR name of item i ("" for none) and the A record of a name as
// a dotted address ("" for none).
std::string ptrOf(int i);
std::string addressOfName(const std::string& name);

// The right answer for item i: reverse, the host name ("" when there is none, or, verified,
// when the name's address is not the item's); forward, the dotted address of itemName(i)
// ("" when there is none, or, verified, when that address's name is not the item's).
std::string reverseTruth(int i, bool verified);
std::string forwardTruth(int i, bool verified);

// The records of the reverse zone 10.in-addr.arpa and of the forward zone bench.test.
void writeZoneRecords(std::ostream& reverse, std::ostream& forward);

// A reverse name that answers NOERROR once the zones are loaded.
std::string readyReverseName();

} // namespace tandril::bench::peers
