// The 25 slots of lookups in flight. A slot belongs to the claiming worker until its request
// is handed to the name service, and to the UI thread from then on.
#pragma once

#include "nameservice/name_service.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace tandril {

class DialogHost;

inline constexpr int kTaskSlotCount = 25;

enum class LookupKind : std::int32_t {
    Free = 0,
    Reverse = 1,
    Forward = 2,
};

inline constexpr int kAddressTextCapacity = 20;
inline constexpr int kCountTextCapacity = 12;
inline constexpr int kNameCapacity = 600;
inline constexpr int kStatusCapacity = 150;
inline constexpr int kHexTextCapacity = 300;

class OutputFile; // output/line_writer.h

struct LookupTask
{
    std::atomic<LookupKind> kind{LookupKind::Free};
    std::int32_t optionSet = 0;
    DialogHost* window = nullptr;
    std::uint32_t address = 0;
    OutputFile* outputFile = nullptr;
    char addressText[kAddressTextCapacity] = {};
    char countText[kCountTextCapacity] = {};
    char reverseName[kNameCapacity] = {};
    char reverseOrderName[kNameCapacity] = {};
    char hostName[kNameCapacity] = {};
    char statusText[kStatusCapacity] = {};
    char hexText[kHexTextCapacity] = {};
    char* fieldTexts[7] = {}; // FieldKind k (1..7) is entry k-1
    alignas(8) unsigned char addressReply[kReplyBufferSize] = {};
    alignas(8) unsigned char nameReply[kReplyBufferSize] = {};
};

// Clears a slot to all zero (kind Free) and sets fieldTexts to its own texts.
void clearTask(LookupTask& task);

LookupTask& task(int slot);

// Returns the lowest free slot (cleared, kind Reverse), or -1 when all are in use.
int claimTask();
// Clears the slot to Free and wakes a worker waiting for one.
void releaseTask(int slot);
int countTasksInUse();
void clearAllTasks();

// Releases so far of slots that were in use, and of slots that were already Free: a slot
// released twice shows in the second count (tests).
struct ReleaseCounts
{
    std::uint64_t inUse = 0;
    std::uint64_t alreadyFree = 0;
};
ReleaseCounts releaseCounts();

// Waits until a slot is released or the bound passes; returns at once if one is free.
void waitForFreeSlot(std::chrono::milliseconds bound);
// Waits until completedCount differs from seen, a slot is released, or the bound passes;
// returns at once when completedCount already differs from seen or no slot is in use.
void waitForCompletion(std::int32_t seen, std::chrono::milliseconds bound);

// Items finished in the current run. Raise it with raiseCompletedCount (wakes drain waits).
extern std::atomic<std::int32_t> completedCount;
void raiseCompletedCount();

} // namespace tandril
