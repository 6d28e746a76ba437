// The status words: the fixed texts a lookup leaves in a task's status field, and for some
// outcomes in its name fields, in place of a result. Output lines carry them as they stand,
// so they are part of the file format; the manual's table lists the same words.
#pragma once

#include <cstddef>
#include <iterator>

namespace tandril {

enum class StatusWord {
    Ok,
    WrongFormat,
    BadFormat,
    NotFound,
    NotFoundNull,
    Failed,
    FailedNameLookup,
    NullPtrReturn,
    FailedFwd,
    IPaddrMismatch,
    RevFailedMatch,
    FailedRev, // followed by the error code: "FailedRev11001"
    AsyncCallFailed,
    FwdAsyncCallFailed,
    NameTooLong, // a name cut to the name field: neither confirmed nor cached
    Unknown,
};

struct StatusWordEntry
{
    StatusWord word;
    const char* text;
    bool takesErrorCode; // the text is a prefix, the lookup's error code follows it
};

// Every status word, in the order of the enumeration.
inline constexpr StatusWordEntry kStatusWords[] = {
    {StatusWord::Ok,                 "OK",                 false},
    {StatusWord::WrongFormat,        "WrongFormat",        false},
    {StatusWord::BadFormat,          "BadFormat",          false},
    {StatusWord::NotFound,           "NotFound",           false},
    {StatusWord::NotFoundNull,       "NotFoundNull",       false},
    {StatusWord::Failed,             "Failed",             false},
    {StatusWord::FailedNameLookup,   "FailedNameLookup",   false},
    {StatusWord::NullPtrReturn,      "NullPtrReturn",      false},
    {StatusWord::FailedFwd,          "FailedFwd",          false},
    {StatusWord::IPaddrMismatch,     "IPaddrMismatch",     false},
    {StatusWord::RevFailedMatch,     "RevFailedMatch",     false},
    {StatusWord::FailedRev,          "FailedRev",          true },
    {StatusWord::AsyncCallFailed,    "AsyncCallFailed",    false},
    {StatusWord::FwdAsyncCallFailed, "FwdAsyncCallFailed", false},
    {StatusWord::NameTooLong,        "NameTooLong",        false},
    {StatusWord::Unknown,            "Unknown",            false},
};

// Each entry sits at its word's index, so statusText is one lookup.
constexpr bool statusWordsInOrder()
{
    for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
        if (static_cast<std::size_t>(kStatusWords[i].word) != i) {
            return false;
        }
    }
    return true;
}
static_assert(statusWordsInOrder(), "kStatusWords is indexed by StatusWord");

// The word's text (for FailedRev the prefix before the error code).
constexpr const char* statusText(StatusWord word)
{
    return kStatusWords[static_cast<std::size_t>(word)].text;
}

} // namespace tandril
