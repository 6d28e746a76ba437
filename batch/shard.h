// Splitting a sweep over N machines: which of N shards an item belongs to, and the --shard
// value that names this machine's shard. Pure functions; every machine and every release must
// agree on them, so the hash is fixed here and in the manual (docs/manual.md, "A sweep on many
// machines").
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandril {

// 64-bit FNV-1a: offset basis 14695981039346656037, prime 1099511628211 (the FNV reference,
// http://www.isthe.com/chongo/tech/comp/fnv/); each byte is XORed in, then multiplied.
inline constexpr std::uint64_t kFnv1a64OffsetBasis = 14695981039346656037ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ULL;

std::uint64_t fnv1a64(const void* data, std::size_t length);

// The shard of an address: the FNV-1a hash of its normalised text (dotted decimal, or the
// RFC 5952 text of an IPv6 address) modulo count (count >= 1).
std::uint64_t shardOfAddress(const char* text, std::size_t length, std::uint64_t count);
// The shard of a host name: the same over the name with ASCII letters folded to lower case,
// so that every spelling of one name falls in one shard.
std::uint64_t shardOfName(const char* name, std::size_t length, std::uint64_t count);

// The shard of each address of a walk, as shardOfAddress gives it for the address's dotted
// text, without writing the text: the hash of the first three groups ("10.0.0.") is kept
// while they stay the same, so a probe of a whole range pays for the last group alone.
class AddressShards
{
public:
    explicit AddressShards(std::uint64_t count) : m_count(count) {}
    // value: the address in host order (the first group in the most significant byte).
    std::uint64_t shardOf(std::uint32_t value);

private:
    std::uint64_t m_count;
    std::uint32_t m_prefix = 0;
    bool m_prefixKnown = false;
    std::uint64_t m_prefixHash = 0;
};

// This run's part of the sweep: index from 0 to count - 1. The default is the whole sweep.
struct ShardChoice
{
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

enum class ShardValueError {
    None,
    Empty,         // "--shard=" with nothing after it
    NotIndexSlash, // not two whole numbers with a slash between them
    TooLarge,      // a number above 18446744073709551615
    NoShards,      // N is 0
    IndexTooLarge, // K is N or more
};

// Reads a --shard value "K/N": K and N decimal digits only (no sign, blank or other byte),
// N at least 1, K below N. On an error out is unchanged.
ShardValueError parseShardValue(const char* text, ShardChoice& out);

// Why a value was refused, for the message "--shard=VALUE: <reason>"; "" for None.
const char* shardValueErrorText(ShardValueError error);

} // namespace tandril
