// One profile file's in-memory index: sections and keys found without regard to ASCII case
// in O(1) amortised, each key knowing where its value lies in the file, and the list of keys
// written since the last sync. Not thread-safe: its owner holds the file's lock.
#pragma once

#include "stores/profile_memory.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tandril::profile {

inline constexpr std::uint32_t kNone = 0xffffffffu;
// Values are cut to this many bytes; nothing in the program comes near it.
inline constexpr std::size_t kMaxValue = (1 << 24) - 1;
// Texts up to this long live in their record; a longer one is an arena copy it points at.
inline constexpr std::size_t kInlineMax = 1024;
// Sections with more keys than this also index their keys in a hash table.
inline constexpr std::uint32_t kListedKeys = 8;

struct LowerTable
{
    unsigned char map[256];
    constexpr LowerTable() : map()
    {
        for (int c = 0; c < 256; ++c) {
            map[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
    }
};
inline constexpr LowerTable kLower;

// A 32-bit hash of s with ASCII letters folded to lower case.
inline std::uint32_t foldedHash(const char* s, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= kLower.map[static_cast<unsigned char>(s[i])];
        h *= 0x100000001b3ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
}

// A 32-bit hash of a (section, key name) pair.
inline std::uint32_t pairHash(std::uint32_t a, std::uint32_t b)
{
    std::uint64_t h = (static_cast<std::uint64_t>(a) << 32 | b) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 31;
    return static_cast<std::uint32_t>(h);
}

// True when the texts are equal without regard to ASCII case.
inline bool foldedEqual(const char* a, std::size_t an, const char* b, std::size_t bn)
{
    if (an != bn) {
        return false;
    }
    for (std::size_t i = 0; i < an; ++i) {
        if (kLower.map[static_cast<unsigned char>(a[i])]
            != kLower.map[static_cast<unsigned char>(b[i])]) {
            return false;
        }
    }
    return true;
}

// The blanks that reads trim around sections, keys and values.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// s without the blanks at either end.
inline std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Open addressing with linear probing: each slot holds a 32-bit hash and a record number.
// Grows at 70 % load; entries are never removed (the whole table is cleared).
class SlotTable
{
public:
    // The first record with this hash that match(record) accepts, or kNone.
    template <class Match> std::uint32_t find(std::uint32_t hash, Match&& match) const
    {
        if (m_capacity == 0) {
            return kNone;
        }
        for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            const Slot& s = slots()[i];
            if (s.index == kNone) {
                return kNone;
            }
            if (s.hash == hash && match(s.index)) {
                return s.index;
            }
        }
    }
    // Adds a record under its hash (duplicates are the caller's to avoid).
    void insert(std::uint32_t hash, std::uint32_t index)
    {
        if ((m_count + 1) * 10 > m_capacity * 7) {
            grow();
        }
        place(hash, index);
        ++m_count;
    }
    // Forgets every record. With keep, a small table keeps its memory for the next records,
    // else the memory is given back.
    void clear(bool keep = false);

private:
    struct Slot
    {
        std::uint32_t hash;
        std::uint32_t index;
    };
    Slot* slots() const { return reinterpret_cast<Slot*>(m_block.get()); }
    void place(std::uint32_t hash, std::uint32_t index)
    {
        std::size_t i = hash & m_mask;
        while (slots()[i].index != kNone) {
            i = (i + 1) & m_mask;
        }
        slots()[i] = Slot{hash, index};
    }
    void grow();

    Block m_block;
    std::size_t m_capacity = 0;
    std::size_t m_count = 0;
    std::size_t m_mask = 0;
};

enum : std::uint32_t {
    kOnDisk = 1u,  // the section or key is in the file as last synced
    kDirty = 2u,   // written since the last sync
    kEmitted = 4u, // already written by the rewrite in progress
    kIndexed = 8u, // (section) its keys are in the key table too
};

// Bytes of text room a record gets for a text of n bytes.
inline std::size_t roomFor(std::size_t n)
{
    return n > kInlineMax ? sizeof(const char*)
                          : std::max<std::size_t>(8, (n + 7) & ~std::size_t{7});
}

// Sections and keys are records of variable size in one node space, each followed by its
// text: a section read from the file or written by a store sits together with its keys and
// their values, so a lookup in a large file touches one slot and then two or three adjacent
// cache lines (one miss each, where separate arrays and texts cost four).
struct Section
{
    std::uint32_t nameLength;
    std::uint32_t firstKey;
    std::uint32_t keyCount;
    std::uint32_t flags;
    // the name's room follows

    const char* nameText() const
    {
        const char* room = reinterpret_cast<const char*>(this + 1);
        if (nameLength <= kInlineMax) {
            return room;
        }
        const char* p;
        std::memcpy(&p, room, sizeof p);
        return p;
    }
    std::string_view name() const { return {nameText(), nameLength}; }
};

struct Key
{
    std::uint32_t valueLength : 24; // writes are cut to kMaxValue
    std::uint32_t flags : 8;
    std::uint32_t nameId;
    std::uint32_t next;
    std::uint32_t section;
    std::uint64_t diskAt;   // where the value starts in the file (kOnDisk)
    std::uint32_t diskRoom; // bytes from there to the line's end: what a patch may fill
    std::uint32_t room;     // text bytes after the record
    // the value's room follows: the text itself, or a pointer when it does not fit

    char* roomText() { return reinterpret_cast<char*>(this + 1); }
    const char* valueText() const
    {
        const char* r = reinterpret_cast<const char*>(this + 1);
        if (valueLength <= room) {
            return r;
        }
        const char* p;
        std::memcpy(&p, r, sizeof p);
        return p;
    }
    std::string_view value() const { return {valueText(), valueLength}; }
};
static_assert(sizeof(Section) == 16 && sizeof(Key) == 32);

struct KeyName
{
    const char* text;
    std::uint32_t length;
};

// The comment line that counts a file's patches in place (see profile_merge.cpp): the mark,
// then the count in kPatchDigits decimal digits. Readers skip it as any comment.
inline constexpr std::string_view kPatchMark = "; values changed in place: ";
inline constexpr std::size_t kPatchDigits = 10;

// The first such line of the file: where its digits lie and what they said as last read.
struct PatchStamp
{
    bool present = false;
    std::uint64_t at = 0;
    char digits[kPatchDigits] = {};
};

// A write not yet in the file, kept as text while the index is rebuilt under it.
struct SavedWrite
{
    std::string section;
    std::string key;
    std::string value;
};

class ProfileIndex
{
public:
    // generation is raised (to a number unique across files) whenever a value already in
    // the index may have changed: a value replaced or the index cleared.
    explicit ProfileIndex(std::atomic<std::uint64_t>& generation) : m_generation(generation) {}

    Section& section(std::uint32_t s) const { return m_sections[s]; }
    Key& key(std::uint32_t k) const { return m_keys[k]; }
    const KeyName& keyName(std::uint32_t id) const { return m_keyNames[id]; }
    // Every section, in order of creation.
    const std::vector<std::uint32_t>& sections() const { return m_sectionList; }

    // The section of that name (folded), or kNone.
    std::uint32_t findSection(std::string_view name) const
    {
        return m_sectionTable.find(foldedHash(name.data(), name.size()), [&](std::uint32_t i) {
            const Section& s = m_sections[i];
            return foldedEqual(s.nameText(), s.nameLength, name.data(), name.size());
        });
    }
    // The id of a key name (folded), or kNone; with create, a new name gets one.
    std::uint32_t findKeyName(std::string_view name, bool create);
    // findKeyName for the few names that multi-key reads pass again and again ("name",
    // "time"), found by their text as passed, without hashing.
    std::uint32_t cachedKeyName(const char* key);
    // The key of section s with that name id, or kNone.
    std::uint32_t findKey(std::uint32_t s, std::uint32_t nameId) const
    {
        const Section& sec = m_sections[s];
        if (sec.flags & kIndexed) {
            return m_keyTable.find(pairHash(s, nameId), [&](std::uint32_t k) {
                return m_keys[k].section == s && m_keys[k].nameId == nameId;
            });
        }
        for (std::uint32_t k = sec.firstKey; k != kNone; k = m_keys[k].next) {
            if (m_keys[k].nameId == nameId) {
                return k;
            }
        }
        return kNone;
    }
    // The key of that section and name (both trimmed already), or kNone.
    std::uint32_t existingKey(std::string_view section, std::string_view key);

    // A new section (the name is not in the index yet).
    std::uint32_t addSection(std::string_view name, std::uint32_t flags);
    // A new key of section s (the name is not in it yet).
    std::uint32_t addKey(std::uint32_t s,
                         std::uint32_t nameId,
                         std::string_view value,
                         std::uint32_t flags,
                         std::uint64_t diskAt = 0,
                         std::uint32_t diskRoom = 0);
    // Replaces a key's value; a change marks it dirty and raises the generation.
    void setValue(std::uint32_t k, std::string_view v);
    // Replaces a key's value with what the file says now (not dirty); raises the generation.
    void replaceValue(std::uint32_t k, std::string_view v);
    // Writes a value, creating the section and the key as needed (a new key is dirty).
    void set(std::string_view section, std::string_view key, std::string_view value);

    // The keys written since the last sync, in order of their first write; some may have
    // lost kDirty (the file turned out to say the same).
    const std::vector<std::uint32_t>& dirty() const { return m_dirty; }
    // Drops the keys that are no longer dirty from the list.
    void compactDirty();
    // The dirty list in section order (sections numbered in order of creation), each
    // section's keys in the order they were written.
    std::vector<std::uint32_t> dirtyBySection() const;
    // The dirty keys as text, to be put back with reapply() after a rebuild.
    std::vector<SavedWrite> saveDirty() const;
    void reapply(const std::vector<SavedWrite>& saved);
    // Every dirty key and its section are now in the file: the list empties.
    void markSynced();
    // Takes the rewrite marks off every dirty key and its section.
    void clearEmitted();
    // Takes the rewrite marks off the sections of dirty keys.
    void clearSectionMarks();

    // The file's patch stamp as read (or written) last; cleared with the index.
    PatchStamp& patchStamp() { return m_stamp; }
    const PatchStamp& patchStamp() const { return m_stamp; }

    // Empties the index (and the dirty list) and raises the generation. The first chunks of
    // its memory stay for the file read again (a reload costs no allocation there); release()
    // gives everything back.
    void clear() { clear(true); }
    void release() { clear(false); }
    void bumpGeneration();

private:
    void clear(bool keep);
    void markDirty(std::uint32_t k);
    // Puts v in as the key's value (the text only).
    void storeValue(Key& key, std::string_view v);
    // Puts a text into a record's room (which roomFor(text.size()) made large enough).
    void fillRoom(char* room, std::string_view text);

    // The ids of recent multi-key read names, by their text as passed.
    struct KeyNameCache
    {
        char text[16];
        std::uint32_t length = 0xffffffffu;
        std::uint32_t id = kNone;
    };
    static constexpr std::size_t kKeyNameCache = 4;

    std::atomic<std::uint64_t>& m_generation;
    Arena m_arena;
    NodeSpace m_nodes;
    NodeView<Section> m_sections{&m_nodes};
    NodeView<Key> m_keys{&m_nodes};
    std::vector<std::uint32_t> m_sectionList;
    SlotTable m_sectionTable;
    SlotTable m_keyTable;
    SlotTable m_keyNameTable;
    std::vector<KeyName> m_keyNames;
    KeyNameCache m_keyNameCache[kKeyNameCache];
    std::size_t m_keyNameCacheNext = 0;
    std::vector<std::uint32_t> m_dirty;
    PatchStamp m_stamp;
};

} // namespace tandril::profile
