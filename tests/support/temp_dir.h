// A fresh directory under $TMPDIR for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace tandril::test {

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    // Writes bytes exactly as given.
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

// Changes the working directory for the scope of one test.
class ScopedChdir
{
public:
    explicit ScopedChdir(const std::filesystem::path& dir);
    ~ScopedChdir();

private:
    std::filesystem::path m_previous;
};

} // namespace tandril::test
