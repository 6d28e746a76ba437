// The status words the engine writes and the manual's table of them name the same words, so
// a word added on one side cannot go unexplained on the other.
#include "engine/status_words.h"

#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace tandril {
namespace {

// The words in backquotes in the first column of the manual's "Status words" table.
std::vector<std::string> manualWords()
{
    std::ifstream in(std::string(TANDRIL_SOURCE_DIR) + "/docs/manual.md");
    EXPECT_TRUE(in.good()) << "docs/manual.md";
    std::vector<std::string> words;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Status words";
            continue;
        }
        if (!inSection || line.rfind("| `", 0) != 0) {
            continue;
        }
        const std::string first = line.substr(1, line.find('|', 1) - 1);
        for (std::size_t open = first.find('`'); open != std::string::npos;
             open = first.find('`', open)) {
            const std::size_t close = first.find('`', open + 1);
            words.push_back(first.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return words;
}

// The manual writes a word that takes an error code with an example code after it.
bool matches(const StatusWordEntry& entry, const std::string& word)
{
    const std::string text = entry.text;
    if (!entry.takesErrorCode) {
        return word == text;
    }
    if (word.size() <= text.size() || word.compare(0, text.size(), text) != 0) {
        return false;
    }
    for (std::size_t i = text.size(); i < word.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(word[i])) == 0) {
            return false;
        }
    }
    return true;
}

TEST(StatusWords, TheTableAndTheManualNameTheSameWords)
{
    const std::vector<std::string> manual = manualWords();
    ASSERT_FALSE(manual.empty()) << "no status-word table in docs/manual.md";
    for (const StatusWordEntry& entry : kStatusWords) {
        SCOPED_TRACE(entry.text);
        int found = 0;
        for (const std::string& word : manual) {
            found += matches(entry, word) ? 1 : 0;
        }
        EXPECT_EQ(found, 1) << "the manual's status-word table should list it once";
    }
    for (const std::string& word : manual) {
        SCOPED_TRACE(word);
        bool known = false;
        for (const StatusWordEntry& entry : kStatusWords) {
            known = known || matches(entry, word);
        }
        EXPECT_TRUE(known) << "the manual lists a word the engine never writes";
    }
}

} // namespace
} // namespace tandril
