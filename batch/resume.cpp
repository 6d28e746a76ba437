// Reading an output file back to go on with its run. The file is read once, in blocks,
// with one line of the largest size the formatter builds held at a time; only the item
// field of each line is kept.
#include "batch/resume.h"

#include "address/ipv6.h"
#include "output/json_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril {

namespace {

// An earlier output file is turned into a lookup of finished items and a byte offset from which to
// append. Bytes are gathered into lines, the item's text is cut out of a line by column layout or
// by JSON member name, and that text goes into DoneItems, which keeps canonical IPv4 addresses as
// numbers and other keys as text. The field cutter is also run over the expected header first, to
// learn whether the layout holds the item at all. DoneItems must be filled, then sealed, then
// queried, because its lookups are binary searches that rely on the sort done by sealing.
constexpr std::size_t kReadBlock = 64 * 1024;
// The longest line this program writes, its CR LF included.
constexpr std::size_t longestLine(bool jsonLines)
{
    return (jsonLines ? kJsonLineCapacity : kLineCapacity) + 1;
}
// A fixed-length address field is padded with blanks to this width.
constexpr std::size_t kPaddedWidth = 15;

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Must give the same order as the strcmp sort in seal(), or the binary search in contains() would
// miss keys. Bytes therefore compare as unsigned, and when one text begins the other the shorter
// comes first: "ab" against "abc" gives -1.
int compareKeys(std::string_view a, std::string_view b, bool foldCase)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(foldCase ? folded(a[i]) : a[i]);
        const auto y = static_cast<unsigned char>(foldCase ? folded(b[i]) : b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool validKind(FieldKind kind) { return kind >= FieldKind::HexAddress && kind <= FieldKind::Count; }

// Quotes a line for an error message. The line may come from a foreign file, so control bytes and
// DEL are written as hex, a tab as \x09, and cannot disturb the terminal; bytes from 0x80 up pass
// unchanged.
std::string shown(std::string_view text)
{
    std::string out = "'";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out.push_back(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out + "'";
}

} // namespace

bool canonicalDottedQuad(std::string_view text, std::uint32_t& value)
{
    std::uint32_t v = 0;
    std::size_t p = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (p >= text.size() || text[p] != '.') {
                return false;
            }
            ++p;
        }
        const std::size_t start = p;
        std::uint32_t g = 0;
        // Stopping after three digits keeps g at 999 or less. A fourth digit is left unread and
        // then fails the test for a dot or for the end of the text.
        while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - start < 3) {
            g = g * 10 + static_cast<std::uint32_t>(text[p] - '0');
            ++p;
        }
        const std::size_t digits = p - start;
        if (digits == 0 || g > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
        v = v << 8 | g;
    }
    if (p != text.size()) {
        return false;
    }
    value = v;
    return true;
}

// Takes keys in any order and with repeats, which seal() sorts out. A key added after seal() would
// sit out of order and break the searches until seal() is called again.
void DoneItems::add(std::string_view key)
{
    std::uint32_t address = 0;
    if (canonicalDottedQuad(key, address)) {
        m_addresses.push_back(address);
        return;
    }
    Ipv6Address address6;
    char text6[kIpv6TextCapacity];
    // The size test leaves room for the NUL that ends the copy. A text with a colon that is too
    // long or does not parse is kept as it stands.
    if (key.find(':') != std::string_view::npos && key.size() < sizeof text6) {
        // An IPv6 item is looked up in its RFC 5952 text; --fixed-length writes the full form.
        std::memcpy(text6, key.data(), key.size());
        text6[key.size()] = '\0';
        if (parseIpv6(text6, address6) && formatIpv6(address6, text6, sizeof text6) > 0) {
            // For example 2001:0db8:0000:0000:0000:0000:0000:0001 is stored as 2001:db8::1. key
            // now points into the local buffer, so its bytes must be copied into m_text before
            // this call returns.
            key = text6;
        }
    }
    // An offset stays valid when m_text grows and moves its bytes; a pointer would not.
    m_offsets.push_back(m_text.size());
    for (const char c : key) {
        m_text.push_back(m_foldCase ? folded(c) : c);
    }
    m_text.push_back('\0');
}

// Repeats must be next to each other for std::unique to drop them, so each array is sorted first.
// A repeated text key loses its offset, but its bytes stay in m_text, since moving them would
// invalidate the other offsets.
void DoneItems::seal()
{
    std::sort(m_addresses.begin(), m_addresses.end());
    m_addresses.erase(std::unique(m_addresses.begin(), m_addresses.end()), m_addresses.end());
    m_addresses.shrink_to_fit();
    auto less = [this](std::uint64_t a, std::uint64_t b) {
        return std::strcmp(textAt(a), textAt(b)) < 0;
    };
    std::sort(m_offsets.begin(), m_offsets.end(), less);
    auto same = [this](std::uint64_t a, std::uint64_t b) {
        return std::strcmp(textAt(a), textAt(b)) == 0;
    };
    m_offsets.erase(std::unique(m_offsets.begin(), m_offsets.end(), same), m_offsets.end());
    m_offsets.shrink_to_fit();
    m_text.shrink_to_fit();
}

// The probe takes the same first branch as add(), so an address is sought only among the numbers.
// An IPv6 probe is not rewritten here: it must already be in the RFC 5952 text that add() stored.
bool DoneItems::contains(std::string_view key) const
{
    std::uint32_t address = 0;
    if (canonicalDottedQuad(key, address)) {
        return std::binary_search(m_addresses.begin(), m_addresses.end(), address);
    }
    // The keys were stored folded, so folding the probe alone compares them alike.
    const auto it = std::lower_bound(m_offsets.begin(), m_offsets.end(), key,
                                     [this](std::uint64_t offset, std::string_view k) {
                                         return compareKeys(textAt(offset), k, m_foldCase) < 0;
                                     });
    // lower_bound gives the first key not below the probe, which may be a different key or the
    // end, so equality still has to be tested.
    return it != m_offsets.end() && compareKeys(textAt(*it), key, m_foldCase) == 0;
}

bool DoneItems::containsAddress(std::uint32_t value) const
{
    return std::binary_search(m_addresses.begin(), m_addresses.end(), value);
}

// Counts capacity, not size, so before seal() it includes the room the arrays have grown but not
// used.
std::size_t DoneItems::bytes() const
{
    return m_addresses.capacity() * sizeof(std::uint32_t) + m_text.capacity()
           + m_offsets.capacity() * sizeof(std::uint64_t);
}

FieldKind resumeItemField(RunKind kind)
{
    // Every kind but the forward batch gets the address field, and so would a kind added later.
    return kind == RunKind::RunForwardBatch ? FieldKind::Hostname : FieldKind::DecimalAddress;
}

// Walks the layout from the left, since where a field starts depends on the fields before it. end
// marks the end of the field's text and p the place where the next delimiter must stand; they
// differ when padding lies between. field is set only when true is returned.
bool fieldOfLine(std::string_view line,
                 const OutputOptions& options,
                 FieldKind kind,
                 std::string_view& field)
{
    const char delimiter = delimiterOf(options);
    std::size_t p = 0;
    for (int position = 0; position < kFieldCount; ++position) {
        const FieldKind k = options.fields[position];
        // A slot whose kind is out of range takes neither text nor a delimiter from the line.
        if (!validKind(k)) {
            continue;
        }
        const std::size_t start = p;
        std::size_t end = start;
        const bool padded = k == FieldKind::DecimalAddress && options.fixedLengthOutput;
        if (padded && delimiter == ' ') {
            // The padding is blanks like the delimiter: the field is its text and, after a
            // dotted text, blanks up to the padded width.
            while (end < line.size() && line[end] != ' ') {
                ++end;
            }
            const std::string_view text = line.substr(start, end - start);
            std::size_t width = text.size();
            if (width < kPaddedWidth && !text.empty()
                && text.find_first_not_of("0123456789.") == std::string_view::npos) {
                width = kPaddedWidth;
            }
            // A line cut off inside the padding would put p past its end, so p is held to the
            // line's size.
            p = std::min(line.size(), start + width);
        } else {
            while (end < line.size() && line[end] != delimiter) {
                ++end;
            }
            p = end;
            if (padded) {
                // With another delimiter the blanks belong to the field and are trimmed from its
                // text; p already stands at the delimiter.
                while (end > start && line[end - 1] == ' ') {
                    --end;
                }
            }
        }
        if (k == kind) {
            field = line.substr(start, end - start);
            return true;
        }
        // The last slot has no delimiter after it. Elsewhere a missing one means the line is too
        // short for the layout.
        if (position < kFieldCount - 1) {
            if (p >= line.size() || line[p] != delimiter) {
                return false;
            }
            ++p;
        }
    }
    return false;
}

namespace {

// The JSON text from p on, after blanks; p moves past what was read.
void skipBlanks(std::string_view line, std::size_t& p)
{
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) {
        ++p;
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// p must not be past the end of the line, or the unsigned subtraction would wrap and let the reads
// run outside it.
bool readHex4(std::string_view line, std::size_t& p, std::uint32_t& value)
{
    if (line.size() - p < 4) {
        return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(line[p++]);
        if (h < 0) {
            return false;
        }
        value = value << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
}

// Splits the code point into groups of six bits behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC. The surrogate arithmetic in readString() tops out at U+10FFFF, which fits the
// four-byte form.
void appendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A JSON string at p (its opening quote) into out, unescaped; p moves past its closing quote.
// An escaped code point up to U+00FF is the byte of that value, as the JSON lines writer
// gives a byte that is not UTF-8; raw bytes are kept as they are.
bool readString(std::string_view line, std::size_t& p, std::string& out)
{
    if (p >= line.size() || line[p] != '"') {
        return false;
    }
    ++p;
    out.clear();
    while (p < line.size()) {
        const char c = line[p++];
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (p >= line.size()) {
            return false;
        }
        const char e = line[p++];
        // The two strings run in parallel: the letter at an index in the first stands for the byte
        // at that index in the second, so they must be changed together.
        static constexpr std::string_view kEscapes = "\"\\/bfnrt";
        static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
        if (const std::size_t k = kEscapes.find(e); k != std::string_view::npos) {
            out.push_back(kMeanings[k]);
            continue;
        }
        std::uint32_t code = 0;
        if (e != 'u' || !readHex4(line, p, code)) {
            return false;
        }
        // A high surrogate counts only with a low one escaped right after it. D83D and DE00 give
        // 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
        if (code >= 0xD800 && code < 0xDC00) {
            std::uint32_t low = 0;
            if (line.substr(p, 2) != "\\u") {
                return false;
            }
            p += 2;
            if (!readHex4(line, p, low) || low < 0xDC00 || low >= 0xE000) {
                return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code <= 0xFF) {
            out.push_back(static_cast<char>(code));
        } else {
            appendUtf8(out, code);
        }
    }
    return false;
}

// Any other value a line of this program holds: a number, true, false or null.
bool skipScalar(std::string_view line, std::size_t& p)
{
    // The value's spelling is not checked; it is only stepped over up to a comma, a closing brace
    // or a blank. An empty value is an error.
    const std::size_t start = p;
    while (p < line.size() && line[p] != ',' && line[p] != '}' && line[p] != ' ') {
        ++p;
    }
    return p > start;
}

} // namespace

// Reads on to the closing brace even after the member is found, so a truncated object or trailing
// text makes the line fail. value may have been set by then and counts only when true is returned.
// An empty object fails too, for want of a first name.
bool jsonMemberOfLine(std::string_view line, std::string_view key, std::string& value)
{
    std::size_t p = 0;
    skipBlanks(line, p);
    if (p >= line.size() || line[p++] != '{') {
        return false;
    }
    std::string name;
    std::string text;
    bool found = false;
    for (;;) {
        skipBlanks(line, p);
        if (!readString(line, p, name)) {
            return false;
        }
        skipBlanks(line, p);
        if (p >= line.size() || line[p++] != ':') {
            return false;
        }
        skipBlanks(line, p);
        if (p < line.size() && line[p] == '"') {
            if (!readString(line, p, text)) {
                return false;
            }
            // The first string member of that name wins. A number or null under the same name goes
            // to skipScalar() and does not count as found.
            if (!found && name == key) {
                value = text;
                found = true;
            }
        } else if (!skipScalar(line, p)) {
            return false;
        }
        skipBlanks(line, p);
        if (p < line.size() && line[p] == ',') {
            ++p;
            continue;
        }
        if (p >= line.size() || line[p++] != '}') {
            return false;
        }
        skipBlanks(line, p);
        return found && p == line.size();
    }
}

ResumeFile readResumeFile(const char* path,
                          const OutputOptions& options,
                          LineEnd lineEnd,
                          FieldKind itemField,
                          DoneItems* done,
                          bool jsonLines)
{
    ResumeFile out;
    auto refuse = [&out](std::string reason) {
        out.result = ResumeFile::Result::Refused;
        out.reason = std::move(reason);
        return out;
    };
    auto readFailed = [&out](int err) {
        out.result = ResumeFile::Result::ReadFailed;
        out.err = err;
        return out;
    };
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer; the check for
    // a regular file then refuses it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is no error: the untouched result says Fresh with nothing to keep.
        return errno == ENOENT ? out : readFailed(errno);
    }
    // Closes the descriptor on each of the many returns below.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        return readFailed(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("it is not a regular file; only a file can be gone on with");
    }

    char header[kLineCapacity];
    const std::size_t headerLength = formatHeaderLine(options, header);
    const std::string_view expected(header, headerLength);
    const std::string_view itemKey = fieldKindKeys[static_cast<int>(itemField)];
    std::string_view unused;
    // The header names the item field, so a layout without it cannot tell what is done.
    if (!fieldOfLine(expected, options, itemField, unused)) {
        return refuse(std::string("this run's lines hold no ")
                      + fieldKindKeys[static_cast<int>(itemField)]
                      + " field, so the items done cannot be told; add it to --fields");
    }

    std::unique_ptr<char[]> block(new char[kReadBlock]);
    const std::size_t longest = longestLine(jsonLines);
    std::unique_ptr<char[]> line(new char[longest + 1]);
    std::size_t lineUsed = 0;
    long long offset = 0;
    bool headerSeen = false;
    long long lineNumber = 0;
    std::string jsonItem;
    for (;;) {
        ssize_t n = ::read(fd, block.get(), kReadBlock);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return readFailed(errno);
        }
        if (n == 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = block[static_cast<std::size_t>(i)];
            ++offset;
            if (c != '\n') {
                // lineUsed counts the bytes before the LF, a CR among them. The test comes before
                // the store, so a file without line ends is refused instead of overrunning the
                // buffer.
                if (lineUsed == longest) {
                    return refuse("it holds a line longer than any this program writes");
                }
                line[lineUsed++] = c;
                continue;
            }
            std::string_view text(line.get(), lineUsed);
            const bool crlf = !text.empty() && text.back() == '\r';
            if (crlf) {
                text.remove_suffix(1);
            }
            lineUsed = 0;
            // Moves only at an LF. After 100 bytes of whole lines, a tail of 20 bytes without an
            // LF leaves it at 100, so the append point excludes the partial line.
            out.keepBytes = offset;
            ++lineNumber;
            if (jsonLines) {
                // No header: each line must be an object of this run naming its item.
                if (!jsonMemberOfLine(text, itemKey, jsonItem)) {
                    return refuse("its line " + std::to_string(lineNumber)
                                  + " is not a JSON object with a " + std::string(itemKey)
                                  + " text; resume with the options that began the file");
                }
                // Set from the first good line on; a later bad line still turns the result into
                // Refused.
                out.result = ResumeFile::Result::GoOn;
                if (!done) {
                    // Without done the reading ends here, so keepBytes covers just this first
                    // line.
                    return out;
                }
                while (!jsonItem.empty() && jsonItem.back() == ' ') {
                    jsonItem.pop_back(); // the padding of a fixed-length address
                }
                if (!jsonItem.empty()) {
                    done->add(jsonItem);
                }
                continue;
            }
            if (!headerSeen) {
                headerSeen = true;
                if (text != expected) {
                    return refuse("its header line " + shown(text) + " is not this run's "
                                  + shown(expected)
                                  + "; resume with the options that began the file");
                }
                // The line end is checked on the header alone; later lines have a CR removed
                // whichever way the run ends its lines.
                if (crlf != (lineEnd == LineEnd::CrLf)) {
                    return refuse(crlf ? "its lines end in CR LF and this run's in LF (--lf or "
                                         "line_end_lf=1)"
                                       : "its lines end in LF and this run's in CR LF (give --lf)");
                }
                out.result = ResumeFile::Result::GoOn;
                if (!done) {
                    return out;
                }
                continue;
            }
            std::string_view key;
            // done cannot be null here, as the header branch has returned without it. A line too
            // short for the field, or with an empty one, is passed over and its item is not
            // counted as done.
            if (fieldOfLine(text, options, itemField, key) && !key.empty()) {
                done->add(key);
            }
        }
    }
    // Reached only at the end of the file. A refusal or a read error returns earlier and leaves
    // done unsealed, so it must not be queried then.
    if (done) {
        done->seal();
    }
    return out;
}

} // namespace tandril
