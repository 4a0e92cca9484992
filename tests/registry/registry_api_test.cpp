// The Win32-style calls over a parsed hive: sizes, buffer rules, errors.
#include "platform/registry/hive.h"

#include "support/test_support.h"

#include <cstring>
#include <string>
#include <vector>

using namespace Velkaro;
using Velkaro::Registry::HiveKind;

namespace {

using Bytes = std::vector<BYTE>;

// Runs the registry calls against hives parsed from .reg text held in memory. OpenText turns a
// text into bytes, parses it and wraps the resulting root handle in a CRegKey; keys are then
// opened relative to that root and passed to the query, info and enumeration calls. The tests that
// use it share the kFile text, so their expected names, sizes and positions come from there. The
// corrupt case parses its own text without OpenText, because there the failing status is the
// result wanted.
CRegKey OpenText(const std::string& text, HiveKind kind = HiveKind::Machine)
{
    HKEY root = nullptr;
    const LONG status = Registry::OpenHiveRoot(Registry::ParseHive(Bytes(text.begin(), text.end()), kind), &root);
    // Non-fatal on purpose: the ASSERT macros return without a value, so they do not compile in a
    // function that returns one.
    EXPECT_EQ(status, ERROR_SUCCESS);
    return CRegKey(root);
}

// Changing this text moves numbers in the tests below. The data sizes are 20, 4, 1 and 6 bytes in
// file order, and the enumeration test relies on that order for its indexes: value 0 is
// DefaultOCSPURL, value 3 is Blob, subkey 1 is Deny.
const std::string kFile =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP]\n"
    "\"DefaultOCSPURL\"=\"http://a/\"\n"
    "\"NonceLength\"=dword:00000010\n"
    "\"A much longer value name\"=hex:01\n"
    "\"Blob\"=hex:01,02,03,04,05,06\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP\\AllowedOCSPs]\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP\\Deny]\n";

// Relative to the root handle, so it starts below HKEY_LOCAL_MACHINE and has no leading backslash.
constexpr const wchar_t* kPolicyKey = L"Software\\Policies\\Velkaro\\OCSP";

}  // namespace

TEST(RegistryApi, QueryValueFollowsTheWin32BufferRules)
{
    CRegKey root = OpenText(kFile);
    CRegKey key;
    // Spelled in other letter cases than the text, so success here shows that key names are
    // matched without regard to case; the first query does the same for a value name.
    ASSERT_EQ(key.Open(root, L"software\\POLICIES\\velkaro\\Ocsp", KEY_QUERY_VALUE), ERROR_SUCCESS);

    // 99 is none of the types expected below, so a later match proves that the call wrote the
    // type.
    DWORD type = 99, cb = 0;
    // Size query: type and size, no data.
    EXPECT_EQ(RegQueryValueExW(key, L"defaultocspurl", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(cb, 20u);  // "http://a/" and its 0, as UTF-16LE

    // One byte short: ERROR_MORE_DATA, the size needed, the type, buffer untouched.
    Bytes buffer(19, 0xCC);
    type = 99;
    cb = 19;
    EXPECT_EQ(RegQueryValueExW(key, L"DefaultOCSPURL", nullptr, &type, buffer.data(), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 20u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(buffer, Bytes(19, 0xCC));

    // Exact and larger buffers.
    buffer.assign(32, 0xCC);
    // On input cb is the capacity, on output the size of the data: 32 goes in and 20 comes out.
    cb = 32;
    EXPECT_EQ(RegQueryValueExW(key, L"DefaultOCSPURL", nullptr, &type, buffer.data(), &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 20u);
    EXPECT_EQ(buffer[0], 'h');
    // Nine characters of two bytes end at offset 18, where the terminator starts. Offset 20 is the
    // first byte past the data and must keep its fill.
    EXPECT_EQ(buffer[18], 0);
    EXPECT_EQ(buffer[20], 0xCC);

    DWORD number = 0;
    // Has to be set again before each read: the last call left 20 here, which would claim far more
    // room than the four bytes of number.
    cb = sizeof number;
    EXPECT_EQ(RegQueryValueExW(key, L"NonceLength", nullptr, &type, reinterpret_cast<BYTE*>(&number), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // The digits after dword: are hexadecimal, so 00000010 is 16.
    EXPECT_EQ(number, 16u);

    // Six bytes into four: the loader's ERROR_MORE_DATA case.
    cb = sizeof number;
    EXPECT_EQ(RegQueryValueExW(key, L"Blob", nullptr, &type, reinterpret_cast<BYTE*>(&number), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 6u);
    EXPECT_EQ(type, REG_BINARY);

    cb = sizeof number;
    EXPECT_EQ(RegQueryValueExW(key, L"Absent", nullptr, &type, reinterpret_cast<BYTE*>(&number), &cb),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &cb), ERROR_FILE_NOT_FOUND);  // no "@"

    DWORD reserved = 0;
    // The reserved argument must be a null pointer; a pointer to a zero is refused too.
    EXPECT_EQ(RegQueryValueExW(key, L"NonceLength", &reserved, &type, nullptr, &cb), ERROR_INVALID_PARAMETER);
    // With a data buffer but no size pointer the call has no capacity to go by.
    EXPECT_EQ(RegQueryValueExW(key, L"NonceLength", nullptr, &type, buffer.data(), nullptr), ERROR_INVALID_PARAMETER);
}

TEST(RegistryApi, OpenKeyErrorsAndRights)
{
    CRegKey root = OpenText(kFile);
    CRegKey key;
    EXPECT_EQ(key.Open(root, L"Software\\Policies\\Velkaro\\Missing", KEY_READ), ERROR_FILE_NOT_FOUND);
    // A failed Open leaves the object without a key.
    EXPECT_FALSE(key);
    // A leading backslash, like the doubled one in the next call, makes an empty path component.
    // That is a malformed path, not a missing key, hence the different error.
    EXPECT_EQ(key.Open(root, L"\\Software", KEY_READ), ERROR_BAD_PATHNAME);
    EXPECT_EQ(key.Open(root, L"Software\\\\Policies", KEY_READ), ERROR_BAD_PATHNAME);
    // The write right is refused at open time, although the same path opens below with a read
    // right.
    EXPECT_EQ(key.Open(root, kPolicyKey, KEY_SET_VALUE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.Open(root, L"Software\\Policies\\", KEY_READ), ERROR_SUCCESS);  // a trailing '\' is allowed

    // A key opened without the right to query values cannot read them,
    // but it can open its subkeys.
    ASSERT_EQ(key.Open(root, kPolicyKey, KEY_ENUMERATE_SUB_KEYS), ERROR_SUCCESS);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"NonceLength", nullptr, nullptr, nullptr, &cb), ERROR_ACCESS_DENIED);
    CRegKey sub;
    // The rights belong to the handle, not to the path: the subkey is opened with the query right
    // that its parent handle lacks.
    EXPECT_EQ(sub.Open(key, L"allowedocsps", KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS), ERROR_SUCCESS);

    // Starts as a non-null value, so the null check below proves that the failed call cleared it.
    HKEY out = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(nullptr, kPolicyKey, 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RegOpenKeyExW(root, kPolicyKey, 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST(RegistryApi, InfoAndEnumeration)
{
    CRegKey root = OpenText(kFile);
    CRegKey key;
    ASSERT_EQ(key.Open(root, kPolicyKey, KEY_READ), ERROR_SUCCESS);
    DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    // Fatal on failure, because the buffers below are sized from these results.
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    // Name lengths are in characters without the terminator; the data maximum is in bytes. The two
    // value maxima come from different values: the longest name has one byte of data.
    EXPECT_EQ(maxSub, 12u);  // "AllowedOCSPs"
    EXPECT_EQ(values, 4u);
    EXPECT_EQ(maxName, 24u);  // "A much longer value name"
    EXPECT_EQ(maxData, 20u);

    // Buffers of exactly the sizes reported are enough for every value.
    std::vector<wchar_t> name(maxName + 1);
    Bytes data(maxData);
    const wchar_t* expected[] = {L"DefaultOCSPURL", L"NonceLength", L"A much longer value name", L"Blob"};
    for (DWORD i = 0; i < values; ++i) {
        // Both sizes are reset for each value because the call overwrites them. Left alone,
        // nameLen would be 11 after "NonceLength" and too small for the 24 characters that follow.
        DWORD nameLen = maxName + 1, type = 0, cb = maxData;
        ASSERT_EQ(RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &cb), ERROR_SUCCESS);
        EXPECT_EQ(std::wstring(name.data()), expected[i]);
        EXPECT_EQ(nameLen, std::wcslen(expected[i]));
    }
    // Valid indexes run from 0 to values - 1, so index 4 is the first one past the end.
    DWORD nameLen = maxName + 1, cb = maxData, type = 0;
    EXPECT_EQ(RegEnumValueW(key, values, name.data(), &nameLen, nullptr, &type, data.data(), &cb), ERROR_NO_MORE_ITEMS);

    // A name buffer without room for the terminator, and a short data buffer.
    nameLen = 14;
    EXPECT_EQ(RegEnumValueW(key, 0, name.data(), &nameLen, nullptr, &type, nullptr, nullptr), ERROR_MORE_DATA);
    // "Blob" fits easily in 15 characters, so the error now comes from the data: six bytes offered
    // room for three.
    nameLen = 15;
    cb = 3;
    EXPECT_EQ(RegEnumValueW(key, 3, name.data(), &nameLen, nullptr, &type, data.data(), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 6u);
    EXPECT_EQ(type, REG_BINARY);

    nameLen = static_cast<DWORD>(name.size());
    ASSERT_EQ(RegEnumKeyExW(key, 1, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name.data()), L"Deny");
    nameLen = static_cast<DWORD>(name.size());
    EXPECT_EQ(RegEnumKeyExW(key, 2, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(RegistryApi, CorruptHiveCannotBeOpened)
{
    const std::string text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=hex:zz\n";
    // The bad hex digits are not reported here; the error comes out when a root is asked for.
    auto hive = Registry::ParseHive(Bytes(text.begin(), text.end()), HiveKind::Machine);
    HKEY root = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(Registry::OpenHiveRoot(hive, &root), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(root, nullptr);
}
