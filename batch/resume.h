// Going on with a run that stopped (--resume): the output file's lines say which items are
// done, so a new run skips them and appends the rest after the file's last whole line.
#pragma once

#include "output/line_writer.h"
#include "output/output_options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandril {

// The items an output file lists. A dotted-quad address in canonical form takes 4 bytes (a
// sorted array of the addresses); any other key (a host name, an IPv6 text, a malformed
// item) its own bytes, a terminating NUL and an 8-byte offset. A finished /8 sweep is
// 16,777,216 addresses: 64 MiB. Names compare with letters A to Z folded to lower case.
class DoneItems
{
public:
    explicit DoneItems(bool foldCase = false) : m_foldCase(foldCase) {}

    // Adds a key while the file is read; seal() before the first contains().
    void add(std::string_view key);
    // Sorts the keys and drops repeats; the array's spare room is given back.
    void seal();
    bool contains(std::string_view key) const;
    // The address (host order) is listed.
    bool containsAddress(std::uint32_t value) const;
    std::size_t size() const { return m_addresses.size() + m_offsets.size(); }
    bool empty() const { return size() == 0; }
    // Bytes held by the keys and their arrays.
    std::size_t bytes() const;

private:
    const char* textAt(std::uint64_t offset) const { return m_text.data() + offset; }
    bool m_foldCase;
    std::vector<std::uint32_t> m_addresses;
    std::string m_text;                   // the other keys, each ended by NUL
    std::vector<std::uint64_t> m_offsets; // where each begins in m_text, sorted by its text
};

// A canonical dotted quad (four groups of 0 to 255 without leading zeros) as a number.
bool canonicalDottedQuad(std::string_view text, std::uint32_t& value);

// What reading an output file to resume found.
struct ResumeFile
{
    enum class Result {
        Fresh,     // the file does not exist, or holds no whole line: start it with its header
        GoOn,      // the file's header is this run's: append after keepBytes
        Refused,   // it is not this run's output: reason says why (exit status 2)
        ReadFailed // it could not be read: err is the system's error
    };
    Result result = Result::Fresh;
    long long keepBytes = 0; // the bytes up to and with the last line end
    std::string reason;
    int err = 0;
};

// The field of a run's lines that names its item: DecimalAddress for reverse batches and
// probes, Hostname for forward batches.
FieldKind resumeItemField(RunKind kind);

// Reads the output file at path as a run with options and lineEnd would have written it
// (its header line first). With done, every later whole line's item field is added to it;
// without, only the header is read. A line cut short at the end is not read (keepBytes
// ends before it). With jsonLines the file holds JSON lines: no header, each whole line an
// object whose member named by the item field is its item.
ResumeFile readResumeFile(const char* path,
                          const OutputOptions& options,
                          LineEnd lineEnd,
                          FieldKind itemField,
                          DoneItems* done,
                          bool jsonLines = false);

// The text of a JSON line's string member named key, unescaped (an escaped code point up to
// U+00FF as the byte of that value, as the JSON lines writer gives bytes that are not
// UTF-8); false when the line is not one flat JSON object holding that string member.
bool jsonMemberOfLine(std::string_view line, std::string_view key, std::string& value);

// The text of a line's field of the given kind laid out by options (padding blanks of a
// fixed-length address left out); false when the layout has no such field or the line is
// too short to hold it.
bool fieldOfLine(std::string_view line,
                 const OutputOptions& options,
                 FieldKind kind,
                 std::string_view& field);

} // namespace tandril
