// The JSON lines formatter over any texts and option sets: the line stays inside its capacity,
// is valid UTF-8 (RFC 3629), and is one strict JSON object (RFC 8259) whose members are the
// set's distinct fields in order and then "outcome".
//
// Input: bytes 0 to 6 are the set's field kinds, byte 7 the outcome, then the seven texts
// separated by NUL bytes (missing ones are null).
#include "output/json_line.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Aborting is how a broken rule reaches the fuzzer, as a crash on the input at hand. Callers rely
// on this never returning: sequence() would otherwise go on with its length and value unset.
[[noreturn]] void fail(const char* what, std::size_t at)
{
    std::fprintf(stderr, "json_lines: %s (byte %zu)\n", what, at);
    std::abort();
}

// A strict reader of the one shape the formatter writes: an object of string, number or null
// members. Decodes UTF-8 itself, without trusting the formatter's own check.
class Reader
{
public:
    Reader(const char* text, std::size_t length)
        : m_p(reinterpret_cast<const unsigned char*>(text)), m_end(m_p + length), m_begin(m_p)
    {
    }

    // Reads the whole text in one pass and returns the member names in the order written, so a
    // Reader serves for one call. No whitespace is skipped, and since each round begins by
    // demanding a string, both "{}" and a comma before the closing brace fail.
    std::vector<std::string> keys()
    {
        std::vector<std::string> out;
        expect('{');
        while (true) {
            out.push_back(string());
            expect(':');
            if (m_p < m_end && *m_p == '"') {
                string();
            } else if (m_p < m_end && *m_p == 'n') {
                literal("null");
            } else {
                // Whatever starts with neither a quote nor an n lands here, so true, a nested
                // object or a minus sign fails for want of a digit.
                number();
            }
            if (m_p < m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            expect('}');
            break;
        }
        if (m_p != m_end) {
            fail("bytes after the object", at());
        }
        return out;
    }

private:
    std::size_t at() const { return static_cast<std::size_t>(m_p - m_begin); }

    void expect(char c)
    {
        if (m_p == m_end || *m_p != static_cast<unsigned char>(c)) {
            fail("unexpected byte", at());
        }
        ++m_p;
    }

    void literal(const char* word)
    {
        for (; *word != '\0'; ++word) {
            expect(*word);
        }
    }

    // Takes unsigned whole numbers only. "0" passes, while "07" is refused because a second digit
    // follows a leading zero.
    void number()
    {
        const unsigned char* start = m_p;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            ++m_p;
        }
        if (m_p == start || (m_p - start > 1 && *start == '0')) {
            fail("not a JSON number", at());
        }
    }

    // One string; its text with escapes undone as UTF-8 is not needed, only checked.
    std::string string()
    {
        expect('"');
        std::string out;
        while (true) {
            if (m_p == m_end) {
                fail("string not closed", at());
            }
            const unsigned char c = *m_p;
            if (c == '"') {
                ++m_p;
                return out;
            }
            if (c < 0x20) {
                fail("raw control character", at());
            }
            if (c == '\\') {
                // An escape is checked but adds nothing to the returned text, so a member name
                // written with one would not equal the plain key expected.
                escape();
                continue;
            }
            const std::size_t n = sequence();
            out.append(reinterpret_cast<const char*>(m_p), n);
            m_p += n;
        }
    }

    void escape()
    {
        ++m_p;
        if (m_p == m_end) {
            fail("escape at the end", at());
        }
        const unsigned char c = *m_p++;
        // strchr also matches the terminator of its list, so a NUL byte after the backslash has to
        // be excluded separately.
        if (std::strchr("\"\\/bfnrt", c) && c != '\0') {
            return;
        }
        // The length test comes before the loop, which reads four bytes without looking at the end
        // again.
        if (c != 'u' || m_end - m_p < 4) {
            fail("bad escape", at());
        }
        for (int i = 0; i < 4; ++i, ++m_p) {
            if (!std::isxdigit(*m_p)) {
                fail("bad \\u escape", at());
            }
        }
    }

    // The length of the UTF-8 sequence at m_p; fails on anything RFC 3629 does not allow.
    std::size_t sequence()
    {
        const unsigned char c = *m_p;
        if (c < 0x80) {
            return 1;
        }
        std::size_t n;
        std::uint32_t value;
        if ((c & 0xe0) == 0xc0) {
            n = 2;
            value = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 3;
            value = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 4;
            value = c & 0x07;
        } else {
            fail("not a UTF-8 lead byte", at());
        }
        // Tested before any continuation byte is read. The position does not move here: string()
        // copies the sequence and then steps over it.
        if (static_cast<std::size_t>(m_end - m_p) < n) {
            fail("UTF-8 sequence cut short", at());
        }
        for (std::size_t i = 1; i < n; ++i) {
            if ((m_p[i] & 0xc0) != 0x80) {
                fail("not a UTF-8 continuation byte", at());
            }
            value = value << 6 | (m_p[i] & 0x3f);
        }
        // Smallest value that needs a sequence of n bytes, indexed by n. C0 80 decodes to 0, below
        // 0x80, so it is overlong; ED A0 80 decodes to 0xD800 and falls to the surrogate test.
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < least[n] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
            fail("overlong, surrogate or above U+10FFFF", at());
        }
        return n;
    }

    // Declaration order matters: m_end and m_begin are both initialised from m_p, so m_p has to
    // come first.
    const unsigned char* m_p;
    const unsigned char* m_end;
    const unsigned char* m_begin;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) {
        return 0;
    }
    tandril::OutputOptions options;
    for (int i = 0; i < tandril::kFieldCount; ++i) {
        // The byte is taken as signed, and the remainder keeps its sign, so kinds run from -9 to
        // 9: 0xFF gives -1 and 0x80 gives -8. Values that name no field are thus tried too.
        options.fields[i] = static_cast<tandril::FieldKind>(static_cast<std::int8_t>(data[i]) % 10);
    }
    const auto outcome = static_cast<tandril::DnsOutcome>(data[7] % 8);
    std::vector<std::string> texts;
    std::string current;
    for (std::size_t i = 8; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // The last text has no NUL after it. "ab", NUL, NUL, "c" gives "ab", "" and "c", and an input
    // of just 8 bytes gives one empty text, not a null one.
    texts.push_back(current);
    tandril::FieldTexts pointers{};
    for (std::size_t k = 0; k < pointers.size() && k < texts.size(); ++k) {
        // These pointers borrow from texts, which must not change until the line is formatted.
        // Entries without a text stay null, and surplus texts are ignored.
        pointers[k] = texts[k].c_str();
    }

    // The 256 extra bytes hold a known filler, so that a write beyond the capacity shows up below.
    std::vector<char> line(tandril::kJsonLineCapacity + 256, '#');
    const std::size_t n = tandril::formatJsonLine(options, pointers, outcome, line.data());
    // The capacity test goes first so that line[n] stays inside the vector. The strlen comparison
    // then rules out a NUL earlier in the line.
    if (n >= tandril::kJsonLineCapacity || line[n] != '\0' || std::strlen(line.data()) != n) {
        fail("the line does not end where its length says, inside the capacity", n);
    }
    for (std::size_t i = tandril::kJsonLineCapacity; i < line.size(); ++i) {
        if (line[i] != '#') {
            fail("written past the capacity", i);
        }
    }
    std::vector<std::string> want;
    bool seen[tandril::kFieldKindCount] = {};
    for (tandril::FieldKind field : options.fields) {
        const auto kind = static_cast<int>(field);
        // Kinds outside this range are expected to leave no member, and a repeated kind only the
        // one at its first place.
        if (kind >= static_cast<int>(tandril::FieldKind::HexAddress)
            && kind <= static_cast<int>(tandril::FieldKind::Count) && !seen[kind]) {
            seen[kind] = true;
            want.push_back(tandril::fieldKindKeys[kind]);
        }
    }
    want.push_back("outcome");
    if (Reader(line.data(), n).keys() != want) {
        fail("the members are not the set's fields and the outcome", 0);
    }
    return 0;
}
