// The registry the policy loaders and the trace settings read.
//
// Two hives, each a text file in the .reg format administrators already
// write by hand or export from a Windows machine: the machine hive at a path
// fixed when the library is built, and the user hive in the user's
// configuration folder. The calls keep the Win32 contract the loaders were
// designed around (sizes in bytes, ERROR_MORE_DATA with the size needed,
// ERROR_FILE_NOT_FOUND for absence), so code reads as it would on Windows.
//
// A hive file is parsed once and parsed again when the file changes. An open
// key holds the version of the hive it was opened on, so that one policy
// load sees one consistent file even if an administrator saves a new one
// meanwhile. A hive file that exists but cannot be read or parsed makes every
// open of that hive fail with the reason (ERROR_REGISTRY_CORRUPT for a
// malformed file): it must never look like an absent hive, or a broken
// machine policy would silently hand control to the user's.
//
// All calls are safe on any number of threads; one handle may be shared by
// threads that only read through it, and closed once.
#pragma once

#include <quorvex/base/wintypes.h>

#include <cstdint>
#include <string>

namespace Velkaro {

struct HKEY__;
using HKEY = HKEY__*;

namespace RegistryDetail {
// The two root keys. They exist so that the predefined handles below are
// addresses known at compile time and usable from any static initialiser.
extern HKEY__ g_localMachine;
extern HKEY__ g_currentUser;
}  // namespace RegistryDetail

inline constexpr HKEY HKEY_LOCAL_MACHINE = &RegistryDetail::g_localMachine;
inline constexpr HKEY HKEY_CURRENT_USER = &RegistryDetail::g_currentUser;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

// Access rights. Only KEY_QUERY_VALUE is enforced (reading values and the
// key's information needs it); the hives are read-only, so a request for any
// write right fails with ERROR_ACCESS_DENIED.
inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr DWORD KEY_NOTIFY = 0x0010;
inline constexpr DWORD KEY_CREATE_LINK = 0x0020;
inline constexpr DWORD KEY_WOW64_64KEY = 0x0100;
inline constexpr DWORD KEY_WOW64_32KEY = 0x0200;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;

// Bounds of what a hive may hold; a file beyond them is rejected as corrupt.
inline constexpr DWORD kRegMaxHiveFileBytes = 16u * 1024 * 1024;
inline constexpr DWORD kRegMaxValueBytes = 1024 * 1024;
inline constexpr DWORD kRegMaxValueNameChars = 16383;
inline constexpr DWORD kRegMaxKeyNameChars = 255;
inline constexpr DWORD kRegMaxKeyDepth = 512;

// Opens `subKey` (components separated by '\', compared without regard to
// case; null or empty opens `key` itself) below `key`. Absent:
// ERROR_FILE_NOT_FOUND. A hive that cannot be read: its error.
LONG RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, DWORD access, HKEY* result);
LONG RegCloseKey(HKEY key);

// Reads value `valueName` (null or empty: the key's default value "@").
// data null: only the size (and type) are returned. *cbData smaller than the
// data: ERROR_MORE_DATA, *cbData the size needed, the type still reported.
// Strings come as UTF-16LE bytes with their terminating 0, as stored.
LONG RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData);

// Counts and longest sizes: name lengths in characters without the
// terminator, data in bytes. Any pointer may be null. Keys have no class.
LONG RegQueryInfoKeyW(HKEY key, wchar_t* className, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                      DWORD* maxValueLength, DWORD* securityDescriptorLength, FILETIME* lastWriteTime);

// The value at `index` (file order). *nameLength: in, the buffer's size in
// characters; out, the name's length without the terminator. A name buffer
// too small (or data buffer too small) gives ERROR_MORE_DATA with the length
// needed; past the last value, ERROR_NO_MORE_ITEMS.
LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* cbData);

// The subkey name at `index`, with the same buffer rules as RegEnumValueW.
LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, wchar_t* className,
                   DWORD* classLength, FILETIME* lastWriteTime);

// Where a root key's hive lives and, when it cannot be used, why: the
// status its opens return and a text such as "line 7: bad hex byte \"0g\"".
// For diagnostics (the command-line tool); status ERROR_SUCCESS and an empty
// text for a usable (or absent) hive.
struct RegHiveState {
    std::string path;
    bool present = false;
    LONG status = ERROR_SUCCESS;
    std::string error;
};
RegHiveState RegGetHiveState(HKEY root);

// The versions of the two hives that an open would read now. Each number
// changes whenever its hive file is parsed anew or the hive moves to
// another file, and no two versions of the process share one, so equal
// results mean that both hives hold what they held. False when either hive
// cannot be read or parsed (its opens fail). When neither folder has seen a
// change since the last call this costs one system call for both hives.
struct RegHivesVersion {
    std::uint64_t machine = 0;
    std::uint64_t user = 0;
    bool operator==(const RegHivesVersion&) const = default;
};
bool RegGetHivesVersion(RegHivesVersion& version) noexcept;

#if defined(QUORVEX_TEST_HOOKS)
// Points the two hives at other files (an empty path restores that hive's
// normal location). Only the test programs have it: the library and the
// tool are built without it, so nothing, from inside or outside the
// process, can move their machine hive.
void RegSetHiveFilesForTesting(const std::string& machinePath, const std::string& userPath);
#endif

// Owns one open key: closes it on every way out of a scope.
class CRegKey {
public:
    CRegKey() noexcept = default;
    explicit CRegKey(HKEY key) noexcept : m_hKey(key) {}
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    CRegKey(CRegKey&& other) noexcept : m_hKey(other.Detach()) {}
    CRegKey& operator=(CRegKey&& other) noexcept
    {
        if (this != &other)
            Attach(other.Detach());
        return *this;
    }

    // Opens `subKey` below `parent` into this owner, closing what it held.
    // On failure the owner is left empty and the status returned.
    LONG Open(HKEY parent, const wchar_t* subKey, DWORD access = KEY_READ) noexcept;
    void Close() noexcept;
    void Attach(HKEY key) noexcept
    {
        Close();
        m_hKey = key;
    }
    HKEY Detach() noexcept
    {
        HKEY key = m_hKey;
        m_hKey = nullptr;
        return key;
    }
    HKEY get() const noexcept { return m_hKey; }
    operator HKEY() const noexcept { return m_hKey; }
    explicit operator bool() const noexcept { return m_hKey != nullptr; }

    HKEY m_hKey = nullptr;
};

}  // namespace Velkaro
