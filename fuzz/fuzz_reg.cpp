// Any bytes given to the .reg parser: it must accept or refuse them cleanly,
// and what it accepts must read back through the registry calls.
#include "platform/registry/hive.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace Velkaro;

namespace {

// Reads the values of one key, then its subkeys by recursion. The key reported its own counts and
// maximum lengths, so an enumeration call that fails within them traps.
void Walk(HKEY key, int depth)
{
    DWORD values = 0, subKeys = 0, maxName = 0, maxData = 0, maxSub = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                         nullptr, nullptr) != ERROR_SUCCESS)
        __builtin_trap();
    // One buffer serves value names and subkey names, hence the larger maximum; the reported
    // lengths leave out the terminating null, hence the extra one.
    std::vector<wchar_t> name(std::max(maxName, maxSub) + 1);
    std::vector<BYTE> data(maxData);
    for (DWORD i = 0; i < values; ++i) {
        // In and out parameters: each call overwrites them with actual lengths, so they are set
        // back to the full capacity for every value.
        DWORD nameLen = static_cast<DWORD>(name.size()), type = 0, cb = maxData;
        if (RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS)
            __builtin_trap();
        // With no data buffer the call only reports the size, which must equal what the
        // enumeration gave for the same name.
        DWORD cb2 = 0;
        if (RegQueryValueExW(key, name.data(), nullptr, nullptr, nullptr, &cb2) != ERROR_SUCCESS || cb2 != cb)
            __builtin_trap();
    }
    // Checked after the values, so a key at depth 9 still has its values read but not its subkeys.
    if (depth > 8)
        return;
    for (DWORD i = 0; i < subKeys; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            __builtin_trap();
        CRegKey sub;
        if (sub.Open(key, name.data(), KEY_READ) != ERROR_SUCCESS)
            __builtin_trap();
        Walk(sub, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (auto kind : {Registry::HiveKind::Machine, Registry::HiveKind::User}) {
        auto hive = Registry::ParseHive({data, size}, kind);
        if (hive->status != ERROR_SUCCESS) {
            // A refused hive must explain itself and hold nothing, not even what was parsed ahead
            // of the error.
            if (hive->error.empty() || !hive->root.values.empty() || !hive->root.subkeys.empty())
                __builtin_trap();
            continue;
        }
        HKEY root = nullptr;
        if (Registry::OpenHiveRoot(hive, &root) != ERROR_SUCCESS)
            __builtin_trap();
        CRegKey owner(root);
        Walk(root, 0);
    }
    return 0;
}
