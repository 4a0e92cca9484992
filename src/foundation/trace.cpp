// The trace statement: filter, layout and output of one line.
#include "foundation/trace.h"

#include "foundation/trace_settings.h"
#include "platform/os/debug_output.h"
#include "platform/os/process.h"
#include "base/der.h"
#include "base/utf.h"

#include <quorvex/base/error.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <locale.h>
#include <mutex>

namespace Velkaro {

// Constant-initialised to "take the slow path", so that a statement in a
// static initialiser that runs before the table is made still reaches it.
constinit std::atomic<long long> TraceDetail::g_highestShown{std::numeric_limits<long long>::max()};

namespace {

constexpr const wchar_t* kCategoryNames[] = {L"VKTraceGeneral", L"VKTraceSnapin"};
constexpr const char* kNarrowCategoryNames[] = {"VKTraceGeneral", "VKTraceSnapin"};
constexpr std::size_t kCategoryCount = std::size(kCategoryNames);

struct LevelStatus {
    std::atomic<DWORD> level{0};
    std::atomic<TraceStatus> status{TraceStatus::Inherit};

    TraceLevelSettings Get() const noexcept
    {
        return {level.load(std::memory_order_relaxed), status.load(std::memory_order_relaxed)};
    }
    void Set(const TraceLevelSettings& s) noexcept
    {
        level.store(s.level, std::memory_order_relaxed);
        status.store(s.status, std::memory_order_relaxed);
    }
};

// The settings table. The trace tool of the platform may change it while
// lines are written, so every field is read on its own; a line decided on
// settings that change meanwhile is harmless.
struct TraceTable {
    std::atomic<DWORD> processLevel{0};
    std::atomic<bool> processEnabled{true};
    std::atomic<bool> categoryNames{false};
    std::atomic<bool> fileAndLine{false};
    LevelStatus module;
    LevelStatus categories[kCategoryCount];
    // Changes of the settings and their summary go one at a time, so that
    // the last summary made always sees every change before it.
    std::mutex changeMutex;
    // The formatter converts %hs arguments with the thread's locale; a
    // program that never called setlocale runs in "C", where any byte above
    // 0x7F fails the whole call. Narrow text is UTF-8 here, so lines are
    // formatted under a UTF-8 locale made once.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));

    TraceTable() noexcept { Load(); }
    ~TraceTable()
    {
        if (utf8 != static_cast<locale_t>(nullptr))
            ::freelocale(utf8);
    }

    // Reads the settings over the defaults. Works on a copy: the table is
    // not reachable through Table() while it is being made.
    void Load() noexcept
    {
        TraceSettings s;
        ReadTraceSettings(s);
        std::lock_guard lock(changeMutex);
        processLevel.store(s.process.level, std::memory_order_relaxed);
        processEnabled.store(s.process.enabled, std::memory_order_relaxed);
        categoryNames.store(s.process.categoryNames, std::memory_order_relaxed);
        fileAndLine.store(s.process.fileAndLine, std::memory_order_relaxed);
        module.Set(s.module);
        for (std::size_t i = 0; i < kCategoryCount; ++i)
            categories[i].Set(s.categories[i]);
        Summarise();
    }

    // Each way a line is shown needs its level at or below one bound that
    // is in force: the highest of those bounds.
    void Summarise() noexcept
    {
        long long highest = -1;
        const auto consider = [&highest](DWORD bound) noexcept {
            highest = std::max(highest, static_cast<long long>(bound));
        };
        if (processEnabled.load(std::memory_order_relaxed))
            consider(processLevel.load(std::memory_order_relaxed));
        if (module.status.load(std::memory_order_relaxed) == TraceStatus::Enabled)
            consider(module.level.load(std::memory_order_relaxed));
        for (const LevelStatus& c : categories)
            if (c.status.load(std::memory_order_relaxed) == TraceStatus::Enabled)
                consider(c.level.load(std::memory_order_relaxed));
        TraceDetail::g_highestShown.store(highest, std::memory_order_relaxed);
    }
};

// Made on first use, so that a static initialiser of another file may trace
// before this file's initialisers ran; the initialiser below makes sure the
// settings are read when the library loads even if nothing traces.
TraceTable& Table() noexcept
{
    static TraceTable table;
    return table;
}

[[maybe_unused]] const bool g_traceStarted = (Table(), true);

}  // namespace

// The decoders live below this layer and cannot trace: each refusal of
// theirs comes here, while the fields it names are still open.
// Outside the unnamed namespace, so that its trace lines name it alike
// whichever compiler built the library.
static void TraceRefusal(const DER::Refusal& r) noexcept
{
    const auto hr = static_cast<unsigned>(r.hr);
    if (*r.fields == '\0')
        VKTRACE(3, L"Decoding refused (0x%.8X).\n", hr);
    else if (r.hasOffset)
        VKTRACE(3, L"Decoding refused at %hs, offset %zu (0x%.8X).\n", r.fields, r.offset, hr);
    else
        VKTRACE(3, L"Decoding refused at %hs (0x%.8X).\n", r.fields, hr);
}

namespace {

[[maybe_unused]] const bool g_refusalsTraced = (DER::SetRefusalSink(&TraceRefusal), true);

std::size_t CategoryIndex(TraceCategory category) noexcept
{
    const auto i = static_cast<std::size_t>(category);
    return i < kCategoryCount ? i : 0;
}

// Keeps errno and the thread's last error as the caller left them.
class PreserveErrors {
public:
    PreserveErrors() noexcept : m_lastError(GetLastError()), m_errno(errno) {}
    ~PreserveErrors()
    {
        errno = m_errno;
        SetLastError(m_lastError);
    }
    PreserveErrors(const PreserveErrors&) = delete;
    PreserveErrors& operator=(const PreserveErrors&) = delete;

private:
    DWORD m_lastError;
    int m_errno;
};

class UseUtf8Locale {
public:
    explicit UseUtf8Locale(locale_t utf8) noexcept
        : m_old(utf8 != static_cast<locale_t>(nullptr) ? ::uselocale(utf8) : static_cast<locale_t>(nullptr))
    {
    }
    ~UseUtf8Locale()
    {
        if (m_old != static_cast<locale_t>(nullptr))
            ::uselocale(m_old);
    }
    UseUtf8Locale(const UseUtf8Locale&) = delete;
    UseUtf8Locale& operator=(const UseUtf8Locale&) = delete;

private:
    locale_t m_old;
};

// A line under construction: pieces are appended, each cut to the room that
// is left; once the buffer is full the remaining pieces are skipped.
template <class Char>
class LineBuffer {
public:
    bool Full() const noexcept { return m_used + 1 >= kTraceLineSize; }
    std::basic_string_view<Char> View() const noexcept { return {m_text, m_used}; }

    void Append(const Char* format, ...) noexcept
    {
        va_list args;
        va_start(args, format);
        AppendV(format, args);
        va_end(args);
    }

    void AppendV(const Char* format, va_list args) noexcept
    {
        if (Full())
            return;
        Char* out = m_text + m_used;
        const std::size_t room = kTraceLineSize - m_used;
        // Neither formatter says how much it wrote when it fails: the
        // narrow one reports the length it wanted, the wide one only -1 and
        // it leaves the last slot unwritten on truncation. Terminators in
        // place beforehand make the written part measurable either way.
        out[0] = 0;
        m_text[kTraceLineSize - 1] = 0;
        int n;
        if constexpr (sizeof(Char) == 1)
            n = std::vsnprintf(out, room, format, args);
        else
            n = std::vswprintf(out, room, format, args);
        std::size_t written;
        if (n >= 0 && static_cast<std::size_t>(n) < room)
            written = static_cast<std::size_t>(n);
        else if constexpr (sizeof(Char) == 1)
            written = std::strlen(out);
        else
            written = std::wcslen(out);
        m_used += written;
    }

private:
    Char m_text[kTraceLineSize];
    std::size_t m_used = 0;
};

// A narrow line cut at the buffer's end may end inside a UTF-8 sequence;
// the sink gets whole characters only.
std::size_t WholeUtf8(std::string_view s) noexcept
{
    std::size_t end = s.size();
    std::size_t k = 0;
    while (k < 3 && k < end && (static_cast<unsigned char>(s[end - 1 - k]) & 0xC0) == 0x80)
        ++k;
    if (k == end)
        return end;
    const auto lead = static_cast<unsigned char>(s[end - 1 - k]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > k + 1 ? end - 1 - k : end;
}

void Emit(std::string_view text, char* room, std::size_t roomSize) noexcept
{
    // The line feed that the message normally brings is supplied when the
    // message was cut or had none.
    std::size_t n = text.size();
    if (text.data() != room)
        std::memcpy(room, text.data(), n);
    if (n == 0 || room[n - 1] != '\n') {
        if (n + 1 > roomSize)
            n = roomSize - 1;
        room[n++] = '\n';
    }
    OutputDebugLine({room, n});
}

}  // namespace

std::string_view QualifiedFunctionName(const char* prettyFunction) noexcept
{
    if (prettyFunction == nullptr)
        return {};
    std::string_view s(prettyFunction);
    // Template arguments of the instance: " [with T = int]" (clang:
    // " [T = int]").
    if (!s.empty() && s.back() == ']') {
        int depth = 0;
        for (std::size_t i = s.size(); i-- > 0;) {
            if (s[i] == ']')
                ++depth;
            else if (s[i] == '[' && --depth == 0) {
                s = s.substr(0, i > 0 && s[i - 1] == ' ' ? i - 1 : i);
                break;
            }
        }
    }
    // Inside a lambda, name the enclosing function: "ns::f()::<lambda(int)>"
    // (GCC), "auto ns::f()::(anonymous class)::operator()() const" (clang 14),
    // "auto ns::f()::(lambda at x.cpp:3:5)::operator()() const" (later clang).
    // One pass over the "::" separators: this runs for every statement.
    for (std::size_t i = s.find("::"); i != std::string_view::npos; i = s.find("::", i + 2)) {
        const std::string_view rest = s.substr(i + 2);
        if (rest.starts_with("<lambda") || rest.starts_with("(anonymous class)::") || rest.starts_with("(lambda at ")) {
            s = s.substr(0, i);
            break;
        }
    }
    // The parameter list is the parenthesis matching the last ')'; what
    // follows it (const, noexcept, ...) goes with it.
    std::size_t end = s.size();
    if (const auto close = s.rfind(')'); close != std::string_view::npos) {
        int depth = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (s[i] == ')')
                ++depth;
            else if (s[i] == '(' && --depth == 0) {
                end = i;
                break;
            }
        }
    }
    s = s.substr(0, end);
    // "operator<", "operator bool", "operator new[]": the operator's own
    // symbols and blanks belong to the name.
    // (Searched forwards: the backward search of string_view compares at
    // every position and would cost more than all the rest.)
    std::size_t scanFrom = s.size();
    for (std::size_t pos = s.find("operator"); pos != std::string_view::npos; pos = s.find("operator", pos + 1)) {
        const bool startsToken = pos == 0 || s[pos - 1] == ':' || s[pos - 1] == ' ';
        const char next = pos + 8 < s.size() ? s[pos + 8] : ' ';
        const bool endsToken = !(std::isalnum(static_cast<unsigned char>(next)) || next == '_');
        if (startsToken && endsToken)
            scanFrom = pos;
    }
    // The return type ends at the last blank outside template arguments and
    // parentheses ("(anonymous namespace)").
    int depth = 0;
    for (std::size_t i = scanFrom; i-- > 0;) {
        const char c = s[i];
        if (c == '>' || c == ')')
            ++depth;
        else if (c == '<' || c == '(')
            --depth;
        else if (c == ' ' && depth == 0)
            return s.substr(i + 1);
    }
    return s;
}

namespace {

std::string_view SourceBaseName(const char* sourceFile) noexcept
{
    const char* base = sourceFile != nullptr ? sourceFile : "";
    for (const char* p = base; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// The "{thread} " head of this thread's context texts, made at the thread's
// first statement; constant-initialised, so that reaching it costs no
// initialisation guard.
struct ContextHead {
    std::size_t size = 0;  // 0: not made yet
    char text[16];
};

const ContextHead& ThisThreadHead() noexcept
{
    thread_local constinit ContextHead head{};
    if (head.size == 0) {
        head.text[0] = '{';
        char* end = std::to_chars(head.text + 1, head.text + sizeof head.text - 2,
                                  static_cast<int>(GetCurrentThreadId()))
                        .ptr;
        *end++ = '}';
        *end++ = ' ';
        head.size = static_cast<std::size_t>(end - head.text);
    }
    return head;
}

}  // namespace

TraceSite::TraceSite(const char* prettyFunction, const char* sourceFile) noexcept
    : function(QualifiedFunctionName(prettyFunction)), file(SourceBaseName(sourceFile))
{
    // "/%s/ %s", cut to the whole context's room; the head in front of it
    // cuts it further where needed.
    const auto put = [this](std::string_view piece) noexcept {
        const std::size_t n = std::min(piece.size(), kTraceContextSize - 1 - tailSize);
        std::memcpy(tail + tailSize, piece.data(), n);
        tailSize += n;
    };
    put("/");
    put(function);
    put("/ ");
    put(file);
}

void MakeTraceContext(char (&buffer)[kTraceContextSize], const TraceSite& site) noexcept
{
    // "{%d} /%s/ %s": this runs for every statement, shown or not.
    const ContextHead& head = ThisThreadHead();
    std::memcpy(buffer, head.text, sizeof head.text);  // fixed size: no call; the tail overwrites the rest
    const std::size_t n = std::min(site.tailSize, kTraceContextSize - 1 - head.size);
    std::memcpy(buffer + head.size, site.tail, n);
    buffer[head.size + n] = '\0';
}

void MakeTraceContext(char (&buffer)[kTraceContextSize], const char* prettyFunction, const char* sourceFile) noexcept
{
    MakeTraceContext(buffer, TraceSite(prettyFunction, sourceFile));
}

void Trace(const char* context, int line, TraceCategory category, DWORD level, const wchar_t* format, ...) noexcept
{
    // The filter touches neither errno nor the last error: only a line that
    // is shown needs them kept.
    if (format == nullptr || !TraceShows(category, level))
        return;
    PreserveErrors preserve;
    TraceTable& table = Table();
    UseUtf8Locale locale(table.utf8);
    LineBuffer<wchar_t> text;
    text.Append(L"%hs: ", ModuleFileName());
    if (table.fileAndLine.load(std::memory_order_relaxed))
        text.Append(L"%hs(%d) : ", context != nullptr ? context : "", line);
    if (table.categoryNames.load(std::memory_order_relaxed))
        text.Append(L"%ls: ", kCategoryNames[CategoryIndex(category)]);
    va_list args;
    va_start(args, format);
    text.AppendV(format, args);
    va_end(args);

    char utf8[(kTraceLineSize - 1) * 4 + 1];
    const std::size_t n = EncodeUtf8(text.View(), utf8, sizeof utf8 - 1);
    Emit({utf8, n}, utf8, sizeof utf8);
}

void Trace(const char* context, int line, TraceCategory category, DWORD level, const char* format, ...) noexcept
{
    // The filter touches neither errno nor the last error: only a line that
    // is shown needs them kept.
    if (format == nullptr || !TraceShows(category, level))
        return;
    PreserveErrors preserve;
    TraceTable& table = Table();
    UseUtf8Locale locale(table.utf8);
    LineBuffer<char> text;
    text.Append("%s: ", ModuleFileName());
    if (table.fileAndLine.load(std::memory_order_relaxed))
        text.Append("%s(%d) : ", context != nullptr ? context : "", line);
    if (table.categoryNames.load(std::memory_order_relaxed))
        text.Append("%s: ", kNarrowCategoryNames[CategoryIndex(category)]);
    va_list args;
    va_start(args, format);
    text.AppendV(format, args);
    va_end(args);

    const auto view = text.View();
    char out[kTraceLineSize + 1];
    Emit(view.substr(0, WholeUtf8(view)), out, sizeof out);
}

bool TraceShows(TraceCategory category, DWORD level) noexcept
{
    const TraceTable& t = Table();
    if (!TraceMayShow(level))
        return false;
    const TraceLevelSettings c = t.categories[CategoryIndex(category)].Get();
    const TraceLevelSettings m = t.module.Get();
    if (t.processEnabled.load(std::memory_order_relaxed) && m.status == TraceStatus::Inherit &&
        c.status == TraceStatus::Inherit && level <= t.processLevel.load(std::memory_order_relaxed))
        return true;
    if (m.status == TraceStatus::Enabled && c.status == TraceStatus::Inherit && level <= m.level)
        return true;
    return c.status == TraceStatus::Enabled && level <= c.level;
}

TraceProcessSettings GetTraceProcessSettings() noexcept
{
    const TraceTable& t = Table();
    return {t.processLevel.load(std::memory_order_relaxed), t.processEnabled.load(std::memory_order_relaxed),
            t.categoryNames.load(std::memory_order_relaxed), t.fileAndLine.load(std::memory_order_relaxed)};
}

void SetTraceProcessSettings(const TraceProcessSettings& s) noexcept
{
    TraceTable& t = Table();
    std::lock_guard lock(t.changeMutex);
    t.processLevel.store(s.level, std::memory_order_relaxed);
    t.processEnabled.store(s.enabled, std::memory_order_relaxed);
    t.categoryNames.store(s.categoryNames, std::memory_order_relaxed);
    t.fileAndLine.store(s.fileAndLine, std::memory_order_relaxed);
    t.Summarise();
}

TraceLevelSettings GetTraceModuleSettings() noexcept { return Table().module.Get(); }
void SetTraceModuleSettings(const TraceLevelSettings& s) noexcept
{
    TraceTable& t = Table();
    std::lock_guard lock(t.changeMutex);
    t.module.Set(s);
    t.Summarise();
}

TraceLevelSettings GetTraceCategorySettings(TraceCategory category) noexcept
{
    return Table().categories[CategoryIndex(category)].Get();
}

void SetTraceCategorySettings(TraceCategory category, const TraceLevelSettings& s) noexcept
{
    TraceTable& t = Table();
    std::lock_guard lock(t.changeMutex);
    t.categories[CategoryIndex(category)].Set(s);
    t.Summarise();
}

const wchar_t* TraceCategoryName(TraceCategory category) noexcept { return kCategoryNames[CategoryIndex(category)]; }

void ReloadTraceSettings() noexcept
{
    PreserveErrors preserve;
    SetDebugOutput(DebugOutputKind::StandardError);
    Table().Load();
}

}  // namespace Velkaro
