#include "policy/GroupPolicies.h"

#include "base/address_credentials.h"
#include "base/utf.h"
#include "foundation/trace.h"

#include <quorvex/base/error.h>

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

// Policy texts are compared by their 16-bit units, so every conversion here
// is lossless: a wide entry asked about finds the units the registry holds,
// an unpaired surrogate included.
bool CGPStrings::Contains(std::wstring_view entry) const
{
    return Contains(std::u16string_view(ToUtf16(entry, Utf::Lossless)));
}

namespace {

// The text a trace line shows for `value`. Only an address with user
// information needs a copy (in `storage`); anything else is shown as it is.
const wchar_t* Shown(const std::wstring& value, GPText text, std::wstring& storage)
{
    if (text != GPText::Address || !HasUserInfo(value))
        return value.c_str();
    storage = WithoutUserInfo(value);
    return storage.c_str();
}

char16_t Utf16Unit(const BYTE* data, std::size_t index)
{
    return static_cast<char16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}

// The UTF-16LE units before the first 0 of `data` (of `units` units).
std::u16string Utf16Le(const BYTE* data, std::size_t units)
{
    std::u16string out;
    for (std::size_t i = 0; i < units && Utf16Unit(data, i) != 0; ++i)
        out.push_back(Utf16Unit(data, i));
    return out;
}

// A string value as every loader must take it: REG_SZ or REG_EXPAND_SZ
// (unexpanded), of even length and ending with a 0 unit unless empty; the
// text is what comes before the first 0.
LONG ReadString(HKEY key, const wchar_t* name, std::wstring& out)
{
    // Policy strings are short: one query into a stack buffer reads nearly
    // all of them; a longer one is read again into a buffer of its size.
    BYTE small[512];
    DWORD type = REG_NONE, read = sizeof small;
    LONG status = RegQueryValueExW(key, name, nullptr, &type, small, &read);
    const BYTE* data = small;
    std::vector<BYTE> buffer;
    if (status == ERROR_MORE_DATA) {
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return ERROR_INVALID_DATA;
        const DWORD size = read;
        try {
            buffer.resize((size / 2 + 1) * 2);
        } catch (const std::bad_alloc&) {
            ThrowHResult(E_OUTOFMEMORY);
        }
        read = size;
        status = RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &read);
        data = buffer.data();
    }
    if (status != ERROR_SUCCESS)
        return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    if (read != 0 && (read % 2 != 0 || Utf16Unit(data, read / 2 - 1) != 0))
        return ERROR_INVALID_DATA;
    out = ToWide(std::u16string_view(Utf16Le(data, read / 2)), Utf::Lossless);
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
    std::wstring shown;
    VKTRACE(4, L"Loading policy \"%ls\" succeeded (%ls).\n", name, Shown(value, text, shown));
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
    std::size_t units = 0;
    while (units < dataLength / 2 && Utf16Unit(data, units) != 0)
        ++units;
    std::u16string entry;
    entry.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t c = Utf16Unit(data, i);
        if (!m_normalise) {
            entry.push_back(c);
        } else if (c != u' ') {
            const auto upper = static_cast<std::wint_t>(std::towupper(static_cast<std::wint_t>(c)));
            entry.push_back(upper <= 0xFFFF ? static_cast<char16_t>(upper) : c);
        }
    }
    std::wstring wide = ToWide(std::u16string_view(entry), Utf::Lossless), stripped;
    const wchar_t* shown = Shown(wide, m_text, stripped);
    try {
        m_target.insert(std::move(entry));
    } catch (const std::bad_alloc&) {
        ThrowHResult(E_OUTOFMEMORY);
    }
    VKTRACE(4, L"Loading policy value succeeded (%ls).\n", shown);
    return true;
}

void CGPStrings::CGPStringsEnum::OnEnd() {}

}  // namespace Velkaro::PKI
