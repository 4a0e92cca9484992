#include "policy/GroupPolicies.h"

#include "foundation/trace.h"

#include <quorvex/platform/error.h>

#include <cwctype>
#include <new>
#include <vector>

namespace Velkaro::PKI {

const wchar_t* GPSourceName(GPSource source) noexcept
{
    switch (source) {
    case GPSource::Machine:
        return L"machine";
    case GPSource::User:
        return L"user";
    case GPSource::Default:
        break;
    }
    return L"default";
}

std::wstring StripAddressCredentials(std::wstring_view address)
{
    std::size_t start = address.find(L"://");
    start = start == std::wstring_view::npos ? 0 : start + 3;
    std::size_t end = address.find_first_of(L"/?#", start);
    if (end == std::wstring_view::npos)
        end = address.size();
    const std::size_t at = address.substr(start, end - start).rfind(L'@');
    if (at == std::wstring_view::npos)
        return std::wstring(address);
    std::wstring out(address.substr(0, start));
    out += address.substr(start + at + 1);
    return out;
}

std::wstring WideFromUtf16(std::u16string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

std::u16string Utf16FromWide(std::wstring_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

bool CGPStrings::Contains(std::wstring_view entry) const { return Contains(std::u16string_view(Utf16FromWide(entry))); }

namespace {

std::wstring Shown(std::wstring_view value, GPText text)
{
    return text == GPText::Address ? StripAddressCredentials(value) : std::wstring(value);
}

char16_t Utf16Unit(const BYTE* data, std::size_t index)
{
    return static_cast<char16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}

// A string value as every loader must take it: REG_SZ or REG_EXPAND_SZ
// (unexpanded), of even length and ending with a 0 unit unless empty; the
// text is what comes before the first 0.
LONG ReadString(HKEY key, const wchar_t* name, std::wstring& out)
{
    DWORD type = REG_NONE, size = 0;
    LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS)
        return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    std::vector<BYTE> buffer;
    try {
        buffer.resize((size / 2 + 1) * 2);
    } catch (const std::bad_alloc&) {
        ThrowHResult(E_OUTOFMEMORY);
    }
    DWORD read = size;
    status = RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &read);
    if (status != ERROR_SUCCESS)
        return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    if (read != 0 && (read % 2 != 0 || Utf16Unit(buffer.data(), read / 2 - 1) != 0))
        return ERROR_INVALID_DATA;
    std::u16string text;
    for (std::size_t i = 0; i < read / 2 && Utf16Unit(buffer.data(), i) != 0; ++i)
        text.push_back(Utf16Unit(buffer.data(), i));
    out = WideFromUtf16(text);
    return ERROR_SUCCESS;
}

// A number with room for exactly four bytes: a longer value is
// ERROR_MORE_DATA. `type` tells the caller what was read.
LONG ReadDword(HKEY key, const wchar_t* name, DWORD& type, DWORD& size, DWORD& out)
{
    BYTE bytes[4] = {0, 0, 0, 0};
    size = sizeof bytes;
    type = REG_NONE;
    const LONG status = RegQueryValueExW(key, name, nullptr, &type, bytes, &size);
    if (status == ERROR_SUCCESS)
        out = static_cast<DWORD>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24));
    return status;
}

// The number loaders' reading: a REG_DWORD of four bytes. A shorter one
// would leave bytes of the number undefined, so it is as wrong as any other
// type.
LONG ReadNumber(HKEY key, const wchar_t* name, DWORD& out)
{
    DWORD type = REG_NONE, size = 0, number = 0;
    const LONG status = ReadDword(key, name, type, size, number);
    if (status != ERROR_SUCCESS)
        return status;
    if (type != REG_DWORD || size != 4)
        return ERROR_INVALID_DATA;
    out = number;
    return ERROR_SUCCESS;
}

bool IsOpen(HKEY* key) { return key != nullptr && *key != nullptr; }

}  // namespace

// Each trace line stays in the member function it belongs to: the trace
// context names the function that writes it.

void CGPString::Load(HKEY* machine, HKEY* user, const wchar_t* name, GPText text)
{
    LONG status = ERROR_FILE_NOT_FOUND;
    GPSource from = GPSource::Default;
    std::wstring read;
    if (IsOpen(machine)) {
        VKTRACE(4, L"Loading policy \"%ls\" (LM)...\n", name);
        status = ReadString(*machine, name, read);
        from = GPSource::Machine;
    }
    if (status == ERROR_FILE_NOT_FOUND && IsOpen(user)) {
        VKTRACE(4, L"Loading policy \"%ls\" (CU)...\n", name);
        status = ReadString(*user, name, read);
        from = GPSource::User;
    }
    if (status == ERROR_SUCCESS) {
        value = std::move(read);
        source = from;
    } else if (status == ERROR_FILE_NOT_FOUND) {
        source = GPSource::Default;
    } else {
        VKTRACE(4, L"Loading policy \"%ls\" failed (0x%.8X).\n", name, static_cast<unsigned>(status));
        ThrowWin32Error(status);
    }
    VKTRACE(4, L"Loading policy \"%ls\" succeeded (%ls).\n", name, Shown(value, text).c_str());
}

void CGPLong::Load(HKEY* machine, HKEY* user, const wchar_t* name, DWORD defaultValue)
{
    LONG status = ERROR_FILE_NOT_FOUND;
    GPSource from = GPSource::Default;
    DWORD number = 0;
    if (IsOpen(machine)) {
        VKTRACE(4, L"Loading policy \"%ls\" (LM)...\n", name);
        status = ReadNumber(*machine, name, number);
        from = GPSource::Machine;
    }
    if (status == ERROR_FILE_NOT_FOUND && IsOpen(user)) {
        VKTRACE(4, L"Loading policy \"%ls\" (CU)...\n", name);
        status = ReadNumber(*user, name, number);
        from = GPSource::User;
    }
    if (status == ERROR_SUCCESS) {
        value = number;
        source = from;
    } else if (status == ERROR_FILE_NOT_FOUND) {
        value = defaultValue;
        source = GPSource::Default;
    } else {
        VKTRACE(4, L"Loading policy \"%ls\" failed (0x%.8X).\n", name, static_cast<unsigned>(status));
        ThrowWin32Error(status);
    }
    VKTRACE(4, L"Loading policy \"%ls\" succeeded (%d).\n", name, static_cast<int>(value));
}

void CGPBool::Load(HKEY* machine, HKEY* user, const wchar_t* name, bool defaultValue)
{
    LONG status = ERROR_FILE_NOT_FOUND;
    GPSource from = GPSource::Default;
    DWORD number = 0;
    if (IsOpen(machine)) {
        VKTRACE(4, L"Loading policy \"%ls\" (LM)...\n", name);
        status = ReadNumber(*machine, name, number);
        from = GPSource::Machine;
    }
    if (status == ERROR_FILE_NOT_FOUND && IsOpen(user)) {
        VKTRACE(4, L"Loading policy \"%ls\" (CU)...\n", name);
        status = ReadNumber(*user, name, number);
        from = GPSource::User;
    }
    if (status == ERROR_SUCCESS) {
        value = number != 0;
        source = from;
    } else if (status == ERROR_FILE_NOT_FOUND) {
        value = defaultValue;
        source = GPSource::Default;
    } else {
        VKTRACE(4, L"Loading policy \"%ls\" failed (0x%.8X).\n", name, static_cast<unsigned>(status));
        ThrowWin32Error(status);
    }
    VKTRACE(4, L"Loading policy \"%ls\" succeeded (%ls).\n", name, value ? L"true" : L"false");
}

void CGPStrings::Load(HKEY* machine, HKEY* user, const wchar_t* listName, const wchar_t* settedName, bool normalise,
                      GPText text)
{
    strings.clear();
    setted = false;
    source = GPSource::Default;
    DWORD type = REG_NONE, size = 0, flag = 0;
    // Errors in reading a flag only leave the list out of force; a machine
    // flag that cannot be read lets the user's decide, as an absent one does.
    if (IsOpen(machine)) {
        VKTRACE(4, L"Loading policy \"%ls\" (LM)...\n", listName);
        if (ReadDword(*machine, settedName, type, size, flag) == ERROR_SUCCESS && type == REG_DWORD && size == 4) {
            setted = flag != 0;
            source = GPSource::Machine;
            if (setted)
                LoadGPStrings(machine, listName, normalise, text);
            return;
        }
    }
    if (IsOpen(user)) {
        VKTRACE(4, L"Loading policy \"%ls\" (CU)...\n", listName);
        if (ReadDword(*user, settedName, type, size, flag) != ERROR_SUCCESS || type != REG_DWORD || size != 4)
            return;
        setted = flag != 0;
        source = GPSource::User;
        if (setted)
            LoadGPStrings(user, listName, normalise, text);
    }
}

void CGPStrings::LoadGPStrings(HKEY* hive, const wchar_t* listName, bool normalise, GPText text)
{
    if (!IsOpen(hive))
        return;
    CRegKey list;
    const LONG status = list.Open(*hive, listName, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
    if (status == ERROR_FILE_NOT_FOUND)
        return;
    if (status != ERROR_SUCCESS) {
        VKTRACE(4, L"Loading policy \"%ls\" failed (0x%.8X).\n", listName, static_cast<unsigned>(status));
        ThrowWin32Error(status);
    }
    CGPStringsEnum walker(strings, normalise, text);
    walker.Enumerate(list);
}

bool CGPStrings::CGPStringsEnum::OnBegin(DWORD) { return true; }

bool CGPStrings::CGPStringsEnum::OnValue(DWORD, const wchar_t*, DWORD, DWORD type, const BYTE* data, DWORD dataLength)
{
    if (type != REG_SZ)
        return true;
    std::u16string entry;
    for (std::size_t i = 0; i < dataLength / 2 && Utf16Unit(data, i) != 0; ++i)
        entry.push_back(Utf16Unit(data, i));
    if (m_normalise) {
        std::u16string folded;
        for (char16_t c : entry) {
            if (c == u' ')
                continue;
            const auto upper = static_cast<std::wint_t>(std::towupper(static_cast<std::wint_t>(c)));
            folded.push_back(upper <= 0xFFFF ? static_cast<char16_t>(upper) : c);
        }
        entry = std::move(folded);
    }
    const std::wstring shown = Shown(WideFromUtf16(entry), m_text);
    try {
        m_target.insert(std::move(entry));
    } catch (const std::bad_alloc&) {
        ThrowHResult(E_OUTOFMEMORY);
    }
    VKTRACE(4, L"Loading policy value succeeded (%ls).\n", shown.c_str());
    return true;
}

void CGPStrings::CGPStringsEnum::OnEnd() {}

}  // namespace Velkaro::PKI
