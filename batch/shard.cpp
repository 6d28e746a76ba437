// Shards of a sweep. The hash is 64-bit FNV-1a over the item's key bytes: simple enough to
// be written again in any script that wants to know where an item went, and fixed for good,
// since a change would move items between the parts of sweeps already under way.
#include "batch/shard.h"

namespace tandril {

namespace {

// An item's text is hashed to 64 bits, and the remainder by the number of parts picks its part.
// Host names are folded byte by byte on the way into the hash, while address text is hashed as
// given. AddressShards reaches the same result from a number by continuing a stored hash of the
// first three groups, so its digits must match the dotted text exactly. It changes that stored
// state as it goes, so threads must not share one object without a lock. Apart from this, the K/N
// text is parsed into the index and count that a run compares against.
unsigned char folded(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A decimal number filling [p, end): false when empty, not all digits, or above 2^64 - 1
// (too large then set).
bool readNumber(const char* p, const char* end, std::uint64_t& value, bool& tooLarge)
{
    if (p == end) {
        return false;
    }
    std::uint64_t v = 0;
    bool over = false;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Tests before multiplying, since the product itself could wrap. With v at
        // 1844674407370955161 a next digit of 5 still fits and a 6 does not. Once over is set, v
        // no longer means anything.
        if (v > (UINT64_MAX - digit) / 10) {
            over = true; // keep reading: a later non-digit makes it no number at all
        } else {
            v = v * 10 + digit;
        }
    }
    // One flag serves both numbers of K/N, so a second number that fits must not clear it.
    tooLarge = tooLarge || over;
    value = v;
    return true;
}

} // namespace

// The product wraps modulo 2^64, as FNV-1a needs and unsigned arithmetic guarantees. Bytes are
// read as unsigned so that those from 0x80 up are not sign-extended into the hash. No bytes at all
// give the offset basis.
std::uint64_t fnv1a64(const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t hash = kFnv1a64OffsetBasis;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= p[i];
        hash *= kFnv1a64Prime;
    }
    return hash;
}

std::uint64_t shardOfAddress(const char* text, std::size_t length, std::uint64_t count)
{
    return fnv1a64(text, length) % count;
}

std::uint64_t shardOfName(const char* name, std::size_t length, std::uint64_t count)
{
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    std::uint64_t hash = kFnv1a64OffsetBasis;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= folded(p[i]);
        hash *= kFnv1a64Prime;
    }
    return hash % count;
}

std::uint64_t AddressShards::shardOf(std::uint32_t value)
{
    const std::uint32_t prefix = value >> 8;
    // The flag is needed because prefix 0 is a real one, that of 0.0.0.x, and equals the initial
    // m_prefix.
    if (!m_prefixKnown || prefix != m_prefix) {
        char text[16];
        std::size_t n = 0;
        auto group = [&](unsigned g) {
            if (g >= 100) {
                text[n++] = static_cast<char>('0' + g / 100);
            }
            if (g >= 10) {
                // The test is on the whole group, so an inner zero is kept: 205 gives 2, 0 and 5.
                text[n++] = static_cast<char>('0' + g / 10 % 10);
            }
            text[n++] = static_cast<char>('0' + g % 10);
        };
        group(prefix >> 16);
        text[n++] = '.';
        group((prefix >> 8) & 255);
        text[n++] = '.';
        group(prefix & 255);
        text[n++] = '.';
        m_prefixHash = fnv1a64(text, n);
        m_prefix = prefix;
        m_prefixKnown = true;
    }
    const unsigned last = value & 255;
    std::uint64_t hash = m_prefixHash;
    auto add = [&hash](unsigned digit) {
        hash ^= static_cast<unsigned char>('0' + digit);
        hash *= kFnv1a64Prime;
    };
    if (last >= 100) {
        add(last / 100);
    }
    if (last >= 10) {
        add(last / 10 % 10);
    }
    add(last % 10);
    return hash % m_count;
}

// The first slash divides the text, so "1/2/3" fails on its second part "2/3". Form is judged
// before size and a zero count before the index, so "0/0" reports NoShards and "4/4"
// IndexTooLarge.
ShardValueError parseShardValue(const char* text, ShardChoice& out)
{
    if (!text || *text == '\0') {
        return ShardValueError::Empty;
    }
    const char* slash = text;
    while (*slash != '\0' && *slash != '/') {
        ++slash;
    }
    if (*slash != '/') {
        return ShardValueError::NotIndexSlash;
    }
    const char* end = slash + 1;
    while (*end != '\0') {
        ++end;
    }
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool tooLarge = false;
    if (!readNumber(text, slash, index, tooLarge) || !readNumber(slash + 1, end, count, tooLarge)) {
        return ShardValueError::NotIndexSlash;
    }
    if (tooLarge) {
        return ShardValueError::TooLarge;
    }
    if (count == 0) {
        return ShardValueError::NoShards;
    }
    if (index >= count) {
        return ShardValueError::IndexTooLarge;
    }
    out.index = index;
    out.count = count;
    return ShardValueError::None;
}

const char* shardValueErrorText(ShardValueError error)
{
    // The texts are literals, so the caller must not free them.
    switch (error) {
    case ShardValueError::None:
        return "";
    case ShardValueError::Empty:
        return "no value; give K/N, this run's part K (0 to N-1) of N parts";
    case ShardValueError::NotIndexSlash:
        return "not K/N: two whole numbers with a slash between them, such as 0/4";
    case ShardValueError::TooLarge:
        return "a number above 18446744073709551615";
    case ShardValueError::NoShards:
        return "N is 0; a sweep has at least one part";
    case ShardValueError::IndexTooLarge:
        return "K must be below N: the parts are numbered from 0 to N-1";
    }
    return "";
}

} // namespace tandril
