// The full rewrite, for a change that neither fits its line's room nor is a new section (a
// longer value, a key added to a section the file has). The file is written line by line
// into "<file>.tmp" with every other line kept as it was (comments, unknown keys, later
// blocks of a section, a hand-edit's blanks and line ends), synced and renamed over the file,
// so a crash leaves either the old file or the new one, never a torn one. Unchanged bytes
// go out in runs, and outside the sections with changes a line is only looked at far enough
// to know it is no header: a rewrite of a million-entry cache costs about one copy of it.
#include "stores/profile_write.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tandril::profile {

Rewriter::Rewriter(ProfileIndex& index,
                   std::vector<std::uint32_t> order,
                   const LineStyle& style,
                   const char* data,
                   std::size_t n,
                   Writer& out)
    : m_index(index), m_style(style), m_data(data), m_n(n), m_out(out), m_order(std::move(order)),
      m_pending(n)
{
    for (std::size_t i = m_order.size(); i-- > 0;) {
        m_firstOf[m_index.key(m_order[i]).section] = i;
    }
    for (const auto& [section, first] : m_firstOf) {
        const Section& sec = m_index.section(section);
        m_changed.insert(foldedHash(sec.nameText(), sec.nameLength), section);
    }
}

void Rewriter::run()
{
    Line line;
    LineScan text(m_data, m_n);
    for (std::size_t at = markLength(m_data, m_n); at < m_n;) {
        if (m_block == kNone) {
            const std::size_t next = skipNonHeader(text, at);
            if (next != at) {
                at = next;
                continue;
            }
        }
        if (!nextLine(text, at, line)) {
            break;
        }
        at = line.next;
        if (line.kind == Line::Header) {
            onHeader(line);
        } else if (m_block != kNone && line.kind == Line::KeyLine) {
            onKeyLine(line);
        } else if (m_block != kNone && m_pending == m_n) {
            m_pending = line.start;
        }
    }
    closeBlock(m_n);
    copyTo(m_n);
    putNewSections();
}

void Rewriter::copyTo(std::size_t at)
{
    if (m_copied >= at) {
        return;
    }
    const auto shift =
        static_cast<std::int64_t>(m_out.total()) - static_cast<std::int64_t>(m_copied);
    if (m_shifts.empty() || m_shifts.back().second != shift) {
        m_shifts.emplace_back(m_copied, shift);
    }
    m_out.put(m_data + m_copied, at - m_copied);
    m_copied = at;
}

// The lines in m_text go out at the writer's current end.
void Rewriter::putText()
{
    for (const auto& [k, spot] : m_inText) {
        m_spots.push_back({
            k, {m_out.total() + spot.first, spot.second}
        });
    }
    m_inText.clear();
    m_out.put(m_text);
}

void Rewriter::putLineEndIfOpen()
{
    if (m_out.total() > 0 && m_out.last() != '\n' && m_out.last() != '\r') {
        m_out.put(m_style.end);
    }
}

// The block of a changed section ends at offset at: its new keys go after its last key line,
// before its blank lines.
void Rewriter::closeBlock(std::size_t at)
{
    if (m_block != kNone) {
        const auto it = m_firstOf.find(m_block);
        m_text.clear();
        for (std::size_t i = it == m_firstOf.end() ? m_order.size() : it->second;
             i < m_order.size() && m_index.key(m_order[i]).section == m_block; ++i) {
            Key& key = m_index.key(m_order[i]);
            if (!(key.flags & kEmitted)) {
                key.flags |= kEmitted;
                std::uint32_t room = 0;
                const std::size_t valueAt = putKey(m_text, m_index, key, m_style, &room);
                m_inText.push_back({
                    m_order[i], {valueAt, room}
                });
            }
        }
        if (!m_text.empty()) {
            copyTo(std::min(m_pending, at));
            putLineEndIfOpen();
            putText();
        }
    }
    m_pending = m_n;
    m_block = kNone;
}

void Rewriter::onHeader(const Line& line)
{
    closeBlock(line.start);
    const std::string_view name = line.name;
    const std::uint32_t s =
        m_changed.find(foldedHash(name.data(), name.size()), [&](std::uint32_t i) {
            const Section& sec = m_index.section(i);
            return foldedEqual(sec.nameText(), sec.nameLength, name.data(), name.size());
        });
    if (s != kNone && !(m_index.section(s).flags & kEmitted)) {
        m_index.section(s).flags |= kEmitted;
        m_block = s;
    }
}

// A key line of the block being copied: a dirty key gets its new value, in the line's own
// key spelling and blanks.
void Rewriter::onKeyLine(const Line& line)
{
    m_pending = m_n;
    const std::uint32_t id = m_index.findKeyName(line.name, false);
    const std::uint32_t k = id == kNone ? kNone : m_index.findKey(m_block, id);
    if (k == kNone || !(m_index.key(k).flags & kDirty) || (m_index.key(k).flags & kEmitted)) {
        return;
    }
    Key& key = m_index.key(k);
    key.flags |= kEmitted;
    copyTo(valueOffset(line, m_data));
    const std::size_t length = writtenLength(key.value());
    const std::size_t room = m_style.pad ? paddedLength(length) : length;
    m_spots.push_back({
        k, {m_out.total(), static_cast<std::uint32_t>(room)}
    });
    m_text.clear();
    putValue(m_text, key.value(), room);
    m_out.put(m_text);
    m_copied = line.end;
}

// Sections that the file does not have yet.
void Rewriter::putNewSections()
{
    m_text.clear();
    for (std::uint32_t k : m_order) {
        Key& key = m_index.key(k);
        if (key.flags & kEmitted) {
            continue;
        }
        key.flags |= kEmitted;
        if (key.section != m_lastNew) {
            m_lastNew = key.section;
            putSection(m_text, m_index, m_lastNew, m_style);
        }
        std::uint32_t room = 0;
        const std::size_t valueAt = putKey(m_text, m_index, key, m_style, &room);
        m_inText.push_back({
            k, {valueAt, room}
        });
    }
    if (!m_text.empty()) {
        putLineEndIfOpen();
    }
    putText();
}

namespace {

// Where the byte at offset at of the old file is in the new one (at lies in a copied run).
std::uint64_t shifted(const Shifts& shifts, std::uint64_t at)
{
    auto it = std::upper_bound(shifts.begin(), shifts.end(), at,
                               [](std::uint64_t a, const auto& shift) { return a < shift.first; });
    if (it == shifts.begin()) {
        return at;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + std::prev(it)->second);
}

} // namespace

bool ProfileFile::rewrite(int fd, const struct stat* known)
{
    struct stat st
    {
    };
    if (known) {
        st = *known;
    } else if (::fstat(fd, &st) != 0) {
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(st.st_size);
    Block data = allocBlock(n, false);
    if (!readAt(fd, data.get(), n, 0)) {
        return false;
    }
    Fd out = createTemp(st.st_mode);
    if (!out.valid()) {
        return false;
    }
    std::vector<std::uint32_t> order = m_index.dirtyBySection();
    const LineStyle how = style(order);
    Writer w(out.get(), m_writeBuffer, n + 4096);
    Rewriter rewriter(m_index, std::move(order), how, data.get(), n, w);
    rewriter.run();
    const bool open = w.last() != '\n' && w.last() != '\r';
    if (!commitTemp(out, w)) {
        m_index.clearEmitted();
        return false;
    }
    m_index.clearSectionMarks();
    moveSpots(rewriter.shifts(), rewriter.spots());
    PatchStamp& stamp = m_index.patchStamp();
    if (stamp.present) {
        stamp.at = shifted(rewriter.shifts(), stamp.at); // a comment line: copied as it was
    }
    // Bytes appended later go on after the new file's last line, as a fresh read would see
    // them: after the sections put at the end, or where the old file ended (in a later block
    // of a section, say, whose keys are never read).
    if (rewriter.lastNewSection() != kNone) {
        m_parse = ParseState{rewriter.lastNewSection(), false};
    }
    if (m_lineEnd.empty()) {
        m_lineEnd = how.end; // a file without line ends has them now
    }
    // The old last line is still the last and still open only when nothing went after it.
    m_open.open = m_open.open && open;
    m_open.at = m_open.open ? shifted(rewriter.shifts(), m_open.at) : 0;
    m_index.markSynced();
    return true;
}

// After a rewrite: the keys it wrote take their new places, every other key that the file
// has moves by the shift of the run it was copied in.
void ProfileFile::moveSpots(const Shifts& shifts, const KeySpots& spots)
{
    for (std::uint32_t s : m_index.sections()) {
        for (std::uint32_t k = m_index.section(s).firstKey; k != kNone; k = m_index.key(k).next) {
            Key& key = m_index.key(k);
            if (!(key.flags & kOnDisk) || (key.flags & kEmitted)) {
                continue;
            }
            key.diskAt = shifted(shifts, key.diskAt);
        }
    }
    for (const auto& [k, spot] : spots) {
        m_index.key(k).diskAt = spot.first;
        m_index.key(k).diskRoom = spot.second;
    }
}

} // namespace tandril::profile
