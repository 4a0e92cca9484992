// The parsed form of a hive file, the .reg parser and the per-file cache.
// Internal to the registry layer, its tests and its fuzz target.
#pragma once

#include "platform/registry/registry.h"

#include <quorvex/base/wintypes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaro::Registry {

enum class HiveKind { Machine, User };

// Simple case folding for key and value names: upper case of the Latin,
// Latin-1, Greek and Cyrillic letters. Deliberately independent of the
// process locale, so that a name matches the same way in every process.
wchar_t FoldNameChar(wchar_t c) noexcept;
std::wstring FoldName(std::wstring_view name);
// A hash of the folded form of `name`: equal for names that match. Lookups
// compare it first, so that few names of a key are folded and compared in
// full. Seeded per process: never store it.
std::uint32_t FoldedNameHash(std::wstring_view name) noexcept;

struct Value {
    std::wstring name;
    std::wstring folded;
    std::uint32_t hash = 0;  // FoldedNameHash(name)
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::wstring name;
    std::wstring folded;
    std::uint32_t hash = 0;  // FoldedNameHash(name)
    std::vector<Value> values;                 // file order
    std::vector<std::unique_ptr<Key>> subkeys;  // file order
    // Open-addressed by value hash (a power of two, at least twice the
    // values; empty when there are none): index + 1 into `values`, 0 free.
    std::vector<std::uint32_t> valueSlots;

    // Makes valueSlots from the values (once they are final).
    void IndexValues();

    const Value* FindValue(std::wstring_view name) const;
    const Key* FindSubkey(std::wstring_view name) const;
};

// How many slots of `key`'s value table a lookup of `name` visits: what a
// file of many names costs to index and to read.
std::size_t SlotProbes(const Key& key, std::wstring_view name) noexcept;

// One immutable version of a hive. `status` is ERROR_SUCCESS for a usable
// hive (an absent file gives a usable, empty one); otherwise every open of
// the hive returns it and `error` says why.
struct Hive {
    Key root;
    LONG status = ERROR_SUCCESS;
    std::string error;
    bool present = false;
    FILETIME lastWrite{};
};

// Parses the text of a .reg file (UTF-8, or UTF-16LE with its byte-order
// mark). Never throws for bad input: the result then carries
// ERROR_REGISTRY_CORRUPT and "line N: what". Only memory exhaustion throws.
std::shared_ptr<const Hive> ParseHive(std::span<const BYTE> bytes, HiveKind kind);
void ParseHiveInto(std::span<const BYTE> bytes, HiveKind kind, Hive& hive);

// A hive file and the version of it last parsed. Snapshot() costs one
// stat() when the file has not changed. Every version parsed gets a number
// that no other version of any hive file of the process has had, so that
// equal numbers mean the same content.
class CHiveFile {
public:
    explicit CHiveFile(HiveKind kind) noexcept : m_kind(kind) {}
    CHiveFile(const CHiveFile&) = delete;
    CHiveFile& operator=(const CHiveFile&) = delete;

    std::shared_ptr<const Hive> Snapshot(const std::string& path, std::uint64_t* version = nullptr);

private:
    struct Identity {
        bool exists = false;
        unsigned long long device = 0, inode = 0, size = 0;
        long long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Identity&) const = default;
    };
    std::shared_ptr<const Hive> Load(const std::string& path, Identity& identity) const;

    const HiveKind m_kind;
    std::mutex m_mutex;
    std::string m_path;
    Identity m_identity;
    std::shared_ptr<const Hive> m_hive;
    std::uint64_t m_version = 0;
};

// A key handle on the root of a given hive version, with KEY_READ (or the
// hive's status when it is not usable). Lets tests and tools read a parsed
// file through the normal calls without moving the process's hives.
LONG OpenHiveRoot(std::shared_ptr<const Hive> hive, HKEY* result);

// The normal locations of the two hives.
std::string MachineHivePath();
std::string UserHivePath();
// Whether `path` is that location now, told without building it.
bool IsMachineHivePath(std::string_view path) noexcept;
bool IsUserHivePath(std::string_view path) noexcept;

// Where the process reads a hive from. The library's own definition
// (hive_location.cpp) gives the normal locations and nothing else; the test
// programs link another one (hive_location_testing.cpp) that can be moved.
std::string HiveLocation(HiveKind kind);
// Whether HiveLocation(kind) is `path`, told without building it (every
// policy load asks).
bool HiveLocationIs(HiveKind kind, std::string_view path) noexcept;
// How long the process lives before the hives are watched
// (Os::CPathWatch::Arm): the library's own rule, or none in the test
// programs, whose checks of the watch must not wait for it.
long HiveWatchArmDelayMs() noexcept;

}  // namespace Velkaro::Registry
