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
        const unsigned char* p = data;
        const unsigned char* const end = data + length;
        const unsigned char extendBit = m_rules == ItemRules::Address ? 1 : 2;
        const unsigned char startBit = m_rules == ItemRules::NameScan ? 4 : extendBit;
        const auto& bits = scan_detail::kClasses.bits;
        while (p < end) {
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
            append(runStart, static_cast<std::size_t>(p - runStart));
            if (p == end) {
                break;
            }
            // *p ends the item.
            ++p;
            if (m_length != 0 && accepted()) {
                m_charactersRead += static_cast<std::uint64_t>(p - data) - m_counted;
                m_counted = static_cast<std::uint64_t>(p - data);
                const bool go =
                    onItem(static_cast<const char*>(m_item), m_length, m_charactersRead);
                clear();
                if (!go) {
                    const std::size_t handled = static_cast<std::size_t>(p - data);
                    m_charactersRead += handled - m_counted;
                    m_counted = 0;
                    return handled;
                }
            } else {
                clear();
            }
        }
        m_charactersRead += length - m_counted;
        m_counted = 0;
        return length;
    }

    // The end of the input ends the last item.
    template <class OnItem> void finish(OnItem&& onItem)
    {
        if (m_length != 0 && accepted()) {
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

    bool accepted() const
    {
        int dots = 0;
        char previous = 0;
        for (std::size_t i = 0; i < m_length; ++i) {
            const char c = m_item[i];
            if (c == '.') {
                if (previous == '.') {
                    return false;
                }
                ++dots;
            }
            previous = c;
        }
        return m_rules == ItemRules::Address ? dots == 3 : true;
    }

    ItemRules m_rules;
    bool m_started = false;
    std::size_t m_length = 0;
    std::uint64_t m_charactersRead = 0;
    std::uint64_t m_counted = 0; // bytes of the current feed already in m_charactersRead
    char m_item[kItemCapacity] = {};
};

} // namespace tandril
