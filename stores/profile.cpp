// Profile files: the classic section/key/value calls over one in-memory index per file.
//
// Each file named is registered once, by its path, and stays registered for the life of the
// process (its index may be emptied), so a handle to it stays valid. The file's state is a
// LockGuarded ProfileFile: every call takes its lock for the call's whole length, which
// makes each call atomic on its file and a write visible to the next read from any thread.
// Only the generation number is read without the lock (an atomic). Each thread remembers
// the last two paths it named, so a batch's millions of calls on the cache and the count
// file do not take the registry's lock.
//
// The engine's parts: profile_memory (blocks and records), profile_index (the hash index),
// profile_parse (the reader), profile_merge (another process's changes), profile_write and
// profile_rewrite (patch, append, full rewrite), profile_disk (file-system primitives).
#include "stores/profile.h"

#include "stores/lock_guarded.h"
#include "stores/profile_file.h"
#include "stores/profile_parse.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tandril {
namespace {

using profile::ProfileFile;

struct SharedFile
{
    explicit SharedFile(std::string path) : file(std::move(path), generation) {}

    std::atomic<std::uint64_t> generation{0}; // see profileGeneration()
    LockGuarded<ProfileFile> file;
};

using Registry = LockGuarded<std::unordered_map<std::string, std::unique_ptr<SharedFile>>>;

Registry& registry()
{
    static Registry* r = new Registry; // never destroyed: handles outlive static destruction
    return *r;
}

struct RecentFile
{
    std::string path;
    SharedFile* file = nullptr;
};
thread_local RecentFile tRecent[2];

SharedFile* fileFor(const char* path)
{
    const std::size_t n = std::strlen(path);
    for (RecentFile& r : tRecent) {
        if (r.file && r.path.size() == n && std::memcmp(r.path.data(), path, n) == 0) {
            return r.file;
        }
    }
    SharedFile* f;
    {
        auto files = registry().lock();
        auto& slot = (*files)[std::string(path, n)];
        if (!slot) {
            slot = std::make_unique<SharedFile>(std::string(path, n));
        }
        f = slot.get();
    }
    tRecent[1] = std::move(tRecent[0]);
    tRecent[0].path.assign(path, n);
    tRecent[0].file = f;
    return f;
}

std::vector<SharedFile*> allFiles()
{
    auto files = registry().lock();
    std::vector<SharedFile*> out;
    out.reserve(files->size());
    for (auto& [path, file] : *files) {
        out.push_back(file.get());
    }
    return out;
}

SharedFile* fileOf(ProfileHandle handle) { return static_cast<SharedFile*>(handle.file); }

std::atomic<bool (*)()> gFlushHook{nullptr};

} // namespace

std::size_t getPrivateProfileString(const char* section,
                                    const char* key,
                                    const char* def,
                                    char* buffer,
                                    std::size_t size,
                                    const char* path)
{
    if (def == nullptr) {
        def = "";
    }
    if (section && key && path && *path) {
        auto f = fileFor(path)->file.lock();
        std::string_view value;
        if (f->lookup(section, key, value)) {
            return profile::copyOut(value.data(), value.size(), buffer, size);
        }
    }
    return profile::copyOut(def, std::strlen(def), buffer, size);
}

int getPrivateProfileInt(const char* section, const char* key, int def, const char* path)
{
    char text[32];
    // Cut to 29 characters, as the classic call reads into a small buffer.
    if (getPrivateProfileString(section, key, "", text, 30, path) == 0) {
        return def;
    }
    const long v = profile::readCount(text, std::strlen(text));
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool writePrivateProfileString(const char* section,
                               const char* key,
                               const char* value,
                               const char* path)
{
    if (!section || !key || !value || !path || !*path) {
        return false;
    }
    return fileFor(path)->file.lock()->write(section, key, value);
}

ProfileHandle profileHandle(const char* path)
{
    return ProfileHandle{path && *path ? fileFor(path) : nullptr};
}

void profileReadKeys(ProfileHandle file, const char* section, ProfileKeyRead* reads, std::size_t n)
{
    if (section && file.file) {
        fileOf(file)->file.lock()->readKeys(section, reads, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char* def = reads[i].def ? reads[i].def : "";
        reads[i].count = profile::copyOut(def, std::strlen(def), reads[i].buffer, reads[i].size);
    }
}

void profileReadKeys(const char* section, ProfileKeyRead* reads, std::size_t n, const char* path)
{
    profileReadKeys(profileHandle(path), section, reads, n);
}

std::size_t profileWriteKeys(ProfileHandle file,
                             const char* section,
                             const ProfileKeyWrite* writes,
                             std::size_t n)
{
    if (!section || !file.file) {
        return 0;
    }
    auto f = fileOf(file)->file.lock();
    std::size_t done = 0;
    while (done < n && writes[done].key && writes[done].value
           && f->write(section, writes[done].key, writes[done].value)) {
        ++done;
    }
    return done;
}

std::uint64_t profileGeneration(ProfileHandle file)
{
    return file.file ? fileOf(file)->generation.load(std::memory_order_acquire) : 0;
}

std::uint64_t profileGeneration(const char* path) { return profileGeneration(profileHandle(path)); }

long profileIncrementCount(const char* section, const char* key, const char* path)
{
    if (!section || !key || !path || !*path) {
        return 1;
    }
    return fileFor(path)->file.lock()->increment(section, key);
}

void profileBeginOperation()
{
    for (SharedFile* f : allFiles()) {
        f->file.lock()->beginOperation();
    }
}

void profileSetFlushHook(bool (*hook)()) { gFlushHook.store(hook, std::memory_order_release); }

bool profileFlushAll()
{
    bool (*hook)() = gFlushHook.load(std::memory_order_acquire);
    bool ok = hook == nullptr || hook();
    for (SharedFile* f : allFiles()) {
        ok = f->file.lock()->flush() && ok;
    }
    return ok;
}

bool profileFlush(const char* path)
{
    if (!path || !*path) {
        return false;
    }
    return fileFor(path)->file.lock()->flush();
}

bool profileReplaceFile(const char* path, const std::string& text)
{
    if (!path || !*path) {
        return false;
    }
    return fileFor(path)->file.lock()->replace(text);
}

bool profileDeleteFile(const char* path)
{
    if (!path || !*path) {
        return false;
    }
    return fileFor(path)->file.lock()->remove();
}

void profileResetForTests()
{
    for (SharedFile* f : allFiles()) {
        f->file.lock()->resetForTests();
    }
    profile::clearFailNextRename();
}

void profileFailNextRenameForTests() { profile::failNextRename(); }

std::size_t profileIndexBytes() { return profile::blockBytesInUse(); }

} // namespace tandril
