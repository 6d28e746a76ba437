// The profile index: one open-addressing table maps a section name (ASCII case folded) to
// its record; the keys of a section form a short list, and a section with more than
// kListedKeys (8) keys also gets its keys into a second table keyed by (section, key name),
// so every call is O(1) amortised whatever the file's size. Key names are interned per file
// ("name", "time", "count" are stored once). A record keeps texts of up to kInlineMax
// (1024) bytes in its own room; a longer one is an arena copy.
#include "stores/profile_index.h"

#include <algorithm>

namespace tandril::profile {
namespace {

// Generations are unique across files, so a verdict kept for one file never matches another.
std::atomic<std::uint64_t> gGenerations{0};

// A cleared table of at most this many slots keeps its memory.
constexpr std::size_t kKeptSlots = 1024;
// A cleared list of at most this many entries keeps its memory.
constexpr std::size_t kKeptEntries = 4096;

template <class T> void clearList(std::vector<T>& v, bool keep)
{
    v.clear();
    if (!keep || v.capacity() > kKeptEntries) {
        v.shrink_to_fit();
    }
}

} // namespace

void SlotTable::clear(bool keep)
{
    if (keep && m_capacity > 0 && m_capacity <= kKeptSlots) {
        if (m_count > 0) { // nothing is ever taken out: an empty table's slots are all free
            std::fill_n(slots(), m_capacity, Slot{0, kNone});
        }
        m_count = 0;
        return;
    }
    m_block.reset();
    m_capacity = 0;
    m_count = 0;
    m_mask = 0;
}

void SlotTable::grow()
{
    Block old = std::move(m_block);
    const std::size_t oldCapacity = m_capacity;
    m_capacity = oldCapacity ? oldCapacity * 2 : 16;
    m_mask = m_capacity - 1;
    m_block = allocBlock(m_capacity * sizeof(Slot));
    std::fill_n(slots(), m_capacity, Slot{0, kNone});
    const Slot* from = reinterpret_cast<const Slot*>(old.get());
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (from[i].index != kNone) {
            place(from[i].hash, from[i].index);
        }
    }
}

void ProfileIndex::bumpGeneration()
{
    m_generation.store(++gGenerations, std::memory_order_release);
}

std::uint32_t ProfileIndex::findKeyName(std::string_view name, bool create)
{
    const std::uint32_t h = foldedHash(name.data(), name.size());
    std::uint32_t id = m_keyNameTable.find(h, [&](std::uint32_t i) {
        return foldedEqual(m_keyNames[i].text, m_keyNames[i].length, name.data(), name.size());
    });
    if (id == kNone && create) {
        id = static_cast<std::uint32_t>(m_keyNames.size());
        m_keyNames.push_back(KeyName{m_arena.copy(name), static_cast<std::uint32_t>(name.size())});
        m_keyNameTable.insert(h, id);
    }
    return id;
}

std::uint32_t ProfileIndex::cachedKeyName(const char* key)
{
    const std::size_t n = std::strlen(key);
    if (n <= sizeof(KeyNameCache::text)) {
        for (const KeyNameCache& c : m_keyNameCache) {
            if (c.length == n && std::memcmp(c.text, key, n) == 0) {
                return c.id;
            }
        }
    }
    const std::uint32_t id = findKeyName(trimmed(std::string_view(key, n)), false);
    if (id != kNone && n <= sizeof(KeyNameCache::text)) {
        KeyNameCache& c = m_keyNameCache[m_keyNameCacheNext++ % kKeyNameCache];
        std::memcpy(c.text, key, n);
        c.length = static_cast<std::uint32_t>(n);
        c.id = id;
    }
    return id;
}

std::uint32_t ProfileIndex::existingKey(std::string_view section, std::string_view key)
{
    const std::uint32_t s = findSection(section);
    if (s == kNone) {
        return kNone;
    }
    const std::uint32_t id = findKeyName(key, false);
    return id == kNone ? kNone : findKey(s, id);
}

void ProfileIndex::fillRoom(char* room, std::string_view text)
{
    if (text.size() <= kInlineMax) {
        std::memcpy(room, text.data(), text.size());
    } else {
        const char* p = m_arena.copy(text);
        std::memcpy(room, &p, sizeof p);
    }
}

std::uint32_t ProfileIndex::addSection(std::string_view name, std::uint32_t flags)
{
    const std::uint32_t i = m_nodes.alloc(sizeof(Section) + roomFor(name.size()));
    Section& sec = m_sections[i];
    sec.nameLength = static_cast<std::uint32_t>(name.size());
    sec.firstKey = kNone;
    sec.keyCount = 0;
    sec.flags = flags;
    fillRoom(reinterpret_cast<char*>(&sec + 1), name);
    m_sectionList.push_back(i);
    m_sectionTable.insert(foldedHash(name.data(), name.size()), i);
    return i;
}

std::uint32_t ProfileIndex::addKey(std::uint32_t s,
                                   std::uint32_t nameId,
                                   std::string_view value,
                                   std::uint32_t flags,
                                   std::uint64_t diskAt,
                                   std::uint32_t diskRoom)
{
    const std::size_t room = roomFor(value.size());
    const std::uint32_t k = m_nodes.alloc(sizeof(Key) + room);
    Key& key = m_keys[k];
    key.valueLength = static_cast<std::uint32_t>(value.size());
    key.flags = flags;
    key.nameId = nameId;
    key.section = s;
    key.diskAt = diskAt;
    key.diskRoom = diskRoom;
    key.room = value.size() <= kInlineMax ? static_cast<std::uint32_t>(room) : 0;
    fillRoom(key.roomText(), value);
    Section& sec = m_sections[s];
    key.next = sec.firstKey;
    sec.firstKey = k;
    ++sec.keyCount;
    if (sec.flags & kIndexed) {
        m_keyTable.insert(pairHash(s, nameId), k);
    } else if (sec.keyCount > kListedKeys) {
        sec.flags |= kIndexed;
        for (std::uint32_t i = sec.firstKey; i != kNone; i = m_keys[i].next) {
            m_keyTable.insert(pairHash(s, m_keys[i].nameId), i);
        }
    }
    return k;
}

void ProfileIndex::markDirty(std::uint32_t k)
{
    if (!(m_keys[k].flags & kDirty)) {
        m_keys[k].flags |= kDirty;
        m_dirty.push_back(k);
    }
}

void ProfileIndex::setValue(std::uint32_t k, std::string_view v)
{
    Key& key = m_keys[k];
    if (key.value() == v) {
        return;
    }
    storeValue(key, v);
    markDirty(k);
    bumpGeneration();
}

void ProfileIndex::replaceValue(std::uint32_t k, std::string_view v)
{
    Key& key = m_keys[k];
    if (key.value() != v) {
        storeValue(key, v);
        bumpGeneration();
    }
}

void ProfileIndex::storeValue(Key& key, std::string_view v)
{
    if (v.size() <= key.room) {
        std::memcpy(key.roomText(), v.data(), v.size());
    } else if (v.size() <= key.valueLength) {
        // An arena copy of our own: overwrite it in place.
        std::memcpy(const_cast<char*>(key.valueText()), v.data(), v.size());
    } else {
        const char* p = m_arena.copy(v);
        std::memcpy(key.roomText(), &p, sizeof p);
    }
    key.valueLength = static_cast<std::uint32_t>(v.size());
}

void ProfileIndex::set(std::string_view section, std::string_view key, std::string_view value)
{
    std::uint32_t s = findSection(section);
    if (s == kNone) {
        s = addSection(section, 0);
    }
    const std::uint32_t id = findKeyName(key, true);
    const std::uint32_t k = findKey(s, id);
    if (k == kNone) {
        markDirty(addKey(s, id, value, 0));
        return;
    }
    setValue(k, value);
}

void ProfileIndex::compactDirty()
{
    std::erase_if(m_dirty, [&](std::uint32_t k) { return !(m_keys[k].flags & kDirty); });
}

std::vector<std::uint32_t> ProfileIndex::dirtyBySection() const
{
    // Sorted by (section, position in m_dirty) pairs, so the sort itself never reaches into
    // the records; writes of a batch usually come in section order already.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    pairs.reserve(m_dirty.size());
    for (std::size_t i = 0; i < m_dirty.size(); ++i) {
        pairs.emplace_back(m_keys[m_dirty[i]].section, static_cast<std::uint32_t>(i));
    }
    if (!std::is_sorted(pairs.begin(), pairs.end())) {
        std::sort(pairs.begin(), pairs.end());
    }
    std::vector<std::uint32_t> order;
    order.reserve(pairs.size());
    for (const auto& [section, i] : pairs) {
        order.push_back(m_dirty[i]);
    }
    return order;
}

std::vector<SavedWrite> ProfileIndex::saveDirty() const
{
    std::vector<SavedWrite> saved;
    saved.reserve(m_dirty.size());
    for (std::uint32_t k : m_dirty) {
        const Key& key = m_keys[k];
        if (!(key.flags & kDirty)) {
            continue;
        }
        const KeyName& kn = m_keyNames[key.nameId];
        saved.push_back(SavedWrite{std::string(m_sections[key.section].name()),
                                   std::string(kn.text, kn.length), std::string(key.value())});
    }
    return saved;
}

void ProfileIndex::reapply(const std::vector<SavedWrite>& saved)
{
    for (const SavedWrite& w : saved) {
        set(w.section, w.key, w.value);
    }
}

void ProfileIndex::markSynced()
{
    for (std::uint32_t k : m_dirty) {
        Key& key = m_keys[k];
        key.flags = (key.flags & ~(kDirty | kEmitted)) | kOnDisk;
        Section& s = m_sections[key.section];
        s.flags = (s.flags & ~kEmitted) | kOnDisk;
    }
    m_dirty.clear();
}

void ProfileIndex::clearEmitted()
{
    for (std::uint32_t k : m_dirty) {
        m_keys[k].flags &= ~kEmitted;
        m_sections[m_keys[k].section].flags &= ~kEmitted;
    }
}

void ProfileIndex::clearSectionMarks()
{
    for (std::uint32_t k : m_dirty) {
        m_sections[m_keys[k].section].flags &= ~kEmitted;
    }
}

void ProfileIndex::clear(bool keep)
{
    m_arena.clear(keep);
    m_nodes.clear(keep);
    clearList(m_sectionList, keep);
    m_sectionTable.clear(keep);
    m_keyTable.clear(keep);
    m_keyNameTable.clear(keep);
    clearList(m_keyNames, keep);
    for (KeyNameCache& c : m_keyNameCache) {
        c = KeyNameCache{};
    }
    clearList(m_dirty, keep);
    m_stamp = PatchStamp{};
    bumpGeneration();
}

} // namespace tandril::profile
