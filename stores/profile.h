// Profile files (sections of key=value lines) with the meaning of the classic profile calls,
// backed by one in-memory index per file shared by every thread. Writes reach the disk when
// an operation ends (profileFlushAll) and at exit, patched in place, appended or merged under
// an advisory lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tandril {

// Copies the stored value (or def on a missing file, section or key), cut to size-1 and
// terminated; returns its length. An empty stored value returns 0. size 0 copies nothing.
std::size_t getPrivateProfileString(const char* section,
                                    const char* key,
                                    const char* def,
                                    char* buffer,
                                    std::size_t size,
                                    const char* path);
// The stored value read as a decimal integer, or def when the key is missing.
int getPrivateProfileInt(const char* section, const char* key, int def, const char* path);
// Stores the value, creating file, section and key as needed. True on success.
bool writePrivateProfileString(const char* section,
                               const char* key,
                               const char* value,
                               const char* path);

// An operation starts: changes that another process made to files already indexed are
// picked up on the next access.
void profileBeginOperation();
// Writes every file's pending changes (end of an operation, exit). False if any failed.
bool profileFlushAll();
// A store that keeps its own table for a file and writes it as a whole (the occurrence
// counts) is called first thing in every profileFlushAll, outside every file's lock; its
// false makes the flush report failure. One hook; null removes it.
void profileSetFlushHook(bool (*hook)());
// The program's own direct rewrite of a file: its contents become exactly text (written
// atomically); the index follows. Another process's later merge does not undo it.
bool profileReplaceFile(const char* path, const std::string& text);
// Deletes the file and drops its index (work files at exit).
bool profileDeleteFile(const char* path);
// Writes one file's pending changes now (the settings save). False if that failed.
bool profileFlush(const char* path);

// One key of a multi-key read: filled in exactly as getPrivateProfileString would fill it.
struct ProfileKeyRead
{
    const char* key;
    const char* def;
    char* buffer;
    std::size_t size;
    std::size_t count = 0; // the length returned
};
// Reads several keys of one section in one atomic step (one section lookup): a cache fetch
// reads its value and its time this way.
void profileReadKeys(const char* section, ProfileKeyRead* reads, std::size_t n, const char* path);

// A file by its path, looked up once for callers that make millions of calls on it. Valid for
// the life of the process; a null or empty path gives a handle that reads every default.
struct ProfileHandle
{
    void* file = nullptr;
};
ProfileHandle profileHandle(const char* path);
void profileReadKeys(ProfileHandle file, const char* section, ProfileKeyRead* reads, std::size_t n);

// Writes several keys of one section in one atomic step, in order, each as
// writePrivateProfileString would; stops at the first that fails. Returns how many were
// written (a cache store writes its value and then its time this way).
struct ProfileKeyWrite
{
    const char* key;
    const char* value;
};
std::size_t profileWriteKeys(ProfileHandle file,
                             const char* section,
                             const ProfileKeyWrite* writes,
                             std::size_t n);

// A number that changes whenever a value already read from the file's index may have
// changed since (the index rebuilt or replaced, another process's file merged, a stored value
// replaced); adding sections or keys leaves it. A caller may keep a verdict about a value
// until it changes. Never 0 for a file that was named.
std::uint64_t profileGeneration(const char* path);
std::uint64_t profileGeneration(ProfileHandle file);

// Reads a count (the value cut to 19 characters and read as "%ld", 0 when missing, empty or
// not a number), stores count + 1 in decimal and returns it: one atomic step of the index, so
// a batch's millions of increments do not pay two calls each. The write's result is ignored.
long profileIncrementCount(const char* section, const char* key, const char* path);

// The bytes the indexes of every profile file hold now (the lookup cache's is nearly all).
std::size_t profileIndexBytes();

// Drops every index without writing (tests).
void profileResetForTests();

// Fault injection for tests: the next full rewrite stops after its temporary file is
// written and synced, before the rename, as a crash at that moment would.
void profileFailNextRenameForTests();

} // namespace tandril
