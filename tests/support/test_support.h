// Helpers shared by the test programs.
#pragma once

#include <quorvex/base/error.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

// The source tree (for fixtures and scripts) and the build tree.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

struct RunResult {
    int exitCode = -1;  // -1 when the program could not be started or was killed
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs a program (looked up on PATH) with arguments and no shell, waiting at
// most `timeoutSeconds`; standard input is empty unless `input` is given.
RunResult Run(const std::vector<std::string>& argv, int timeoutSeconds = 60, const std::string& input = {});

// The built command-line tool, and a run of it with `args` (`input` on its
// standard input).
std::string ToolPath();
RunResult RunTool(std::vector<std::string> args, const std::string& input = {}, int timeoutSeconds = 60);
// What a test gives the tool it runs: policy and stores of its own under
// `home` (XDG_CONFIG_HOME, XDG_DATA_HOME), English texts, UTF-8 output.
void UseToolEnvironment(const std::filesystem::path& home);

// Runs `body` in a forked child that is killed after `timeoutSeconds`, so a
// call that blocks fails the test instead of hanging it. With
// `asNobody`, a child running as root first drops to the unprivileged user
// (uid and gid 65534, no supplementary groups), so that permission checks
// apply even where the tests run as root. The child's exit code is what
// `body` returns; -1 when it was killed or could not drop its privileges.
int RunInChild(const std::function<int()>& body, int timeoutSeconds = 20, bool asNobody = false);

std::vector<unsigned char> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);
void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

// Hexadecimal digits of the bytes, two per byte, no separators: upper case,
// or lower case as `openssl dgst` prints them.
std::string Hex(std::span<const unsigned char> bytes);
std::string HexLower(std::span<const unsigned char> bytes);

// Sets the locale variables (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) for one
// scope: all four are unset, then `values` set; the old values come back at
// the end of the scope.
class LocaleEnv {
public:
    explicit LocaleEnv(std::initializer_list<std::pair<const char*, const char*>> values);
    ~LocaleEnv();
    LocaleEnv(const LocaleEnv&) = delete;
    LocaleEnv& operator=(const LocaleEnv&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// The lines of a text file (none when it cannot be read).
std::vector<std::string> FileLines(const std::filesystem::path& file);

// The HRESULT that `f` throws, or S_OK when it returns.
template <class F>
Velkaro::HRESULT ThrownHResult(F&& f)
{
    try {
        f();
    } catch (const Velkaro::CAtlException& e) {
        return e.m_hr;
    }
    return Velkaro::S_OK;
}

// The tool's standard output without the indented lines of details under
// each verdict line.
std::string VerdictLines(const std::string& out);

}  // namespace qvtest

#define EXPECT_HRESULT(expected, statement) \
    EXPECT_EQ(static_cast<std::uint32_t>(expected), static_cast<std::uint32_t>(::qvtest::ThrownHResult([&] { statement; })))
