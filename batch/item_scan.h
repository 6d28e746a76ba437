// Picking candidate items out of a byte stream, fed one buffer at a time.
//
// Reverse items are runs of digits and dots; forward items start at a letter and go on over
// letters, digits, dots and hyphens. Every other byte ends an item, and so does the end of
// the input. The scanner keeps the item being collected between buffers, so a buffer may end
// anywhere. It walks whole runs at a time instead of handling one byte per call, which is
// what lets the scan of a large log run at memory speed; the items and the character counts
// it reports are those of a byte-by-byte reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tandril {

enum class ItemRules {
    Address,      // digits and dots; accepted with exactly three dots, none adjacent
    NameScan,     // starts at a letter; letters, digits, dots, hyphens; no adjacent dots
    NameWorkFile, // as NameScan, but any name character starts an item (work file reading)
};

// Capacity of the item text (599 characters and the terminator). An item that reaches 599
// characters is dropped at once and reading goes on.
inline constexpr std::size_t kItemCapacity = 600;
inline constexpr std::size_t kItemDropLength = kItemCapacity - 1;

namespace scan_detail {

// Bit 1: extends an address item; bit 2: extends a name item; bit 4: starts a name item.
struct ClassTable
{
    unsigned char bits[256] = {};
    constexpr ClassTable()
    {
        for (int c = '0'; c <= '9'; ++c) {
            bits[c] = 1 | 2;
        }
        bits[static_cast<unsigned char>('.')] = 1 | 2;
        bits[static_cast<unsigned char>('-')] = 2;
        for (int c = 'A'; c <= 'Z'; ++c) {
            bits[c] = 2 | 4;
        }
        for (int c = 'a'; c <= 'z'; ++c) {
            bits[c] = 2 | 4;
        }
    }
};
inline constexpr ClassTable kClasses{};

} // namespace scan_detail

class ItemScanner
{
public:
    explicit ItemScanner(ItemRules rules) : m_rules(rules) {}

    // Characters handled so far (every byte fed before a stop).
    std::uint64_t charactersRead() const { return m_charactersRead; }

    // Feeds bytes. For each accepted item, calls onItem(text, length, charactersRead) where
    // text is NUL-terminated and charactersRead counts the byte that ended the item. When
    // onItem returns false the feed stops right after that byte; the return value is the
    // number of bytes handled (length unless stopped).
    template <class OnItem>
    std::size_t feed(const unsigned char* data, std::size_t length, OnItem&& onItem)
    {
        switch (m_rules) {
        case ItemRules::Address:
            return feedAs<ItemRules::Address>(data, length, onItem);
        case ItemRules::NameScan:
            return feedAs<ItemRules::NameScan>(data, length, onItem);
        case ItemRules::NameWorkFile:
            break;
        }
        return feedAs<ItemRules::NameWorkFile>(data, length, onItem);
    }

    // The end of the input ends the last item.
    template <class OnItem> void finish(OnItem&& onItem)
    {
        const auto* text = reinterpret_cast<const unsigned char*>(m_item);
        const bool accept = m_rules == ItemRules::Address
                                ? acceptedText<ItemRules::Address>(text, m_length)
                                : acceptedText<ItemRules::NameScan>(text, m_length);
        if (m_length != 0 && accept) {
            onItem(static_cast<const char*>(m_item), m_length, m_charactersRead);
        }
        clear();
    }

    // Forgets a partly collected item (a cancel).
    void clear()
    {
        m_length = 0;
        m_item[0] = '\0';
        m_started = false;
    }

private:
    template <ItemRules Rules, class OnItem>
    std::size_t feedAs(const unsigned char* data, std::size_t length, OnItem& onItem)
    {
        constexpr unsigned char extendBit = Rules == ItemRules::Address ? 1 : 2;
        constexpr unsigned char startBit = Rules == ItemRules::NameScan ? 4 : extendBit;
        const auto& bits = scan_detail::kClasses.bits;
        const unsigned char* p = data;
        const unsigned char* const end = data + length;
        while (p < end) {
#if defined(__SSE2__)
            if constexpr (Rules == ItemRules::Address) {
                if (!m_started && end - p >= 64) {
                    bool go = true;
                    p = addressBlocks(data, p, end, onItem, go);
                    if (!go) {
                        m_counted = 0;
                        return static_cast<std::size_t>(p - data);
                    }
                    if (p == end) {
                        break;
                    }
                }
            }
#endif
            if (!m_started) {
                // Skip what cannot start an item.
                while (p < end && !(bits[*p] & startBit)) {
                    ++p;
                }
                if (p == end) {
                    break;
                }
                m_started = true;
            }
            const unsigned char* runStart = p;
            while (p < end && (bits[*p] & extendBit)) {
                ++p;
            }
            const auto runLength = static_cast<std::size_t>(p - runStart);
            if (p == end) {
                append(runStart, runLength);
                break;
            }
            // *p ends the item. An item that lies whole in this buffer is judged in place and
            // copied only when accepted: most runs of a log (times, sizes) are not.
            ++p;
            bool accept;
            if (m_length == 0 && runLength < kItemDropLength) {
                accept = runLength != 0 && acceptedText<Rules>(runStart, runLength);
                if (accept) {
                    std::memcpy(m_item, runStart, runLength);
                    m_length = runLength;
                    m_item[m_length] = '\0';
                }
            } else {
                append(runStart, runLength);
                accept = m_length != 0
                         && acceptedText<Rules>(reinterpret_cast<const unsigned char*>(m_item),
                                                m_length);
            }
            if (accept) {
                m_charactersRead += static_cast<std::uint64_t>(p - data) - m_counted;
                m_counted = static_cast<std::uint64_t>(p - data);
                const bool go =
                    onItem(static_cast<const char*>(m_item), m_length, m_charactersRead);
                clear();
                if (!go) {
                    m_counted = 0;
                    return static_cast<std::size_t>(p - data);
                }
            } else {
                m_length = 0;
                m_started = false;
            }
        }
        m_charactersRead += length - m_counted;
        m_counted = 0;
        return length;
    }

#if defined(__SSE2__)
    // Address items 64 bytes at a time, from bit masks of the item bytes and the dots: a run
    // lying whole inside a block is accepted when it holds exactly three dots and no two
    // adjacent ones. Returns where byte-wise reading must take over: the start of a run of 64
    // bytes or more, the last bytes of the data (fewer than 64), or (go = false) right after
    // the byte that ended an item for which onItem asked to stop. Entered only between items.
    template <class OnItem>
    const unsigned char* addressBlocks(const unsigned char* data,
                                       const unsigned char* p,
                                       const unsigned char* end,
                                       OnItem& onItem,
                                       bool& go)
    {
        while (end - p >= 64) {
            std::uint64_t items = 0;
            std::uint64_t dots = 0;
            for (int i = 0; i < 4; ++i) {
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
                const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                                    _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
                const __m128i dot = _mm_cmpeq_epi8(c, _mm_set1_epi8('.'));
                items |= static_cast<std::uint64_t>(
                             static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, dot))))
                         << (16 * i);
                dots |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(dot)))
                        << (16 * i);
            }
            const std::uint64_t adjacent = dots & (dots >> 1);
            // Only runs that hold a dot can be items, and most runs of a log (times, sizes)
            // hold none: the runs are found from their dots, in input order. A run that
            // reaches the block's end is judged in a block that begins with it; only one of 64
            // bytes or more is read byte by byte.
            const unsigned char* next = p + 64;
            std::uint64_t pending = dots;
            while (pending != 0) {
                const int d = __builtin_ctzll(pending);
                const std::uint64_t before = ~items & ((1ULL << d) - 1);
                const int s = before == 0 ? 0 : 64 - __builtin_clzll(before);
                const std::uint64_t after = ~items >> d; // bit 0: the dot, an item byte
                if (after == 0) {
                    break; // the run reaches the block's end, and so do the dots after d
                }
                const int e = d + __builtin_ctzll(after);
                const std::uint64_t run = (e - s == 64 ? ~0ULL : ((1ULL << (e - s)) - 1)) << s;
                pending &= ~run;
                if (!exactlyThreeBits(dots & run) || (adjacent & run) != 0) {
                    continue;
                }
                const unsigned char* ended = p + e + 1; // past the byte that ends the item
                std::memcpy(m_item, p + s, static_cast<std::size_t>(e - s));
                m_length = static_cast<std::size_t>(e - s);
                m_item[m_length] = '\0';
                m_charactersRead += static_cast<std::uint64_t>(ended - data) - m_counted;
                m_counted = static_cast<std::uint64_t>(ended - data);
                go = onItem(static_cast<const char*>(m_item), m_length, m_charactersRead);
                clear();
                if (!go) {
                    return ended;
                }
            }
            if (items >> 63 != 0) {
                // A run reaches the block's end: it may go on in the next.
                const std::uint64_t gaps = ~items;
                next = p + (gaps == 0 ? 0 : 64 - __builtin_clzll(gaps));
            }
            if (next == p) {
                return p;
            }
            p = next;
        }
        return p;
    }
#endif

    // Without a popcount instruction in the baseline, three clears of the lowest bit.
    static bool exactlyThreeBits(std::uint64_t x)
    {
        for (int i = 0; i < 3; ++i) {
            if (x == 0) {
                return false;
            }
            x &= x - 1;
        }
        return x == 0;
    }

    template <ItemRules Rules>
    static bool acceptedText(const unsigned char* text, std::size_t length)
    {
        int dots = 0;
        unsigned char previous = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char c = text[i];
            if (c == '.') {
                if (previous == '.') {
                    return false;
                }
                ++dots;
            }
            previous = c;
        }
        if constexpr (Rules == ItemRules::Address) {
            return dots == 3;
        } else {
            return true;
        }
    }

    void append(const unsigned char* run, std::size_t count)
    {
        while (count > 0) {
            std::size_t room = kItemDropLength - m_length;
            if (count < room) {
                for (std::size_t i = 0; i < count; ++i) {
                    m_item[m_length + i] = static_cast<char>(run[i]);
                }
                m_length += count;
                m_item[m_length] = '\0';
                return;
            }
            // The item reaches 599 characters: it is dropped, and what follows is read
            // afresh (a name waits for its next letter).
            run += room;
            count -= room;
            clear();
            if (m_rules == ItemRules::NameScan) {
                while (count > 0 && !(scan_detail::kClasses.bits[*run] & 4)) {
                    ++run;
                    --count;
                }
                if (count == 0) {
                    return;
                }
                m_started = true;
            } else {
                m_started = true;
            }
        }
    }

    ItemRules m_rules;
    bool m_started = false;
    std::size_t m_length = 0;
    std::uint64_t m_charactersRead = 0;
    std::uint64_t m_counted = 0; // bytes of the current feed already in m_charactersRead
    char m_item[kItemCapacity] = {};
};

} // namespace tandril
