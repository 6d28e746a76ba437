// The judgement of one run of hex digits and colons found in free text (see ipv6_scan.h for
// the rules and the manual's section "IPv6 addresses" for the table of cases). Runs get here
// rarely: only those that hold a colon and lie in a window with a "::" or seven colons.
#include "batch/ipv6_scan.h"

#include "address/ipv6.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TANDRIL_X86 1
#endif

namespace tandril {

namespace {

// Seven colons of window (bits 0..63) and next (64..127), each within five bytes of the one
// before (at most four hex digits between them).
bool hasColonChain(std::uint64_t window, std::uint64_t next)
{
    std::uint64_t lo = window;
    std::uint64_t hi = next;
    for (int k = 1; k < 7 && (lo | hi) != 0; ++k) {
        // Bit i: a colon at i + 1 .. i + 5 begins a chain of k colons.
        const std::uint64_t lo2 = lo >> 1 | hi << 63 | lo >> 2 | hi << 62;
        const std::uint64_t hi2 = hi >> 1 | hi >> 2;
        const std::uint64_t nearLo = lo2 | lo2 >> 2 | hi2 << 62 | lo >> 5 | hi << 59;
        const std::uint64_t nearHi = hi2 | hi2 >> 2 | hi >> 5;
        lo = window & nearLo;
        hi = next & nearHi;
    }
    return (lo | hi) != 0;
}

// An address needs a "::" or seven colons at most four hex digits apart. A run that starts in
// a window lies within that window and the next one (it is at most kIpv6RunLimit bytes long),
// so a window is quiet when the two hold neither. Both tests rarely hold, so they are taken
// together to keep the branch predictable.
inline bool mayHoldAddress(std::uint64_t window, int windowCount, std::uint64_t next, int nextCount)
{
    const std::uint64_t doubled =
        (window & (window >> 1)) | (next & (next >> 1)) | ((window >> 63) & next);
    if ((doubled != 0) | (windowCount + nextCount >= 7)) {
        return doubled != 0 || hasColonChain(window, next);
    }
    return false;
}

#if defined(TANDRIL_X86)

int bitCount(std::uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

std::uint64_t colonMaskSse2(const unsigned char* p)
{
    const __m128i colon = _mm_set1_epi8(':');
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        mask |= static_cast<std::uint64_t>(
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, colon))))
                << (16 * i);
    }
    return mask;
}

const unsigned char* passQuietSse2(const unsigned char* p, const unsigned char* end)
{
    std::uint64_t window = colonMaskSse2(p);
    int windowCount = bitCount(window);
    std::uint64_t next = colonMaskSse2(p + 64);
    int nextCount = bitCount(next);
    while (!mayHoldAddress(window, windowCount, next, nextCount)) {
        p += 64;
        if (end - p < 128) {
            break;
        }
        window = next;
        windowCount = nextCount;
        next = colonMaskSse2(p + 64);
        nextCount = bitCount(next);
    }
    return p;
}

[[gnu::target("avx2,popcnt")]] std::uint64_t colonMaskAvx2(const unsigned char* p)
{
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, colon)));
    const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, colon)));
    return static_cast<std::uint64_t>(hi) << 32 | lo;
}

[[gnu::target("avx2,popcnt")]] const unsigned char* passQuietAvx2(const unsigned char* p,
                                                                  const unsigned char* end)
{
    std::uint64_t window = colonMaskAvx2(p);
    int windowCount = __builtin_popcountll(window);
    std::uint64_t next = colonMaskAvx2(p + 64);
    int nextCount = __builtin_popcountll(next);
    while (!mayHoldAddress(window, windowCount, next, nextCount)) {
        p += 64;
        if (end - p < 128) {
            break;
        }
        window = next;
        windowCount = nextCount;
        next = colonMaskAvx2(p + 64);
        nextCount = __builtin_popcountll(next);
    }
    return p;
}

using PassQuiet = const unsigned char* (*)(const unsigned char*, const unsigned char*);

PassQuiet choosePassQuiet()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
        return &passQuietAvx2;
    }
    return &passQuietSse2;
}

#endif

// Eight groups of exactly two hex digits and no "::": the colon form of a hardware address.
bool looksLikeHardwareAddress(const char* text, std::size_t length)
{
    if (length != 23) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if ((text[i] == ':') != (i % 3 == 2)) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace ipv6_scan_detail {

const unsigned char* passQuietWindows(const unsigned char* p, const unsigned char* end)
{
#if defined(TANDRIL_X86)
    static const PassQuiet pass = choosePassQuiet();
    return pass(p, end);
#else
    (void)end;
    return p;
#endif
}

} // namespace ipv6_scan_detail

bool judgeIpv6Run(const char* run,
                  std::size_t runLength,
                  Ipv6Edge before,
                  Ipv6Edge after,
                  std::size_t& start,
                  std::size_t& length)
{
    if (runLength == 0 || runLength > kIpv6RunLimit || before == Ipv6Edge::Dot) {
        return false;
    }
    std::size_t s = 0;
    std::size_t e = runLength;
    const void* firstColon = std::memchr(run, ':', runLength);
    if (!firstColon) {
        return false;
    }
    if (before == Ipv6Edge::Word) {
        // The part before the first colon ends the word before the run.
        const auto i = static_cast<std::size_t>(static_cast<const char*>(firstColon) - run);
        if (i + 1 < runLength && run[i + 1] == ':') {
            return false;
        }
        s = i + 1;
    } else if (run[0] == ':' && !(runLength > 1 && run[1] == ':')) {
        s = 1;
    }
    if (after == Ipv6Edge::Word) {
        // The part after the last colon begins the word after the run.
        std::size_t j = e;
        while (j > s && run[j - 1] != ':') {
            --j;
        }
        if (j == s) {
            return false; // no colon left
        }
        if (j - 1 > s && run[j - 2] == ':') {
            return false;
        }
        e = j - 1;
    } else if (e > s && run[e - 1] == ':' && !(e - s > 1 && run[e - 2] == ':')) {
        --e;
    }
    if (e <= s) {
        return false;
    }
    Ipv6Address address;
    if (!parseIpv6(run + s, e - s, address) || isUnspecified(address) || isIpv4Mapped(address)
        || looksLikeHardwareAddress(run + s, e - s)) {
        return false;
    }
    start = s;
    length = e - s;
    return true;
}

} // namespace tandril
