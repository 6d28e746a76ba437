// Writing profile text: lines as this program writes them, and the rewrite of a whole file
// that keeps every line it does not change.
#pragma once

#include "stores/profile_disk.h"
#include "stores/profile_file.h"
#include "stores/profile_index.h"
#include "stores/profile_parse.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandril::profile {

// Files at least this large have changed values patched in place rather than rewritten.
inline constexpr std::size_t kPatchFrom = 64 * 1024;

// The room a value written in n bytes gets in its line where values are padded: one
// longer than 16 bytes (host names, long texts) is padded with blanks up to a multiple of
// 16, so that a later change of a few characters still fits in place. Shorter ones (times,
// counts, addresses, flags) keep their own length.
inline std::size_t paddedLength(std::size_t n) { return n > 16 ? (n + 15) & ~std::size_t{15} : n; }

// True when v reads back as itself only in double quotes: it has a blank at an end, or
// starts and ends with a double quote of its own.
bool needsQuotes(std::string_view v);
// The bytes v takes in its line, quotes and all.
inline std::size_t writtenLength(std::string_view v) { return v.size() + (needsQuotes(v) ? 2 : 0); }
// Appends v as it is written (in quotes where needed), then blanks up to room bytes.
void putValue(std::string& out, std::string_view v, std::size_t room);

// Appends the key's line to out; returns where in out its value starts and sets *room to
// the bytes it takes there (the value, its quotes and its padding).
std::size_t putKey(std::string& out,
                   const ProfileIndex& index,
                   const Key& key,
                   const LineStyle& style,
                   std::uint32_t* room = nullptr);
// Appends the section's header line to out.
void putSection(std::string& out,
                const ProfileIndex& index,
                std::uint32_t s,
                const LineStyle& style);

// Writes a file anew from its old bytes data[0, n): every line as it was, the dirty keys'
// values replaced in their own lines, keys new to a section the file has after that
// section's last key line, and sections the file lacks at the end.
class Rewriter
{
public:
    // order: the dirty keys by section (ProfileIndex::dirtyBySection()).
    Rewriter(ProfileIndex& index,
             std::vector<std::uint32_t> order,
             const LineStyle& style,
             const char* data,
             std::size_t n,
             Writer& out);
    // Puts the whole new file out; the dirty keys and their sections come out kEmitted.
    void run();
    // Where the keys it wrote lie in the new file.
    const KeySpots& spots() const { return m_spots; }
    // How the copied bytes moved.
    const Shifts& shifts() const { return m_shifts; }
    // The last of the sections it put at the end, or kNone when it put none.
    std::uint32_t lastNewSection() const { return m_lastNew; }

private:
    void copyTo(std::size_t at);
    void putText();
    void putLineEndIfOpen();
    void closeBlock(std::size_t at);
    void onHeader(const Line& line);
    void onKeyLine(const Line& line);
    void putNewSections();

    ProfileIndex& m_index;
    LineStyle m_style;
    const char* m_data;
    std::size_t m_n;
    Writer& m_out;
    std::vector<std::uint32_t> m_order; // the dirty keys by section
    // Where each section's dirty keys start in m_order.
    std::unordered_map<std::uint32_t, std::size_t> m_firstOf;
    // The sections with changes: only they are looked up, every other line is copied.
    SlotTable m_changed;

    std::uint32_t m_block = kNone; // the section whose first block is being copied
    std::size_t m_pending;         // lines after the block's last key, not yet copied
    std::size_t m_copied = 0;      // unchanged bytes go out in runs: data[0, m_copied) is done
    std::uint32_t m_lastNew = kNone;
    std::string m_text; // lines made here, not yet put out
    // Keys in m_text: (key, (offset in m_text, room)).
    std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::uint32_t>>> m_inText;
    KeySpots m_spots;
    Shifts m_shifts;
};

} // namespace tandril::profile
