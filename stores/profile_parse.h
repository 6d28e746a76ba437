// Reading profile text: lines taken apart as the classic calls read them, and bytes of a
// file added to its index.
#pragma once

#include "stores/profile_index.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tandril::profile {

// One line of a profile file as the parser sees it.
struct Line
{
    enum Kind { Other, Header, KeyLine } kind = Other;
    std::string_view name;  // section name, or key
    std::string_view value; // key lines: the value as reads give it
    std::string_view raw;   // key lines: the value's text in the file (quotes and all)
    std::size_t start = 0;  // offset of the line
    std::size_t end = 0;    // offset after the line's last content byte (before its end)
    std::size_t next = 0;   // offset of the next line
    std::size_t equals = 0; // offset of '=' (key lines)
};

// The bytes of a text read line by line, and where its lines end. A line end is searched
// with memchr rather than byte by byte (a large cache is read whole at start-up); the next
// LF found is kept, so a text whose lines end in lone CRs is not searched to its end again
// for each of them.
class LineScan
{
public:
    LineScan(const char* data, std::size_t n) : m_data(data), m_n(n) {}
    const char* data() const { return m_data; }
    std::size_t size() const { return m_n; }
    // The offset of the first CR or LF at or after at (at most size()), or size().
    std::size_t endFrom(std::size_t at);

private:
    const char* m_data;
    std::size_t m_n;
    std::size_t m_lfFrom = 0; // where the last LF search started
    std::size_t m_lf = 0;     // the first LF at or after m_lfFrom, or m_n
    bool m_lfKnown = false;
};

// Takes apart the line at offset at of the text; false when at is past the end. Lines end
// at LF, CR LF or a lone CR; a CR never becomes part of a value.
bool nextLine(LineScan& scan, std::size_t at, Line& line);

// The bytes a file may start with to say it is UTF-8: reads skip them.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// How many bytes at data's start are a byte-order mark (0 or 3).
std::size_t markLength(const char* data, std::size_t n);

// The value a read gives for a trimmed value text: without its double quotes when it starts
// and ends with one (`"6"` reads 6, `" a "` keeps its blanks), else the text as it is.
std::string_view unquoted(std::string_view text);

// The first line end in data ("\r\n", "\n" or "\r"), or an empty view when it has none.
std::string_view firstLineEnd(const char* data, std::size_t n);

// Where a key line's value text starts in data (after the blanks that follow '=').
std::size_t valueOffset(const Line& line, const char* data);

// The start of the next line when the line at offset at is surely no section header (its
// first byte after blanks is not '['), else at itself.
std::size_t skipNonHeader(LineScan& text, std::size_t at);

// "%ld" as sscanf reads it: blanks, a sign, digits; 0 when there is no number, clamped to
// the range of long.
long readCount(const char* p, std::size_t n);

// Copies text cut to size - 1 and terminated; returns the bytes copied (0 for size 0).
std::size_t copyOut(const char* text, std::size_t length, char* buffer, std::size_t size);

// Where a parse that goes on from the end of the bytes read so far stands: the section whose
// key lines follow, and whether they are ignored (a later block of a section).
struct ParseState
{
    std::uint32_t section = kNone;
    bool ignoring = false;
};

// The last line of parsed bytes when it has no line end yet: another writer may still be
// writing it, so a later merge reads it again from its start, with the state before it.
struct OpenLine
{
    bool open = false;
    std::uint64_t at = 0; // where it starts in the file
    ParseState before;
    bool header = false; // a section header: a merge reads the whole file again
};

// Adds what data[0, n) says to the index, as a continuation of what state says was parsed
// before; base is the bytes' offset in the file (at 0 a byte-order mark is skipped). Keys
// already on disk win over later occurrences, except a line read again at the same offset
// (the open line of the last parse), whose value it updates; a key written but not yet
// synced keeps its value. The first finished patch stamp line becomes the index's stamp
// (profile_merge.cpp). Every text is copied: the bytes may go afterwards. Returns the open
// last line, if any.
OpenLine parseLines(
    ProfileIndex& index, ParseState& state, const char* data, std::size_t n, std::uint64_t base);

} // namespace tandril::profile
