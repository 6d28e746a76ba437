// Picking IPv6 addresses out of free text, fed one buffer at a time, beside the reverse
// batch's dotted-quad scanner (item_scan.h) and with the same shape of interface.
//
// A candidate is a run: a maximal stretch of hex digits and colons that holds a colon. The
// byte before the run, the byte after it (and, after a dot, the next one) decide which part
// of the run, if any, is an address:
//   - a run of more than kIpv6RunLimit bytes, or one right after a dot, is none;
//   - a run followed by a dot and a letter, digit or underscore is none (a dotted quad tail
//     such as ::ffff:192.0.2.1 is left to the dotted-quad scanner, which takes 192.0.2.1);
//   - glued to a word (a letter, digit or underscore right before it), the run loses what
//     comes before its first colon and that colon ("node:2001:db8::1"), and is none when
//     that colon begins a "::" ("std::vector"); glued to a word after it, it loses what
//     follows its last colon and that colon, and is none when that colon ends a "::";
//   - otherwise a single colon at either end is punctuation and dropped ("::1:" gives ::1);
//   - what is left must read as an address of eight groups or with one "::" (parseIpv6, no
//     dotted tail), and is still none when it is the unspecified address "::" in any
//     spelling, an IPv4-mapped address written in hex (::ffff:c000:201), or eight groups of
//     exactly two hex digits (a hardware address such as 00:1a:2b:ff:fe:3c:4d:5e);
//   - a taken address followed by "%" has a zone: the letters, digits and ". _ ~ -" after
//     the "%" are dropped and not scanned.
// The item is the address text as written, without its zone. Bytes above 127 are neither
// letters nor digits here, as for the dotted-quad scanner.
//
// Most of a log holds no address at all, so the scanner looks at 64-byte windows through
// their colon masks first: a window whose runs could hold an address has a "::" or at least
// seven colons within itself and the next window (every run that can give an address is at
// most kIpv6RunLimit bytes long), and only such windows are read byte by byte. The items and
// counts are those of a byte-by-byte reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tandril {

// The longest run that can give an address: 39 characters of the longest text, and a group
// of up to four hex digits with its colon glued to a word on either side.
inline constexpr std::size_t kIpv6RunLimit = 49;

// What stands beside a run: a letter, digit or underscore; a dot; anything else (the start
// or end of the input included).
enum class Ipv6Edge : unsigned char {
    Other,
    Word,
    Dot,
};

// Decides one run of hex digits and colons with the byte classes beside it (a dot after it
// counts as Other here: the scanner itself looks at the byte after that dot). When an
// address is taken, start and length give its text inside run.
bool judgeIpv6Run(const char* run,
                  std::size_t runLength,
                  Ipv6Edge before,
                  Ipv6Edge after,
                  std::size_t& start,
                  std::size_t& length);

namespace ipv6_scan_detail {

enum : unsigned char {
    kRun = 1,  // hex digit or colon
    kWord = 2, // letter, digit, underscore
    kZone = 4, // letter, digit, '.', '_', '~', '-'
};

struct ClassTable
{
    unsigned char bits[256] = {};
    constexpr ClassTable()
    {
        for (int c = '0'; c <= '9'; ++c) {
            bits[c] = kRun | kWord | kZone;
        }
        for (int c = 'a'; c <= 'z'; ++c) {
            bits[c] = kWord | kZone | (c <= 'f' ? kRun : 0);
            bits[c - 'a' + 'A'] = bits[c];
        }
        bits[static_cast<unsigned char>(':')] = kRun;
        bits[static_cast<unsigned char>('_')] = kWord | kZone;
        bits[static_cast<unsigned char>('.')] = kZone;
        bits[static_cast<unsigned char>('~')] = kZone;
        bits[static_cast<unsigned char>('-')] = kZone;
    }
};
inline constexpr ClassTable kClasses{};

inline Ipv6Edge edgeOf(unsigned char c)
{
    if (kClasses.bits[c] & kWord) {
        return Ipv6Edge::Word;
    }
    return c == '.' ? Ipv6Edge::Dot : Ipv6Edge::Other;
}

// From p, between runs and at least 128 bytes before end, passes over 64-byte windows that
// cannot hold an address (see the top of this file) while two windows remain. Returns the
// first window that may, or the position where fewer than 128 bytes remain. Uses AVX2 where
// the processor has it, else SSE2; without either it passes over nothing.
const unsigned char* passQuietWindows(const unsigned char* p, const unsigned char* end);

} // namespace ipv6_scan_detail

class Ipv6Scanner
{
public:
    // Characters handled so far (every byte fed before a stop).
    std::uint64_t charactersRead() const { return m_charactersRead; }

    // Feeds bytes. For each address taken, calls onItem(text, length, charactersRead) where
    // text is NUL-terminated and charactersRead counts the byte that settled the item (the
    // byte after the run, or the byte after its dot). When onItem returns false the feed
    // stops right after that byte; the return value is the number of bytes handled.
    template <class OnItem>
    std::size_t feed(const unsigned char* data, std::size_t length, OnItem&& onItem)
    {
        const unsigned char* p = data;
        const unsigned char* const end = data + length;
        const std::uint64_t base = m_charactersRead;
        while (p < end) {
            // Inside a run (or a zone, or after a dot) only until the state allows windows
            // again; the last 127 bytes of a feed byte by byte.
            const unsigned char* stopAt = p;
            if (m_state == State::Idle || m_state == State::Discard) {
                stopAt = end;
                if (end - p >= 128) {
                    p = skipQuietWindows(p, end);
                    stopAt = p + 64 <= end ? p + 64 : end;
                }
            }
            // Byte by byte through a window that may hold an address, and on until the
            // state allows windows again. The loops inside do what steps one byte at a time
            // would do, a stretch at a time.
            const auto& bits = ipv6_scan_detail::kClasses.bits;
            while (p < end) {
                if (m_state == State::Idle) {
                    if (p >= stopAt) {
                        break;
                    }
                    // Runs without a colon give nothing: on to the run of the next colon,
                    // or to the run that reaches stopAt.
                    const void* colon = std::memchr(p, ':', static_cast<std::size_t>(stopAt - p));
                    const unsigned char* s =
                        colon ? static_cast<const unsigned char*>(colon) : stopAt;
                    while (s > p && (bits[s[-1]] & ipv6_scan_detail::kRun)) {
                        --s;
                    }
                    if (s != p) {
                        m_previous = s[-1];
                        p = s;
                        if (p == stopAt) {
                            break;
                        }
                    }
                } else if (m_state == State::InRun) {
                    p = collectRun(p, end);
                    if (p == end) {
                        break;
                    }
                } else if (m_state == State::Discard) {
                    if (p >= stopAt) {
                        break;
                    }
                    while (p < end && (bits[*p] & ipv6_scan_detail::kRun)) {
                        ++p;
                    }
                    if (p == end) {
                        break;
                    }
                }
                if (step(*p++)) {
                    const std::uint64_t read = base + static_cast<std::uint64_t>(p - data);
                    if (!onItem(static_cast<const char*>(m_item), m_itemLength, read)) {
                        m_charactersRead = read;
                        return static_cast<std::size_t>(p - data);
                    }
                }
            }
        }
        m_charactersRead = base + length;
        return length;
    }

    // The end of the input settles the last run.
    template <class OnItem> void finish(OnItem&& onItem)
    {
        bool taken = false;
        if (m_state == State::InRun) {
            taken = settleRun(Ipv6Edge::Other);
        } else if (m_state == State::AfterDot) {
            taken = true;
        }
        if (taken) {
            onItem(static_cast<const char*>(m_item), m_itemLength, m_charactersRead);
        }
        clear();
    }

    // Forgets a partly read run (a cancel, or the end of one input).
    void clear()
    {
        m_state = State::Idle;
        m_previous = 0;
        m_runLength = 0;
        m_colons = 0;
        m_double = false;
    }

private:
    enum class State : unsigned char {
        Idle,     // between runs; m_previous is the last byte
        InRun,    // collecting a run in m_run
        AfterDot, // m_item was taken, a dot followed: the next byte decides
        InZone,   // skipping the zone after a taken address
        Discard,  // inside a run that gives no address
    };

    // One byte through the state machine; true when it settles a taken address (m_item).
    bool step(unsigned char c)
    {
        using namespace ipv6_scan_detail;
        const unsigned char bits = kClasses.bits[c];
        switch (m_state) {
        case State::Idle:
            idleByte(c, bits);
            return false;
        case State::InRun:
            if (bits & kRun) {
                if (m_runLength == kIpv6RunLimit) {
                    m_state = State::Discard;
                } else {
                    collect(c);
                }
                return false;
            }
            return endRun(c, bits);
        case State::AfterDot:
            m_state = State::Idle;
            idleByte(c, bits);
            return !(bits & kWord);
        case State::InZone:
            if (bits & kZone) {
                m_previous = c;
            } else {
                m_state = State::Idle;
                idleByte(c, bits);
            }
            return false;
        case State::Discard:
            if (!(bits & kRun)) {
                m_state = State::Idle;
                m_previous = c;
            }
            return false;
        }
        return false;
    }

    // The run's bytes from p on, up to the limit; returns the first byte not taken.
    const unsigned char* collectRun(const unsigned char* p, const unsigned char* end)
    {
        const auto& bits = ipv6_scan_detail::kClasses.bits;
        const std::size_t room = kIpv6RunLimit - m_runLength;
        const unsigned char* limit = static_cast<std::size_t>(end - p) > room ? p + room : end;
        // Locals, so that the loop keeps them in registers.
        std::size_t colons = m_colons;
        bool doubled = m_double;
        bool lastColon = m_run[m_runLength - 1] == ':';
        const unsigned char* q = p;
        while (q < limit && (bits[*q] & ipv6_scan_detail::kRun)) {
            const bool colon = *q == ':';
            colons += colon;
            doubled = doubled || (colon && lastColon);
            lastColon = colon;
            ++q;
        }
        std::memcpy(m_run + m_runLength, p, static_cast<std::size_t>(q - p));
        m_runLength += static_cast<std::size_t>(q - p);
        m_colons = colons;
        m_double = doubled;
        return q;
    }

    // One more byte of a run below the limit.
    void collect(unsigned char c)
    {
        if (c == ':') {
            ++m_colons;
            m_double = m_double || m_run[m_runLength - 1] == ':';
        }
        m_run[m_runLength++] = static_cast<char>(c);
    }

    void idleByte(unsigned char c, unsigned char bits)
    {
        if (bits & ipv6_scan_detail::kRun) {
            m_before = ipv6_scan_detail::edgeOf(m_previous);
            m_run[0] = static_cast<char>(c);
            m_runLength = 1;
            m_colons = c == ':';
            m_double = false;
            m_state = State::InRun;
        } else {
            m_previous = c;
        }
    }

    // The run ended at c.
    bool endRun(unsigned char c, unsigned char bits)
    {
        m_state = State::Idle;
        m_previous = c;
        if (m_colons == 0) {
            return false;
        }
        const bool word = bits & ipv6_scan_detail::kWord;
        if (!settleRun(word ? Ipv6Edge::Word : Ipv6Edge::Other)) {
            return false;
        }
        if (c == '.') {
            m_state = State::AfterDot;
            return false;
        }
        if (c == '%') {
            m_state = State::InZone;
        }
        return true;
    }

    // Judges the collected run; a taken address goes to m_item.
    bool settleRun(Ipv6Edge after)
    {
        std::size_t start = 0;
        std::size_t length = 0;
        // Without a "::" an address has seven colons (and dropping never adds one).
        if ((!m_double && m_colons < 7)
            || !judgeIpv6Run(m_run, m_runLength, m_before, after, start, length)) {
            return false;
        }
        std::memcpy(m_item, m_run + start, length);
        m_item[length] = '\0';
        m_itemLength = length;
        return true;
    }

    // Between runs (or inside a run that gives nothing), passes over quiet windows. Returns
    // the first window to read byte by byte, with the state that holds at its start.
    const unsigned char* skipQuietWindows(const unsigned char* p, const unsigned char* end)
    {
        const unsigned char* q = ipv6_scan_detail::passQuietWindows(p, end);
        if (q != p) {
            // A run that goes on past the last window passed started inside it (or was
            // already being discarded), and gives nothing.
            const unsigned char last = q[-1];
            if (ipv6_scan_detail::kClasses.bits[last] & ipv6_scan_detail::kRun) {
                m_state = State::Discard;
            } else {
                m_state = State::Idle;
                m_previous = last;
            }
        }
        return q;
    }

    State m_state = State::Idle;
    unsigned char m_previous = 0;
    Ipv6Edge m_before = Ipv6Edge::Other;
    std::size_t m_runLength = 0;
    std::size_t m_colons = 0;
    bool m_double = false; // the run holds "::"
    std::size_t m_itemLength = 0;
    std::uint64_t m_charactersRead = 0;
    char m_run[kIpv6RunLimit] = {};
    char m_item[kIpv6RunLimit + 1] = {};
};

} // namespace tandril
