/*
 * Checks tracing from the function name a statement records to the bytes that reach the output.
 * Plain tests cover name parsing, the context text, the level filter and the parsing of output
 * settings. The fixture tests write a registry file, reload the settings from it, run trace
 * statements and compare what lands on standard error or in a log. Settings, output sink, standard
 * error and last error belong to the process or thread, so tests restore what they change and load
 * settings before tracing. A replaced operator new lets one test count allocations.
 */
#include "foundation/trace.h"
#include "foundation/trace_settings.h"
#include "platform/os/debug_output.h"
#include "platform/os/process.h"
#include "platform/registry/registry.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// GCC sees malloc behind the replaced operator new once it inlines both
// and takes the matching free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts heap allocations of the calling thread while armed, so that a test
// can show that a trace statement makes none. ThreadSanitizer's runtime
// brings its own operator new, which cannot be replaced.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_NO_NEW_REPLACEMENT 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
// Clang reports the sanitizer through __has_feature, GCC through this macro, so both ways are
// tested.
#define QV_NO_NEW_REPLACEMENT 1
#endif

namespace {
// Both variables are per thread, so allocations made elsewhere in the program do not disturb the
// count and need no lock.
thread_local bool t_countAllocations = false;
thread_local int t_allocations = 0;
}  // namespace

#if !defined(QV_NO_NEW_REPLACEMENT)
// Replaces the allocator for the whole test program, not just this test; outside an armed stretch
// it behaves like the usual one.
void* operator new(std::size_t size)
{
    if (t_countAllocations)
        ++t_allocations;
    // malloc(0) may return null, which would be taken for a lack of memory here, so one byte is
    // asked for.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// Goes through the function above, so arrays are counted too.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory comes from malloc, so every form of delete, including the sized ones the compiler may
// pick, has to end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

using namespace Velkaro;

namespace Velkaro::PKI::OCSP::Client {
// Supplies real __PRETTY_FUNCTION__ texts from deep inside nested scopes, so the parser is tried
// on what the compiler in use writes and not just on the literal samples in the test.
struct CRequest {
    struct Impl {
        static std::string_view Send(int) { return QualifiedFunctionName(__PRETTY_FUNCTION__); }
        std::string_view Const() const noexcept { return QualifiedFunctionName(__PRETTY_FUNCTION__); }
        bool operator<(const Impl&) const { return QualifiedFunctionName(__PRETTY_FUNCTION__) == "x"; }
        // The return type holds spaces, commas and nested angle brackets, and GCC appends the
        // template arguments in square brackets; none of it may leak into the name.
        template <class T>
        std::vector<std::pair<T, T>> Templated(T) const
        {
            last = QualifiedFunctionName(__PRETTY_FUNCTION__);
            return {};
        }
        // The text taken inside the lambda names the lambda too; the result must stop at the
        // enclosing function.
        std::string_view InLambda() const
        {
            return [] { return QualifiedFunctionName(__PRETTY_FUNCTION__); }();
        }
        // Mutable because the const method above stores its result here, its return value being
        // taken by the type under test. A view is enough, since __PRETTY_FUNCTION__ has static
        // storage.
        mutable std::string_view last;
    };
};
}  // namespace Velkaro::PKI::OCSP::Client

namespace {

using Velkaro::PKI::OCSP::Client::CRequest;

TEST(TraceContext, QualifiedNameWithoutReturnTypeAndParameters)
{
    CRequest::Impl impl;
    EXPECT_EQ("Velkaro::PKI::OCSP::Client::CRequest::Impl::Send", CRequest::Impl::Send(1));
    EXPECT_EQ("Velkaro::PKI::OCSP::Client::CRequest::Impl::Const", impl.Const());
    impl.Templated(1);
    EXPECT_EQ("Velkaro::PKI::OCSP::Client::CRequest::Impl::Templated", impl.last);
    EXPECT_EQ("Velkaro::PKI::OCSP::Client::CRequest::Impl::InLambda", impl.InLambda());

    struct Case {
        const char* pretty;
        const char* name;
    };
    // Cutting at the first parenthesis or the last space would fail here. In "operator()(int)" the
    // first pair belongs to the name, in "(anonymous namespace)" it is a scope, and in "operator
    // bool" the space is part of the name. Lambda texts give the function around them.
    const Case cases[] = {
        {"void Velkaro::f()", "Velkaro::f"},
        {"Velkaro::CFoo::CFoo(int)", "Velkaro::CFoo::CFoo"},
        {"static const char* Velkaro::X::g(const char*, int (*)(int))", "Velkaro::X::g"},
        {"bool Velkaro::X::operator<(const Velkaro::X&) const", "Velkaro::X::operator<"},
        {"bool Velkaro::X::operator()(int) const", "Velkaro::X::operator()"},
        {"Velkaro::X::operator bool() const", "Velkaro::X::operator bool"},
        {"static void* Velkaro::X::operator new [](std::size_t)", "Velkaro::X::operator new []"},
        {"std::pair<int, int> Velkaro::Y<std::map<int, int> >::h() [with T = int]",
         "Velkaro::Y<std::map<int, int> >::h"},
        {"void Velkaro::{anonymous}::Helper()", "Velkaro::{anonymous}::Helper"},
        {"void Velkaro::(anonymous namespace)::Helper()", "Velkaro::(anonymous namespace)::Helper"},
        {"int main()", "main"},
        {"auto Velkaro::X::f()::(anonymous class)::operator()() const", "Velkaro::X::f"},
        {"auto Velkaro::X::f(int)::(lambda at /src/a b.cpp:3:5)::operator()(int) const", "Velkaro::X::f"},
        {"Velkaro::X::f(int)::<lambda(int)>", "Velkaro::X::f"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, QualifiedFunctionName(c.pretty)) << c.pretty;
    // A null pointer must give an empty name like the empty string does.
    EXPECT_EQ("", QualifiedFunctionName(nullptr));
}

TEST(TraceContext, FormatAndBaseNameAndLimit)
{
    const std::string tid = std::to_string(GetCurrentThreadId());
    char context[kTraceContextSize];
    MakeTraceContext(context, "void Velkaro::A::B(int)", "/src/request/OCSPRequest.cpp");
    EXPECT_EQ("{" + tid + "} /Velkaro::A::B/ OCSPRequest.cpp", std::string(context));
    // Either kind of slash ends a directory, also when both occur in one path.
    MakeTraceContext(context, "void Velkaro::A::B(int)", "C:\\src\\mixed/dir\\x.cpp");
    EXPECT_EQ("{" + tid + "} /Velkaro::A::B/ x.cpp", std::string(context));
    MakeTraceContext(context, "void Velkaro::A::B(int)", "plain.cpp");
    EXPECT_EQ("{" + tid + "} /Velkaro::A::B/ plain.cpp", std::string(context));

    // 400 letters overrun the buffer, so the text must fill it up to the terminating zero and be
    // cut there.
    const std::string longName = "void Velkaro::" + std::string(400, 'n') + "()";
    MakeTraceContext(context, longName.c_str(), "x.cpp");
    EXPECT_EQ(kTraceContextSize - 1, std::string(context).size());
    // Sixteen characters besides the id: "{", "} /", "Velkaro::" and three letters.
    EXPECT_EQ("{" + tid + "} /Velkaro::nnn", std::string(context).substr(0, tid.size() + 16));
}

// A statement site lays its part of the text out once; the text it gives
// must be the one made from the names directly, also where the room cuts it
// (inside the name, inside the "/ " between the parts, inside the file name).
TEST(TraceContext, SiteGivesTheSameText)
{
    const std::string tid = std::to_string(GetCurrentThreadId());
    // One byte goes to the terminating zero, and the id takes three characters more than its
    // digits: two braces and a space.
    const std::size_t room = kTraceContextSize - 1 - (tid.size() + 3);  // after "{tid} "
    struct Case {
        std::string function, file;
    };
    // A name of n letters takes n + 3 characters before the file name: a slash, the name, a slash
    // and a space. So n = room - 6 leaves three characters, "fil"; n = room - 3 leaves none; n =
    // room - 2 loses the space as well.
    const Case cases[] = {
        {"void Velkaro::A::B(int)", "/src/x.cpp"},
        {"void Velkaro::" + std::string(400, 'n') + "()", "x.cpp"},
        {"void " + std::string(room - 3, 'f') + "()", "/a/file.cpp"},  // cut between "/" and " "
        {"void " + std::string(room - 6, 'f') + "()", "/a/file.cpp"},  // cut inside the file name
        {"void " + std::string(room - 2, 'f') + "()", "/a/file.cpp"},  // only the name and "/" fit
        {"", ""},
    };
    for (const Case& c : cases) {
        char direct[kTraceContextSize], viaSite[kTraceContextSize];
        MakeTraceContext(direct, c.function.c_str(), c.file.c_str());
        // The names are owned by the cases array, which outlives the site, so the site may keep
        // pointers to them.
        const TraceSite site(c.function.c_str(), c.file.c_str());
        MakeTraceContext(viaSite, site);
        EXPECT_EQ(std::string(direct), std::string(viaSite)) << c.function.size();
        EXPECT_LE(std::string(viaSite).size(), kTraceContextSize - 1);
    }
    // Another thread has its own head, with the same site.
    const TraceSite site("void Velkaro::A::B(int)", "b.cpp");
    // Strings of the outer scope, because the context buffer and the thread's id are gone after
    // the join.
    std::string other, otherTid;
    std::thread([&] {
        char context[kTraceContextSize];
        MakeTraceContext(context, site);
        other = context;
        otherTid = std::to_string(GetCurrentThreadId());
    }).join();
    EXPECT_EQ("{" + otherTid + "} /Velkaro::A::B/ b.cpp", other);
}

TEST(TraceFilter, ProcessModuleAndCategorySettings)
{
    using S = TraceStatus;
    struct Case {
        bool processEnabled;
        DWORD processLevel;
        TraceLevelSettings module;
        TraceLevelSettings category;
        DWORD level;
        bool shown;
    };
    // Rows are read as process switch and level, module, category, level of the statement, and
    // whether it shows. A level shows when it is not above the level of whichever setting decides.
    const Case cases[] = {
        // Rule 1: everything inherits from the process.
        {true, 2, {0, S::Inherit}, {0, S::Inherit}, 2, true},
        {true, 2, {0, S::Inherit}, {0, S::Inherit}, 3, false},
        {false, 4, {0, S::Inherit}, {0, S::Inherit}, 2, false},
        {true, 0, {0, S::Inherit}, {0, S::Inherit}, 2, false},  // the defaults show nothing of level 2
        // Rule 2: the module decides while the category inherits.
        {true, 0, {3, S::Enabled}, {0, S::Inherit}, 3, true},
        {true, 0, {3, S::Enabled}, {0, S::Inherit}, 4, false},
        {false, 0, {3, S::Enabled}, {0, S::Inherit}, 2, true},  // the process switch does not matter
        {true, 4, {3, S::Enabled}, {0, S::Inherit}, 4, false},  // nor its level
        {true, 4, {4, S::Disabled}, {0, S::Inherit}, 1, false},
        {true, 4, {0, S::Enabled}, {0, S::Inherit}, 1, false},  // enabled at level 0
        // Rule 3: a category of its own overrides both.
        {true, 0, {0, S::Disabled}, {4, S::Enabled}, 4, true},
        {true, 0, {0, S::Disabled}, {2, S::Enabled}, 3, false},
        {true, 4, {4, S::Enabled}, {4, S::Disabled}, 0, false},
        {true, 4, {4, S::Enabled}, {0, S::Disabled}, 1, false},
        {true, 4, {0, S::Inherit}, {1, S::Enabled}, 2, false},  // an enabled category ignores the process
    };
    // The settings are global to the process. The loop uses EXPECT and not ASSERT, so a mismatch
    // does not leave the test before they are put back.
    const auto processBefore = GetTraceProcessSettings();
    const auto moduleBefore = GetTraceModuleSettings();
    const auto categoryBefore = GetTraceCategorySettings(VKTraceGeneral);
    for (const auto& c : cases) {
        SetTraceProcessSettings({c.processLevel, c.processEnabled, false, false});
        SetTraceModuleSettings(c.module);
        SetTraceCategorySettings(VKTraceGeneral, c.category);
        // The second check works out the answer for a category this test leaves alone, which must
        // be inheriting already. In the first row of rule 3 the general category shows level 4 by
        // its own setting, while the other one shows nothing because the module is disabled.
        EXPECT_EQ(c.shown, TraceShows(VKTraceGeneral, c.level))
            << "process " << c.processEnabled << "/" << c.processLevel << " module " << static_cast<int>(c.module.status)
            << "/" << c.module.level << " category " << static_cast<int>(c.category.status) << "/"
            << c.category.level << " level " << c.level;
        // The other category keeps inheriting.
        EXPECT_EQ(TraceShows(VKTraceSnapin, c.level),
                  (c.processEnabled && c.module.status == S::Inherit && c.level <= c.processLevel) ||
                      (c.module.status == S::Enabled && c.level <= c.module.level));
    }
    // Needed for later tests in the same process, which would otherwise run with the last row's
    // settings.
    SetTraceProcessSettings(processBefore);
    SetTraceModuleSettings(moduleBefore);
    SetTraceCategorySettings(VKTraceGeneral, categoryBefore);
}

// Standard error into a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(std::filesystem::path path) : m_path(std::move(path))
    {
        // Text still buffered belongs to the old target and must leave before the descriptor is
        // switched.
        std::fflush(stderr);
        // Keeps the real standard error open under another number, so Finish can put it back.
        m_saved = ::dup(STDERR_FILENO);
        // Truncating lets one path serve several captures. The close-on-exec flag does not carry
        // over to the copy that dup2 makes.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Puts standard error back also when a failed ASSERT leaves the test early.
    ~StderrCapture() { Finish(); }
    // Restores standard error and returns the captured bytes. It may be called again: m_saved is
    // then -1, so the descriptors are left alone and the file is merely read once more.
    std::string Finish()
    {
        if (m_saved >= 0) {
            // Flushed while the file is still in place, or buffered text would come out on the
            // real standard error.
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        const auto bytes = qvtest::ReadFile(m_path);
        return {bytes.begin(), bytes.end()};
    }

private:
    std::filesystem::path m_path;
    int m_saved = -1;
};

// The line feed at the end adds no empty entry: "a\nb\n" gives two lines. The expected counts in
// the tests rely on this.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs a test's trace statements against a machine hive of its own.
class TraceSettingsTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so settings of one test do not reach the next.
    void TearDown() override
    {
        RegSetHiveFilesForTesting("", "");
        // Set up before the reload, which may write lines of its own that do not belong in the
        // test log.
        StderrCapture quiet(m_dir / "teardown.txt");
        ReloadTraceSettings();
    }

    // `values`: the lines of the trace key; no value: no key at all.
    std::string Load(const std::optional<std::string>& values)
    {
        // The Other key keeps the hive from being empty, so "no trace key" is tested apart from
        // "no registry data".
        std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velkaro\\Other]\n";
        if (values)
            text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velkaro\\Trace]\n" + *values;
        // A new file each time: the hive cache must not see an old one.
        const auto path = m_dir / ("machine" + std::to_string(m_files++) + ".reg");
        qvtest::WriteFile(path, text);
        // The tests write no user.reg; the path keeps the lookup inside the temporary directory.
        // Must come before the reload, which reads the hives named here.
        RegSetHiveFilesForTesting(path.string(), (m_dir / "user.reg").string());
        StderrCapture capture(m_dir / "load.txt");
        ReloadTraceSettings();
        // The result is what the reload itself wrote to standard error: the two /Init/ lines, or
        // nothing.
        return capture.Finish();
    }

    // The lines written by one statement of each level 0..4, as "level: text".
    std::string TraceLevels()
    {
        // Uses whatever settings the last Load left in force, and starts from an empty file on
        // each call.
        StderrCapture capture(m_dir / "levels.txt");
        for (DWORD level = 0; level <= 4; ++level)
            VKTRACE(level, L"level %u\n", level);
        return capture.Finish();
    }

    qvtest::TempDir m_dir;
    int m_files = 0;
    // Serves both as the name of the registry value and as the prefix of each trace line.
    const std::string m_module = ModuleFileName();
};

TEST_F(TraceSettingsTest, ModuleValueSetsStatusAndLevel)
{
    const std::string m = "\"" + m_module + "\"";
    struct Case {
        const char* name;
        std::optional<std::string> values;
        // Rows that end up inheriting still show level 0, because the default process settings let
        // that level through.
        DWORD shownUpTo;  // levels 0..shownUpTo are written; 99: none
        TraceStatus status;
        bool markers;
    };
    // The hex rows spell out raw UTF-16 data: 00,00 is a lone terminator and so an empty string,
    // 34,00 is the character 4 without its terminator, and 34,00,00 has a byte too many for whole
    // characters. A missing value disables the module, while a missing key leaves it inheriting.
    const Case cases[] = {
        {"no key", std::nullopt, 0, TraceStatus::Inherit, false},
        {"value absent", "\"other.so\"=\"4\"\n", 99, TraceStatus::Disabled, false},
        {"empty", m + "=\"\"\n", 3, TraceStatus::Enabled, true},
        {"expandable empty", m + "=hex(2):00,00\n", 3, TraceStatus::Enabled, true},
        {"zero", m + "=\"0\"\n", 0, TraceStatus::Enabled, true},
        {"four", m + "=\"4\"\n", 4, TraceStatus::Enabled, true},
        // Not levels: paths of a settings file, here missing, so the module keeps inheriting.
        {"five", m + "=\"5\"\n", 0, TraceStatus::Inherit, true},
        {"twelve", m + "=\"12\"\n", 0, TraceStatus::Inherit, true},
        // Malformed values stop the reading before anything is set.
        {"dword", m + "=dword:00000004\n", 0, TraceStatus::Inherit, false},
        {"odd length", m + "=hex(1):34,00,00\n", 0, TraceStatus::Inherit, false},
        {"not terminated", m + "=hex(1):34,00\n", 0, TraceStatus::Inherit, false},
        {"flags not a dword", m + "=\"4\"\n\"ProcessFlags\"=\"3\"\n", 0, TraceStatus::Inherit, false},
    };
    for (const auto& c : cases) {
        const std::string markers = Load(c.values);
        EXPECT_EQ(c.status, GetTraceModuleSettings().status) << c.name;
        std::string expected;
        // The test for 99 is needed because 99 as a plain bound would expect all five levels. With
        // 3 the loop builds the lines for levels 0 to 3.
        for (DWORD level = 0; level <= 4 && c.shownUpTo != 99 && level <= c.shownUpTo; ++level)
            expected += m_module + ": level " + std::to_string(level) + "\n";
        EXPECT_EQ(expected, TraceLevels()) << c.name;
        // The reload writes these two lines once it has a usable string value, even if that string
        // names a settings file it cannot read.
        if (c.markers)
            EXPECT_EQ(m_module + ": trace manager : /Init/\n" + m_module + ": trace settings : /Init/\n", markers)
                << c.name;
        else
            EXPECT_EQ("", markers) << c.name;
    }
}

TEST_F(TraceSettingsTest, LayoutFollowsProcessFlags)
{
    const std::string m = "\"" + m_module + "\"";
    const std::string tid = std::to_string(GetCurrentThreadId());
#if defined(__clang__)
    // The compilers spell an unnamed namespace differently in __PRETTY_FUNCTION__, and the trace
    // line carries that spelling unchanged.
    const std::string fn = "(anonymous namespace)::TraceSettingsTest_LayoutFollowsProcessFlags_Test::TestBody";
#else
    const std::string fn = "{anonymous}::TraceSettingsTest_LayoutFollowsProcessFlags_Test::TestBody";
#endif

    Load(m + "=\"2\"\n\"ProcessFlags\"=dword:00000000\n");
    {
        StderrCapture capture(m_dir / "flags0.txt");
        VKTRACE(2, L"Sending request to \"%hs\"...\n", "http://ocsp.example/");
        EXPECT_EQ(m_module + ": Sending request to \"http://ocsp.example/\"...\n", capture.Finish());
    }

    // Two bits: 1 puts the category name into the line, 2 the thread, function, file and line
    // number. The loads before and after this one use 0 and 1.
    Load(m + "=\"2\"\n\"ProcessFlags\"=dword:00000003\n");
    EXPECT_TRUE(GetTraceProcessSettings().categoryNames);
    EXPECT_TRUE(GetTraceProcessSettings().fileAndLine);
    {
        // Both statements below must stay on one source line, because the expected number is taken
        // from __LINE__ there; a line break would make it differ from the one traced.
        StderrCapture capture(m_dir / "flags3.txt");
        // clang-format off
        const int line = __LINE__; VKTRACE(2, L"Making request... OK.\n");
        // clang-format on
        EXPECT_EQ(m_module + ": {" + tid + "} /" + fn + "/ trace_test.cpp(" + std::to_string(line) +
                      ") : VKTraceGeneral: Making request... OK.\n",
                  capture.Finish());
    }

    Load(m + "=\"2\"\n\"ProcessFlags\"=dword:00000001\n");
    {
        StderrCapture capture(m_dir / "flags1.txt");
        char context[kTraceContextSize];
        MakeTraceContext(context, "void Velkaro::X::Send()", "Send.cpp");
        // The context and the line number 7 are handed over but must not appear, as the bit for
        // them is off.
        Trace(context, 7, VKTraceGeneral, 2, "HTTP STATUS: %d\n", 200);
        EXPECT_EQ(m_module + ": VKTraceGeneral: HTTP STATUS: 200\n", capture.Finish());
    }
}

TEST_F(TraceSettingsTest, SettingsFile)
{
    const auto log = m_dir / "out.log";
    const auto settings = m_dir / "trace settings.conf";
    // Mixes valid lines with a byte order mark, a comment, a CRLF ending, a bad number, an unknown
    // category and a line without an equals sign. The bad ones must be passed over without
    // spoiling the lines that follow, such as the output line at the end.
    qvtest::WriteFile(settings, "\xEF\xBB\xBF# trace tool settings\n"
                                "process.level = 1\n"
                                "process.categories = yes\n"
                                "process.fileline = off\n"
                                "module.status = disabled\n"
                                "module.level = 4\n"
                                "category.VKTraceGeneral.status = enabled\r\n"
                                "category.VKTraceGeneral.level = 3\n"
                                "category.VKTraceSnapin.level = nonsense\n"
                                "category.Unknown.status = enabled\n"
                                "no equals sign\n"
                                "output = file:" + log.string() + "\n");
    const std::string m = "\"" + m_module + "\"";
    // Nothing may reach standard error, because the output setting takes effect before the /Init/
    // lines are written; they are looked for in the log instead.
    const std::string onStderr = Load(m + "=\"" + settings.string() + "\"\n\"ProcessFlags\"=dword:00000002\n");
    EXPECT_EQ("", onStderr);

    const auto process = GetTraceProcessSettings();
    EXPECT_EQ(1u, process.level);
    EXPECT_TRUE(process.categoryNames);
    EXPECT_FALSE(process.fileAndLine);  // the file has the last word over ProcessFlags
    EXPECT_EQ(TraceStatus::Disabled, GetTraceModuleSettings().status);
    EXPECT_EQ(4u, GetTraceModuleSettings().level);
    EXPECT_EQ(TraceStatus::Enabled, GetTraceCategorySettings(VKTraceGeneral).status);
    EXPECT_EQ(3u, GetTraceCategorySettings(VKTraceGeneral).level);
    // The value was not a number, so the level keeps its default.
    EXPECT_EQ(0u, GetTraceCategorySettings(VKTraceSnapin).level);
    EXPECT_EQ(DebugOutputKind::File, GetDebugOutputKind());

    EXPECT_EQ("", TraceLevels());  // nothing on standard error
    // The file is still the current sink when it is read, so lines must reach it without waiting
    // for a close.
    const auto bytes = qvtest::ReadFile(log);
    const auto lines = Lines({bytes.begin(), bytes.end()});
    // Two /Init/ lines and levels 0 to 3. Level 4 is above the category's own level, and the
    // disabled module does not matter because the category has a setting of its own.
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ(m_module + ": trace manager : /Init/", lines[0]);
    EXPECT_EQ(m_module + ": VKTraceGeneral: level 3", lines[5]);

}

// A FIFO named as the settings file is passed over like an unreadable
// file, without waiting for a writer.
TEST_F(TraceSettingsTest, SpecialSettingsFileIsPassedOver)
{
    const auto fifo = m_dir / "settings.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // In a child, so the settings loaded here stay out of the test process. Falling back to
    // standard error shows that the load ended normally.
    const int rc = qvtest::RunInChild([&] {
        Load("\"" + m_module + "\"=\"" + fifo.string() + "\"\n");
        return GetDebugOutputKind() == DebugOutputKind::StandardError ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(TraceToolSettings, OutputLines)
{
    using Kind = TraceOutput::Kind;
    struct Case {
        const char* text;
        Kind kind;
        const char* path;
    };
    // The last usable line wins, the keyword ignores case, and blanks around the path are dropped.
    // A line that is not usable leaves the earlier choice standing, as with the relative path
    // after "/a.log".
    const Case cases[] = {
        {"", Kind::Unchanged, ""},
        {"output = syslog", Kind::Syslog, ""},
        {"output=SYSLOG\noutput = stderr", Kind::StandardError, ""},
        {"output = file: /var/log/q.log ", Kind::File, "/var/log/q.log"},
        {"output = file:/a.log\noutput = file:relative.log", Kind::File, "/a.log"},  // relative: not taken
        {"output = file:", Kind::Unchanged, ""},
        {"output = pipe:/bin/sh", Kind::Unchanged, ""},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so Unchanged really means that the text set nothing.
        TraceSettings s;
        ApplyTraceToolSettings(c.text, s);
        EXPECT_EQ(c.kind, s.output.kind) << c.text;
        EXPECT_EQ(c.path, s.output.path) << c.text;
    }
}

TEST_F(TraceSettingsTest, LongLinesAreCutAtTheBuffer)
{
    const std::string m = "\"" + m_module + "\"";
    Load(m + "=\"2\"\n");
    // The prefix counts towards the 1023 characters: with a prefix of 17 characters, 1006 are left
    // for the message. The line feed comes on top, so a cut line still ends properly.
    const std::string prefix = m_module + ": ";
    {
        StderrCapture capture(m_dir / "long.txt");
        const std::wstring big(3000, L'x');
        VKTRACE(2, L"%ls\n", big.c_str());
        // Two-byte characters: the cut counts characters, not bytes.
        const std::wstring cyrillic(2000, L'\u0416');
        VKTRACE(2, L"%ls\n", cyrillic.c_str());
        const std::string narrow(1500, 'y');
        char context[kTraceContextSize] = "ctx";
        Trace(context, 1, VKTraceGeneral, 2, "%s\n", narrow.c_str());
        // The letters stop one short of the limit, so the first two-byte character finds a single
        // byte left.
        Trace(context, 1, VKTraceGeneral, 2, "%s\xD0\x96\xD0\x96\n", std::string(1023 - prefix.size() - 1, 'z').c_str());
        const auto lines = Lines(capture.Finish());
        // ASSERT, because the checks below index into the lines.
        ASSERT_EQ(4u, lines.size());
        EXPECT_EQ(prefix + std::string(1023 - prefix.size(), 'x'), lines[0]);
        std::string zh;
        for (std::size_t i = 0; i < 1023 - prefix.size(); ++i)
            zh += "\xD0\x96";
        EXPECT_EQ(prefix + zh, lines[1]);
        EXPECT_EQ(prefix + std::string(1023 - prefix.size(), 'y'), lines[2]);
        // The last byte of room cannot hold the two-byte character: it is
        // dropped whole rather than written half.
        EXPECT_EQ(prefix + std::string(1023 - prefix.size() - 1, 'z'), lines[3]);
    }
}

TEST_F(TraceSettingsTest, LastErrorAndErrnoSurviveTraceStatements)
{
    const std::string m = "\"" + m_module + "\"";
    // Both paths need checking: the filtered statement returns early, the other formats and
    // writes.
    for (const char* value : {"\"4\"", "\"0\""}) {  // a line written, and one filtered out
        Load(m + "=" + value + "\n");
        StderrCapture capture(m_dir / "err.txt");
        // Set after the load and the capture, whose file operations may change both values.
        SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
        errno = EACCES;
        VKTRACE(2, L"CertGetCertificateChain failed\n");
        Trace("ctx", 1, VKTraceGeneral, 2, "HTTP STATUS: %d\n", 0);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << value;
        EXPECT_EQ(EACCES, errno) << value;
        // The HRESULT is built from the preserved error: 0x80070000 with code 5, access denied, in
        // the low bits.
        EXPECT_EQ(0x80070005u, static_cast<std::uint32_t>(HResultFromLastError()));
    }
    SetLastError(0);
}

TEST_F(TraceSettingsTest, NoHeapAllocationPerLine)
{
#if defined(QV_NO_NEW_REPLACEMENT)
    GTEST_SKIP() << "operator new cannot be replaced under this sanitizer";
#endif
    const std::string m = "\"" + m_module + "\"";
    // Level 3 and both flags make the measured lines carry the context and the category, so their
    // assembly is counted too.
    Load(m + "=\"3\"\n\"ProcessFlags\"=dword:00000003\n");
    // Created before counting starts, as building the path and opening the file may allocate.
    StderrCapture capture(m_dir / "alloc.txt");
    // The non-ASCII character makes the measured line go through the conversion to UTF-8.
    const std::wstring url = L"http://ocsp.example/\u0416";
    // Warm up whatever the C library sets up once per thread.
    VKTRACE(2, L"warm %ls %hs %d\n", url.c_str(), "x", 1);
    t_allocations = 0;
    // Between arming and disarming there are trace statements alone; the test macros allocate, so
    // the count is checked after disarming.
    t_countAllocations = true;
    VKTRACE(2, L"Sending request to \"%ls\"... %hs %d\n", url.c_str(), "\xD0\x96", 42);
    VKTRACE(4, L"filtered out %ls\n", url.c_str());
    Trace("ctx", 1, VKTraceGeneral, 2, "HTTP STATUS: %d\n", 200);
    t_countAllocations = false;
    EXPECT_EQ(0, t_allocations);
    const auto lines = Lines(capture.Finish());
    // The warm-up line, the request and the status line; the level 4 statement is filtered out.
    // The request is therefore at index 1.
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find("Sending request to \"http://ocsp.example/\xD0\x96\"... \xD0\x96 42"));
}

TEST_F(TraceSettingsTest, ConcurrentLinesStayWhole)
{
    const std::string m = "\"" + m_module + "\"";
    Load(m + "=\"2\"\n");
    const auto log = m_dir / "threads.log";
    ASSERT_TRUE(SetDebugOutput(DebugOutputKind::File, log.c_str()));
    // Long enough to make a torn write visible, yet well below the limit at which lines are cut.
    const std::string body(200, 'b');
    std::vector<std::thread> threads;
    // Each thread copies t, since the loop changes it; everything else is shared by reference and
    // outlives the joins.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                VKTRACE(2, L"%d %d %hs\n", t, i, body.c_str());
        });
    // All writers must be done before the sink is switched back, or late lines would miss the log.
    for (auto& th : threads)
        th.join();
    SetDebugOutput(DebugOutputKind::StandardError);
    const auto bytes = qvtest::ReadFile(log);
    const auto lines = Lines({bytes.begin(), bytes.end()});
    // Four threads with 200 lines each; a lost, split or merged line changes the count.
    ASSERT_EQ(800u, lines.size());
    for (const auto& line : lines) {
        // The prefix must stand at the very start and the whole body at the very end, so text of
        // another thread mixed into either one fails.
        ASSERT_EQ(0u, line.find(m_module + ": ")) << line;
        ASSERT_EQ(body, line.substr(line.size() - body.size())) << line;
    }
}

}  // namespace
