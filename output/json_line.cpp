// JSON Lines output: one object per item, built in the caller's buffer like the delimited line.
//
// The texts are bytes of no declared encoding: names come from the network (escaped by the
// name service as \DDD), the rest from the input file. A JSON text must be Unicode (RFC 8259
// section 8.1), so valid UTF-8 is kept and every byte that is not part of a valid sequence is
// read as the code point of its own value, as Latin-1 would read it. That keeps every name
// readable and every line parseable by a strict parser; the price is that such a byte and the
// UTF-8 of the same code point look alike in the output.
#include "output/json_line.h"

#include <cstdint>
#include <cstring>

namespace tandril {

namespace {

constexpr std::size_t kFieldTextMax = kFieldTextCapacity - 1;
constexpr char kHexDigits[] = "0123456789abcdef";

bool isNameField(FieldKind kind)
{
    return kind == FieldKind::Hostname || kind == FieldKind::RevOrderHostname
           || kind == FieldKind::RevHostName;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The length of the valid UTF-8 sequence at p (RFC 3629 section 4: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when the byte at p does not begin one.
std::size_t utf8Length(const unsigned char* p, std::size_t left)
{
    const unsigned char c = p[0];
    std::size_t n;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xbf;
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) {
            low = 0xa0;
        } else if (c == 0xed) {
            high = 0x9f;
        }
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) {
            low = 0x90;
        } else if (c == 0xf4) {
            high = 0x8f;
        }
    } else {
        return 0;
    }
    if (left < n || p[1] < low || p[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf) {
            return 0;
        }
    }
    return n;
}

class Writer
{
public:
    explicit Writer(char* line) : m_line(line) {}

    void raw(const char* text)
    {
        const std::size_t n = std::strlen(text);
        std::memcpy(m_line + m_length, text, n);
        m_length += n;
    }
    void byte(char c) { m_line[m_length++] = c; }

    // One text byte inside a string: escaped where JSON needs it.
    void textByte(unsigned char c)
    {
        if (c == '"' || c == '\\') {
            byte('\\');
            byte(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            // DEL needs no escape, but a raw one in a line helps nobody.
            raw("\\u00");
            byte(kHexDigits[c >> 4]);
            byte(kHexDigits[c & 0xf]);
        } else {
            byte(static_cast<char>(c));
        }
    }

    // Bytes as a JSON string's contents: valid UTF-8 as it is, other bytes as code points.
    void text(const unsigned char* p, std::size_t n)
    {
        std::size_t i = 0;
        while (i < n) {
            const std::size_t sequence = utf8Length(p + i, n - i);
            if (sequence == 0) {
                // The code point of the byte's value, U+0080..U+00FF, in UTF-8.
                byte(static_cast<char>(0xc0 | p[i] >> 6));
                byte(static_cast<char>(0x80 | (p[i] & 0x3f)));
                i += 1;
            } else if (sequence == 1) {
                textByte(p[i]);
                i += 1;
            } else {
                std::memcpy(m_line + m_length, p + i, sequence);
                m_length += sequence;
                i += sequence;
            }
        }
    }

    std::size_t finish()
    {
        m_line[m_length] = '\0';
        return m_length;
    }

private:
    char* m_line;
    std::size_t m_length = 0;
};

// Undoes the name service's escapes (RFC 1035 section 5.1): "\DDD" with DDD up to 255 is that
// byte, "\X" is X; a backslash that ends the text stays. Returns the bytes' count (never more
// than the text's).
std::size_t unescapeName(const char* text, std::size_t n, unsigned char* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < n) {
        if (p[i] != '\\' || i + 1 == n) {
            out[length++] = p[i++];
            continue;
        }
        if (i + 3 < n && isDigit(p[i + 1]) && isDigit(p[i + 2]) && isDigit(p[i + 3])) {
            const unsigned value =
                (p[i + 1] - '0') * 100u + (p[i + 2] - '0') * 10u + (p[i + 3] - '0');
            if (value <= 255) {
                out[length++] = static_cast<unsigned char>(value);
                i += 4;
                continue;
            }
        }
        out[length++] = p[i + 1];
        i += 2;
    }
    return length;
}

// Count as a JSON number: one or more digits, no leading zero (RFC 8259 section 6).
bool isPlainDecimal(const char* text, std::size_t n)
{
    if (n == 0 || (n > 1 && text[0] == '0')) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!isDigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

const char* dnsOutcomeText(DnsOutcome outcome)
{
    switch (outcome) {
    case DnsOutcome::NoError:
        return "NOERROR";
    case DnsOutcome::NxDomain:
        return "NXDOMAIN";
    case DnsOutcome::NoData:
        return "NODATA";
    case DnsOutcome::ServFail:
        return "SERVFAIL";
    case DnsOutcome::Refused:
        return "REFUSED";
    case DnsOutcome::Timeout:
        return "TIMEOUT";
    case DnsOutcome::None:
        break;
    }
    return "";
}

std::size_t formatJsonLine(const OutputOptions& options,
                           const FieldTexts& texts,
                           DnsOutcome outcome,
                           char* line)
{
    Writer out(line);
    out.byte('{');
    bool written[kFieldKindCount] = {};
    for (const FieldKind field : options.fields) {
        const auto kind = static_cast<std::int32_t>(field);
        if (kind < static_cast<std::int32_t>(FieldKind::HexAddress)
            || kind > static_cast<std::int32_t>(FieldKind::Count) || written[kind]) {
            continue; // a key once: RFC 8259 section 4 wants the names of an object unique
        }
        written[kind] = true;
        out.byte('"');
        out.raw(fieldKindKeys[kind]);
        out.raw("\":");
        const char* text = texts[static_cast<std::size_t>(kind - 1)];
        const std::size_t n = text ? strnlen(text, kFieldTextMax) : 0;
        if (field == FieldKind::Count && isPlainDecimal(text, n)) {
            for (std::size_t i = 0; i < n; ++i) {
                out.byte(text[i]);
            }
        } else {
            out.byte('"');
            if (isNameField(field)) {
                unsigned char bytes[kFieldTextMax];
                out.text(bytes, unescapeName(text, n, bytes));
            } else {
                out.text(reinterpret_cast<const unsigned char*>(text ? text : ""), n);
            }
            out.byte('"');
        }
        out.byte(',');
    }
    if (outcome == DnsOutcome::None) {
        out.raw("\"outcome\":null}");
    } else {
        out.raw("\"outcome\":\"");
        out.raw(dnsOutcomeText(outcome));
        out.raw("\"}");
    }
    return out.finish();
}

} // namespace tandril
