/*
 * Loads the trace settings from the registry and, when this module's value names a file, from that
 * file's key=value lines. ReadTraceSettings wraps Read, which looks up the value named after the
 * module and decides between off, a built-in level, a one-digit level and a settings file. File
 * text goes through ApplyTraceToolSettings line by line into the caller's TraceSettings, where a
 * key that comes later overrides an earlier one. The output target is only recorded while lines
 * are parsed, and SwitchOutput acts on it once the text is used up. What a line does not set keeps
 * the value it had before.
 */
#include "foundation/trace_settings.h"

#include "platform/os/debug_output.h"
#include "platform/os/process.h"
#include "base/utf.h"
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace Velkaro {

namespace {

// Returns a narrower view of the same characters, so the text behind it must outlive the result.
// Carriage return counts as blank, which lets files with CR LF line ends parse like those with LF
// alone.
std::string_view Trim(std::string_view s) noexcept
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Folds only A to Z, so the result does not depend on the process locale and bytes of UTF-8
// sequences compare exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Takes plain decimal digits only: "12" gives 12, while "12x", "-1", an empty text or a number too
// large for DWORD gives nothing, and the caller then keeps its old level.
std::optional<DWORD> ParseLevel(std::string_view v) noexcept
{
    DWORD n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || v.empty())
        return std::nullopt;
    return n;
}

std::optional<bool> ParseBool(std::string_view v) noexcept
{
    for (const char* t : {"true", "yes", "on", "1"})
        if (EqualsNoCase(v, t))
            return true;
    for (const char* f : {"false", "no", "off", "0"})
        if (EqualsNoCase(v, f))
            return false;
    return std::nullopt;
}

std::optional<TraceStatus> ParseStatus(std::string_view v) noexcept
{
    if (EqualsNoCase(v, "inherit"))
        return TraceStatus::Inherit;
    if (EqualsNoCase(v, "enabled"))
        return TraceStatus::Enabled;
    if (EqualsNoCase(v, "disabled"))
        return TraceStatus::Disabled;
    return std::nullopt;
}

// Shared by the module and the category keys. The field name is matched with case, the status word
// without. An unknown field or a bad value leaves the target as it was.
void ApplyLevelOrStatus(std::string_view field, std::string_view value, TraceLevelSettings& target) noexcept
{
    if (field == "level") {
        if (auto n = ParseLevel(value))
            target.level = *n;
    } else if (field == "status") {
        if (auto s = ParseStatus(value))
            target.status = *s;
    }
}

// Only records the choice. A target it does not recognize, or a path it refuses, leaves the
// earlier choice standing.
void ParseOutput(std::string_view value, TraceOutput& output)
{
    using Kind = TraceOutput::Kind;
    if (EqualsNoCase(value, "stderr")) {
        output = {Kind::StandardError, {}};
    } else if (EqualsNoCase(value, "syslog")) {
        output = {Kind::Syslog, {}};
    } else if (value.size() > 5 && EqualsNoCase(value.substr(0, 5), "file:")) {
        // Relative paths would depend on the working folder of whichever
        // program loads the library; only absolute ones are taken.
        const std::string_view path = Trim(value.substr(5));
        // A zero character inside the path would cut it short when it is later passed on through
        // c_str().
        if (!path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos)
            output = {Kind::File, std::string(path)};
    }
}

void SwitchOutput(const TraceOutput& output) noexcept
{
    switch (output.kind) {
    case TraceOutput::Kind::Unchanged:
        break;
    case TraceOutput::Kind::StandardError:
        SetDebugOutput(DebugOutputKind::StandardError);
        break;
    case TraceOutput::Kind::Syslog:
        SetDebugOutput(DebugOutputKind::Syslog);
        break;
    case TraceOutput::Kind::File:
        SetDebugOutput(DebugOutputKind::File, output.path.c_str());
        break;
    }
}

// Key and value are split at the first '=', so a value may itself hold that sign: "output =
// file:/tmp/a=b" names /tmp/a=b. Keys are matched with case. Comments must stand on their own
// line, since a '#' after a value becomes part of it.
void ApplyLine(std::string_view line, TraceSettings& settings)
{
    line = Trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';')
        return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (key == "process.level") {
        if (auto n = ParseLevel(value))
            settings.process.level = *n;
    } else if (key == "process.enabled") {
        if (auto b = ParseBool(value))
            settings.process.enabled = *b;
    } else if (key == "process.categories") {
        if (auto b = ParseBool(value))
            settings.process.categoryNames = *b;
    } else if (key == "process.fileline") {
        if (auto b = ParseBool(value))
            settings.process.fileAndLine = *b;
    } else if (key.starts_with("module.")) {
        ApplyLevelOrStatus(key.substr(7), value, settings.module);
    } else if (key.starts_with("category.")) {
        const std::string_view rest = key.substr(9);
        // The last dot separates the field: "VKTraceSnapin.level" splits at 13 into the category
        // name and "level".
        const auto dot = rest.rfind('.');
        if (dot == std::string_view::npos)
            return;
        // The position in this list is the index into settings.categories, so the order must
        // follow the numeric values of TraceCategory.
        static constexpr std::string_view kNames[kTraceCategoryCount] = {"VKTraceGeneral", "VKTraceSnapin"};
        for (std::size_t i = 0; i < kTraceCategoryCount; ++i)
            if (rest.substr(0, dot) == kNames[i])
                ApplyLevelOrStatus(rest.substr(dot + 1), value, settings.categories[i]);
    } else if (key == "output") {
        ParseOutput(value, settings.output);
    }
}

// The whole file, or nothing when it cannot be read or is not a regular
// file of a sane size.
std::optional<std::string> ReadSettingsFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the
    // regular-file test below then turns such a path away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it holds for the very file
    // that is read. The size limit also bounds the allocation below.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxTraceToolFileBytes) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t used = 0;
        while (used < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            used += static_cast<std::size_t>(n);
        }
        // A file that shrank after fstat ends the loop early; the unused zero bytes are cut off
        // here.
        bytes.resize(used);
        text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

enum class ValueRead { Ok, Absent, Failed };

// The module's value: a terminated string of even length, or absent.
ValueRead ReadModuleValue(HKEY key, const std::wstring& name, std::u16string& text)
{
    DWORD type = 0, size = 0;
    // The first call asks for type and size only; the second fetches the data. Type and size are
    // tested again after it because the value can change between the two calls.
    LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return ValueRead::Absent;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return ValueRead::Failed;
    std::vector<BYTE> data(size);
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size > data.size())
        return ValueRead::Failed;
    // The size tests come first so that data[size - 2] is not reached for fewer than two bytes.
    if (size % 2 != 0 || size < 2 || data[size - 1] != 0 || data[size - 2] != 0)
        return ValueRead::Failed;  // ERROR_INVALID_DATA: odd length or not terminated
    text.clear();
    // Puts UTF-16 units together from little-endian byte pairs: 33 00 gives '3'. The text ends at
    // the first zero unit, so 33 00 00 00 is "3" and 00 00 alone is the empty string.
    for (DWORD i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return ValueRead::Ok;
}

void WriteInitMarker(const char* what) noexcept
{
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%s: %s : /Init/\n", ModuleFileName(), what);
    // snprintf returns the length the full text would have had. A longer line is therefore clamped
    // to the 511 characters that were really stored.
    if (n > 0)
        OutputDebugLine({line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1});
}

// Both registry values are read before any setting changes, so a value of the wrong type or shape
// leaves the defaults whole.
void Read(TraceSettings& settings)
{
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kTraceSettingsKey, KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return;

    std::u16string value;
    const ValueRead moduleValue = ReadModuleValue(key, ToWide(std::string_view(ModuleFileName())), value);
    if (moduleValue == ValueRead::Failed)
        return;

    DWORD flags = 0, type = 0, size = sizeof flags;
    const LONG rc = RegQueryValueExW(key, L"ProcessFlags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        flags = 0;
    else if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof flags)
        return;

    settings.process.enabled = true;
    // Bit 0 shows category names and bit 1 file and line, so a value of 3 turns on both and an
    // absent one neither.
    settings.process.categoryNames = (flags & 1) != 0;
    settings.process.fileAndLine = (flags & 2) != 0;

    // The platform's trace manager keeps a list of registered modules that
    // must be searched for this one, and a running trace tool is told of new
    // settings through a named event. Here the table is this library's own
    // and is read at load only, so neither step exists.

    if (moduleValue == ValueRead::Absent) {
        settings.module = {0, TraceStatus::Disabled};
        return;
    }
    // Tracing is switched on for this module: the start-up markers show
    // where its lines begin.
    if (value.empty()) {
        // An empty value means level 3, a single digit 0 to 4 that level, and anything else is
        // taken as a file path. The value "2" gives level 2; "5" is tried as a file name.
        settings.module = {3, TraceStatus::Enabled};
    } else if (value.size() == 1 && value[0] >= u'0' && value[0] <= u'4') {
        settings.module = {static_cast<DWORD>(value[0] - u'0'), TraceStatus::Enabled};
    } else if (auto text = ReadSettingsFile(ToUtf8(std::u16string_view(value)))) {
        ApplyTraceToolSettings(*text, settings);
        // The sink is switched before the markers are written, so they go to the same place as the
        // lines that follow.
        SwitchOutput(settings.output);
    }
    WriteInitMarker("trace manager");
    WriteInitMarker("trace settings");
}

}  // namespace

void ApplyTraceToolSettings(std::string_view text, TraceSettings& settings)
{
    // Trim does not remove a UTF-8 byte order mark, so the first key would not match with it left
    // on.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty()) {
        const auto end = text.find('\n');
        // For a last line without a newline, end is npos and substr takes the rest.
        ApplyLine(text.substr(0, end), settings);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

void ReadTraceSettings(TraceSettings& settings) noexcept
{
    // Building strings and buffers can throw, and this function is noexcept, so an escaping
    // exception would end the process. Settings already changed stay changed.
    try {
        Read(settings);
    } catch (...) {
        // Tracing must never stop the library from loading.
    }
}

}  // namespace Velkaro
