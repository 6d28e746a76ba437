// The profile reader, with the classic calls' meaning: a line holding "[name]" opens a
// section, "key=value" lines follow it, blanks around names and values are trimmed, the
// first occurrence of a section or a key wins (a later block of a section is never read),
// and every other line (comments, text before the first section) is ignored. It is written
// for speed, as a million-entry cache is read whole at start-up: line ends found with memchr,
// no copies until a text goes into the index.
#include "stores/profile_parse.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace tandril::profile {

namespace {

// Takes a section header or a key line apart from the line's text (trimmed, not empty and
// not a comment).
void takeApart(std::string_view text, const char* data, Line& line)
{
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        line.kind = Line::Header;
        line.name =
            trimmed(text.substr(1, close == std::string_view::npos ? text.npos : close - 1));
        return;
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return;
    }
    line.kind = Line::KeyLine;
    line.name = trimmed(text.substr(0, eq));
    line.raw = trimmed(text.substr(eq + 1));
    if (line.raw.size() > kMaxValue) {
        line.raw = line.raw.substr(0, kMaxValue);
    }
    line.value = unquoted(line.raw);
    line.equals = static_cast<std::size_t>(text.data() + eq - data);
}

} // namespace

std::size_t LineScan::endFrom(std::size_t at)
{
    if (at >= m_n) {
        return m_n;
    }
    if (!m_lfKnown || at < m_lfFrom || m_lf < at) {
        const void* lf = std::memchr(m_data + at, '\n', m_n - at);
        m_lf = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - m_data) : m_n;
        m_lfFrom = at;
        m_lfKnown = true;
    }
    const void* cr = std::memchr(m_data + at, '\r', m_lf - at);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - m_data) : m_lf;
}

bool nextLine(LineScan& scan, std::size_t at, Line& line)
{
    const char* data = scan.data();
    const std::size_t n = scan.size();
    if (at >= n) {
        return false;
    }
    const std::size_t e = scan.endFrom(at);
    line.start = at;
    line.end = e;
    std::size_t nx = e;
    if (nx < n && data[nx] == '\r') {
        ++nx;
    }
    if (nx < n && data[nx] == '\n' && (nx == e || data[nx - 1] == '\r')) {
        ++nx;
    }
    line.next = nx;
    line.kind = Line::Other;
    const std::string_view text = trimmed(std::string_view(data + at, e - at));
    if (!text.empty() && text.front() != ';') {
        takeApart(text, data, line);
    }
    return true;
}

std::size_t markLength(const char* data, std::size_t n)
{
    return std::string_view(data, n).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

std::string_view unquoted(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

std::string_view firstLineEnd(const char* data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            return "\n";
        }
        if (data[i] == '\r') {
            return i + 1 < n && data[i + 1] == '\n' ? "\r\n" : "\r";
        }
    }
    return {};
}

std::size_t valueOffset(const Line& line, const char* data)
{
    return line.raw.empty() ? line.equals + 1 : static_cast<std::size_t>(line.raw.data() - data);
}

std::size_t skipNonHeader(LineScan& text, std::size_t at)
{
    const char* data = text.data();
    const std::size_t n = text.size();
    std::size_t i = at;
    while (i < n && isBlank(data[i])) {
        ++i;
    }
    if (i >= n || data[i] == '[') {
        return at;
    }
    i = text.endFrom(i);
    std::size_t next = i < n && data[i] == '\r' ? i + 1 : i;
    return next < n && data[next] == '\n' ? next + 1 : next;
}

long readCount(const char* p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < n && (p[i] == '-' || p[i] == '+')) {
        negative = p[i] == '-';
        ++i;
    }
    long v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        const int digit = p[i] - '0';
        // Checked before the step, which would overflow: past the range, the bound.
        if (v > (LONG_MAX - digit) / 10) {
            return negative ? LONG_MIN : LONG_MAX;
        }
        v = v * 10 + digit;
    }
    return negative ? -v : v;
}

std::size_t copyOut(const char* text, std::size_t length, char* buffer, std::size_t size)
{
    if (size == 0 || buffer == nullptr) {
        return 0;
    }
    const std::size_t n = std::min(length, size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return n;
}

namespace {

void parseHeader(ProfileIndex& index, ParseState& state, const Line& line)
{
    std::uint32_t s = index.findSection(line.name);
    if (s == kNone) {
        s = index.addSection(line.name, kOnDisk);
        state.ignoring = false;
    } else if (index.section(s).flags & kOnDisk) {
        state.ignoring = true; // a later block of a section: never read
    } else {
        index.section(s).flags |= kOnDisk;
        state.ignoring = false;
    }
    state.section = s;
}

// A key line; open: the file's last line, without a line end yet.
void parseKey(ProfileIndex& index,
              const ParseState& state,
              const Line& line,
              const char* data,
              std::uint64_t base,
              bool open)
{
    const std::uint32_t id = index.findKeyName(line.name, true);
    const std::uint32_t k = index.findKey(state.section, id);
    const std::size_t valueAt = valueOffset(line, data);
    const std::uint64_t diskAt = base + valueAt;
    const auto diskRoom =
        static_cast<std::uint32_t>(std::min<std::size_t>(line.end - valueAt, 0xffffffffu));
    if (k == kNone) {
        index.addKey(state.section, id, line.value, kOnDisk, diskAt, diskRoom);
        return;
    }
    Key& key = index.key(k);
    // Only the open line of the last parse, read again, can hold a value at or after this
    // line's start (its value offset may have moved: "k = " gains its value after a blank).
    const bool again = (key.flags & kOnDisk) && key.diskAt >= base + line.start;
    if ((key.flags & kOnDisk) && !again) {
        return; // the first occurrence wins
    }
    key.flags |= kOnDisk;
    key.diskAt = diskAt;
    key.diskRoom = diskRoom;
    if (key.flags & kDirty) {
        if (!open && key.value() == line.value) {
            key.flags &= ~kDirty; // the file already says it
        }
    } else if (again) {
        index.replaceValue(k, line.value); // the line was finished since it was read
    }
}

// A finished comment line that is exactly a patch stamp becomes the file's stamp, if it has
// none yet (the first one counts, as every copy reads it so).
void parseStamp(ProfileIndex& index, const Line& line, const char* data, std::uint64_t base)
{
    PatchStamp& stamp = index.patchStamp();
    const std::string_view text(data + line.start, line.end - line.start);
    if (stamp.present || text.size() != kPatchMark.size() + kPatchDigits
        || !text.starts_with(kPatchMark)) {
        return;
    }
    const std::string_view digits = text.substr(kPatchMark.size());
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return;
        }
    }
    stamp.present = true;
    stamp.at = base + line.start + kPatchMark.size();
    std::memcpy(stamp.digits, digits.data(), kPatchDigits);
}

} // namespace

OpenLine parseLines(
    ProfileIndex& index, ParseState& state, const char* data, std::size_t n, std::uint64_t base)
{
    OpenLine last;
    Line line;
    LineScan text(data, n);
    const std::size_t from = base == 0 ? markLength(data, n) : 0;
    for (std::size_t at = from; nextLine(text, at, line); at = line.next) {
        const bool open = line.end == n;
        if (open) {
            last = OpenLine{true, base + line.start, state, line.kind == Line::Header};
        }
        if (line.kind == Line::Header) {
            parseHeader(index, state, line);
        } else if (line.kind == Line::KeyLine && state.section != kNone && !state.ignoring) {
            parseKey(index, state, line, data, base, open);
        } else if (line.kind == Line::Other && !open && data[line.start] == ';') {
            parseStamp(index, line, data, base);
        }
    }
    return last;
}

} // namespace tandril::profile
