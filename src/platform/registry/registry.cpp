// The Win32-style calls over the two hive files.
#include "platform/registry/registry.h"

#include "platform/registry/hive.h"
#include "platform/registry/hive_watch.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace Velkaro {

// Carries out registry reads by turning a handle into a node of a parsed, shared hive version and
// copying names or data out of it. The two root handles are static objects that pin no version, so
// a call on one takes a snapshot of the hive as it stands then. An opened handle is a heap object
// holding a reference to its version, and keys opened below it inherit that version. Calls that
// take a key pass through Resolve() first, then check rights, then copy. Separately,
// RegGetHivesVersion() answers from a cached pair of version numbers while the folder watch is
// quiet, and otherwise takes new snapshots under an exclusive lock.
struct HKEY__ {
    static constexpr DWORD kMagic = 0x4B474552;  // "REGK"
    enum Root : int { kOpened = 0, kMachine = 1, kUser = 2 };

    // Must stay constexpr: the two root keys are constinit and would not compile with a
    // constructor that has to run at start-up.
    constexpr explicit HKEY__(Root r) noexcept : root(r) {}
    HKEY__(std::shared_ptr<const Registry::Hive> h, const Registry::Key* k, DWORD a) noexcept
        : root(kOpened), hive(std::move(h)), key(k), access(a)
    {
    }
    ~HKEY__() { magic = 0; }

    DWORD magic = kMagic;
    Root root;
    // Owns the tree that `key` points into, so the two must always be set from the same hive.
    // Empty in the root keys.
    std::shared_ptr<const Registry::Hive> hive;
    const Registry::Key* key = nullptr;
    DWORD access = KEY_READ;
};

namespace RegistryDetail {
constinit HKEY__ g_localMachine{HKEY__::kMachine};
constinit HKEY__ g_currentUser{HKEY__::kUser};
}  // namespace RegistryDetail

namespace {

using Registry::CHiveFile;
using Registry::Hive;
using Registry::HiveKind;
using Registry::Key;

// The hive files of the process, made on first use so that a static
// initialiser of another file may already read the registry.
CHiveFile& HiveFile(HiveKind kind)
{
    // Both objects are built on the first call, whichever kind is asked for; the language makes
    // that first construction safe between threads.
    static CHiveFile machine(HiveKind::Machine);
    static CHiveFile user(HiveKind::User);
    return kind == HiveKind::Machine ? machine : user;
}

std::string HivePath(HiveKind kind) { return Registry::HiveLocation(kind); }

// Whether the hive of `kind` lives at `path` now (HivePath without a copy).
bool HivePathIs(HiveKind kind, const std::string& path) noexcept { return Registry::HiveLocationIs(kind, path); }

bool IsRoot(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER; }

HiveKind KindOfRoot(HKEY key) { return key == HKEY_LOCAL_MACHINE ? HiveKind::Machine : HiveKind::User; }

// A key as the calls see it: the node, its rights, and a reference that
// keeps the hive version alive while the call runs.
struct Resolved {
    std::shared_ptr<const Hive> hold;
    const Key* key = nullptr;
    DWORD access = 0;
};

// For a root handle `hold` is filled with a new snapshot. For an opened handle it stays empty,
// because the handle's own reference keeps the tree alive, so the handle must not be closed while
// the call runs. Callers that need the hive itself therefore choose between `hold` and
// `key->hive`.
LONG Resolve(HKEY handle, Resolved& out)
{
    if (handle == nullptr)
        return ERROR_INVALID_HANDLE;
    // Roots are told by address and must be handled before the check below, which would refuse
    // them for not being kOpened.
    if (IsRoot(handle)) {
        const HiveKind kind = KindOfRoot(handle);
        out.hold = HiveFile(kind).Snapshot(HivePath(kind));
        // A hive that failed to load still yields a snapshot; passing on its status keeps a broken
        // file from looking like a missing key.
        if (out.hold->status != ERROR_SUCCESS)
            return out.hold->status;
        out.key = &out.hold->root;
        out.access = KEY_READ;
        return ERROR_SUCCESS;
    }
    if (handle->magic != HKEY__::kMagic || handle->root != HKEY__::kOpened)
        return ERROR_INVALID_HANDLE;
    out.key = handle->key;
    out.access = handle->access;
    return ERROR_SUCCESS;
}

// One of these bits is enough for a refusal. KEY_READ is 0x20019 and shares none of them; KEY_READ
// | KEY_SET_VALUE is 0x2001B, which leaves 0x2 after the mask and is denied.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 /* DELETE */ |
                               0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

// Copies a name into a caller's buffer with the Win32 length rules.
LONG CopyName(const std::wstring& name, wchar_t* buffer, DWORD* length)
{
    if (buffer == nullptr || length == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Equality also fails, since the terminator needs a place: a five-character name needs *length
    // of at least 6. With 5 the call reports ERROR_MORE_DATA and sets *length to 5, so a retry
    // must add one for the terminator.
    if (*length <= name.size()) {
        *length = static_cast<DWORD>(name.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(wchar_t));
    buffer[name.size()] = L'\0';
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The caller must have ruled out `data` without `cbData`, which is dereferenced here unchecked.
// The type is written first so that it is reported even when the buffer is too small. For a
// 10-byte value and *cbData of 4, nothing is copied and *cbData becomes 10.
LONG CopyData(const Registry::Value& value, DWORD* type, BYTE* data, DWORD* cbData)
{
    if (type)
        *type = value.type;
    const DWORD size = static_cast<DWORD>(value.data.size());
    if (data == nullptr) {
        if (cbData)
            *cbData = size;
        return ERROR_SUCCESS;
    }
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty value may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0)
        std::memcpy(data, value.data.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD /*options*/, DWORD access, HKEY* result)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // Tested before the handle and the path, so a write request is denied even where the key does
    // not exist. Other bits are kept in the new handle as given, and later calls check their
    // rights against them.
    if (access & kWriteRights)
        return ERROR_ACCESS_DENIED;
    try {
        Resolved r;
        if (const LONG status = Resolve(key, r))
            return status;
        // Below an opened key the parent's version is shared, not the newest file, so a chain of
        // opens sees one consistent tree.
        std::shared_ptr<const Hive> hive = r.hold ? r.hold : key->hive;
        const Key* node = r.key;
        std::wstring_view path = subKey ? std::wstring_view(subKey) : std::wstring_view();
        if (!path.empty() && path.front() == L'\\')
            return ERROR_BAD_PATHNAME;
        // Takes one component per turn. `A\B` gives "A" with "B" left, then "B" with nothing left.
        // A single trailing backslash is accepted, as `A\` leaves an empty path and ends the loop;
        // a doubled one in `A\\B` gives an empty part and is refused.
        while (!path.empty()) {
            const std::size_t end = path.find(L'\\');
            const std::wstring_view part = path.substr(0, end);
            path = end == std::wstring_view::npos ? std::wstring_view() : path.substr(end + 1);
            if (part.empty())
                return ERROR_BAD_PATHNAME;
            node = node->FindSubkey(part);
            if (node == nullptr)
                return ERROR_FILE_NOT_FOUND;
        }
        *result = new HKEY__(std::move(hive), node, access);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegCloseKey(HKEY key)
{
    if (key == nullptr)
        return ERROR_INVALID_HANDLE;
    // The roots are static objects and must never reach the delete below; closing one succeeds and
    // does nothing.
    if (IsRoot(key))
        return ERROR_SUCCESS;
    if (key->magic != HKEY__::kMagic || key->root != HKEY__::kOpened)
        return ERROR_INVALID_HANDLE;
    // Drops this handle's reference to its hive version. Keys opened below it hold their own, so a
    // parent may be closed before its children.
    delete key;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData)
{
    if (reserved != nullptr || (data != nullptr && cbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    try {
        Resolved r;
        if (const LONG status = Resolve(key, r))
            return status;
        if (!(r.access & KEY_QUERY_VALUE))
            return ERROR_ACCESS_DENIED;
        const auto* value = r.key->FindValue(valueName ? std::wstring_view(valueName) : std::wstring_view());
        if (value == nullptr)
            return ERROR_FILE_NOT_FOUND;
        return CopyData(*value, type, data, cbData);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegQueryInfoKeyW(HKEY key, wchar_t* className, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                      DWORD* maxValueLength, DWORD* securityDescriptorLength, FILETIME* lastWriteTime)
{
    if (reserved != nullptr || (className != nullptr && classLength == nullptr))
        return ERROR_INVALID_PARAMETER;
    try {
        Resolved r;
        if (const LONG status = Resolve(key, r))
            return status;
        if (!(r.access & KEY_QUERY_VALUE))
            return ERROR_ACCESS_DENIED;
        const Key& k = *r.key;
        // The buffer's size has to be read before the next step overwrites it with the length of
        // the empty class name.
        if (className && *classLength > 0)
            className[0] = L'\0';
        if (classLength)
            *classLength = 0;
        if (subKeys)
            *subKeys = static_cast<DWORD>(k.subkeys.size());
        // Counted without the terminator, so a buffer for RegEnumKeyExW() needs one character more
        // than this.
        if (maxSubKeyLength) {
            std::size_t m = 0;
            for (const auto& s : k.subkeys)
                m = std::max(m, s->name.size());
            *maxSubKeyLength = static_cast<DWORD>(m);
        }
        if (maxClassLength)
            *maxClassLength = 0;
        if (values)
            *values = static_cast<DWORD>(k.values.size());
        if (maxValueNameLength || maxValueLength) {
            std::size_t names = 0, bytes = 0;
            for (const auto& v : k.values) {
                names = std::max(names, v.name.size());
                bytes = std::max(bytes, v.data.size());
            }
            if (maxValueNameLength)
                *maxValueNameLength = static_cast<DWORD>(names);
            if (maxValueLength)
                *maxValueLength = static_cast<DWORD>(bytes);
        }
        if (securityDescriptorLength)
            *securityDescriptorLength = 0;
        // The time belongs to the whole hive, so all keys of one version report the same one.
        if (lastWriteTime)
            *lastWriteTime = (r.hold ? *r.hold : *key->hive).lastWrite;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* cbData)
{
    if (reserved != nullptr || (data != nullptr && cbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    try {
        Resolved r;
        if (const LONG status = Resolve(key, r))
            return status;
        if (!(r.access & KEY_QUERY_VALUE))
            return ERROR_ACCESS_DENIED;
        // Callers count up from 0 until this status. An opened key keeps its list fixed meanwhile,
        // but a root handle takes a snapshot on each call, so indexes may shift if the file
        // changes midway.
        if (index >= r.key->values.size())
            return ERROR_NO_MORE_ITEMS;
        const auto& value = r.key->values[index];
        // The name goes first: if it does not fit, type and data are left untouched. If only the
        // data does not fit, *nameLength already holds the name's length and must be set to the
        // buffer size again before a retry.
        if (const LONG status = CopyName(value.name, name, nameLength))
            return status;
        return CopyData(value, type, data, cbData);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, wchar_t* className,
                   DWORD* classLength, FILETIME* lastWriteTime)
{
    if (reserved != nullptr || (className != nullptr && classLength == nullptr))
        return ERROR_INVALID_PARAMETER;
    try {
        Resolved r;
        if (const LONG status = Resolve(key, r))
            return status;
        // A separate right from the one for values: a handle opened with KEY_QUERY_VALUE alone
        // cannot list subkeys.
        if (!(r.access & KEY_ENUMERATE_SUB_KEYS))
            return ERROR_ACCESS_DENIED;
        if (index >= r.key->subkeys.size())
            return ERROR_NO_MORE_ITEMS;
        if (const LONG status = CopyName(r.key->subkeys[index]->name, name, nameLength))
            return status;
        if (className && *classLength > 0)
            className[0] = L'\0';
        if (classLength)
            *classLength = 0;
        if (lastWriteTime)
            *lastWriteTime = (r.hold ? *r.hold : *key->hive).lastWrite;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Takes the snapshot directly instead of through Resolve(), which would pass on the status but
// lose the error text and the presence flag.
RegHiveState RegGetHiveState(HKEY root)
{
    RegHiveState state;
    if (!IsRoot(root)) {
        state.status = ERROR_INVALID_HANDLE;
        return state;
    }
    const HiveKind kind = KindOfRoot(root);
    state.path = HivePath(kind);
    const auto hive = HiveFile(kind).Snapshot(state.path);
    state.present = hive->present;
    state.status = hive->status;
    state.error = hive->error;
    return state;
}

namespace {

// The watch on the hives and what the two hives were when it was armed or
// last found quiet. One thread at a time (the taker) takes the watch's
// events, arms it and looks at the files, holding `taker`; `mutex` is held
// only to read or publish the state, never while the taker works, so that
// no load waits on the taking of events.
struct HivesWatch {
    std::shared_mutex mutex;
    std::mutex taker;
    Registry::CHiveWatch watch;  // read by others only while `valid`
    RegHivesVersion last;
    // Whether both hives loaded at the last look; cached so that a broken hive is reported again
    // without rereading it.
    bool usable = false;
    // False forces the next call to take the slow path, whatever the watch says.
    bool valid = false;
};

HivesWatch& Watch()
{
    static HivesWatch watch;
    return watch;
}

}  // namespace

bool RegGetHivesVersion(RegHivesVersion& version) noexcept
{
    try {
        HivesWatch& w = Watch();
        const auto quiet = [&w] {
            return w.valid && w.watch.Quiet() && HivePathIs(HiveKind::Machine, w.watch.machinePath()) &&
                   HivePathIs(HiveKind::User, w.watch.userPath());
        };
        bool usable = false;
        const auto published = [&w, &quiet, &version, &usable] {
            std::shared_lock lock(w.mutex);
            if (!quiet())
                return false;
            version = w.last;
            usable = w.usable;
            return true;
        };
        if (published())
            return usable;
        const std::string machinePath = HivePath(HiveKind::Machine);
        const std::string userPath = HivePath(HiveKind::User);
        RegHivesVersion now;
        std::unique_lock taker(w.taker, std::try_to_lock);
        if (!taker.owns_lock()) {
            // Another thread is taking the events: the files tell, as they
            // would without a watch.
            const auto machine = HiveFile(HiveKind::Machine).Snapshot(machinePath, &now.machine);
            const auto user = HiveFile(HiveKind::User).Snapshot(userPath, &now.user);
            version = now;
            return machine->status == ERROR_SUCCESS && user->status == ERROR_SUCCESS;
        }
        // The thread that held it may have published a quiet state just now.
        if (published())
            return usable;
        {
            // From here on no other thread looks at the watch until it is
            // published again: once the events are taken it would be quiet
            // while the state still told the hives as they were.
            std::unique_lock lock(w.mutex);
            w.valid = false;
        }
        // Watches first, files second: a change after the arming is an
        // event for the next call, one before it is seen by the stat().
        // Writes to the files only: taking the events is enough. Anything
        // else: the watches are made anew.
        if (!w.watch.Drain() || w.watch.machinePath() != machinePath || w.watch.userPath() != userPath)
            w.watch.Arm(machinePath, userPath);
        const auto machine = HiveFile(HiveKind::Machine).Snapshot(machinePath, &now.machine);
        const auto user = HiveFile(HiveKind::User).Snapshot(userPath, &now.user);
        usable = machine->status == ERROR_SUCCESS && user->status == ERROR_SUCCESS;
        {
            std::unique_lock lock(w.mutex);
            w.last = now;
            w.usable = usable;
            // Unwatched, the next call must look at the files again.
            w.valid = w.watch.armed();
        }
        version = now;
        return usable;
    } catch (...) {
        return false;
    }
}


namespace Registry {

// Opens the root of a hive version the caller already holds, without consulting the hive files.
// The handle then behaves like any opened key and must be closed.
LONG OpenHiveRoot(std::shared_ptr<const Hive> hive, HKEY* result)
{
    if (result == nullptr || !hive)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (hive->status != ERROR_SUCCESS)
        return hive->status;
    try {
        // Taken before the move, which empties `hive`. The address stays good because moving the
        // pointer does not move the hive.
        const Key* root = &hive->root;
        *result = new HKEY__(std::move(hive), root, KEY_READ);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace Registry

// The new key is opened before Attach() closes the old one, so `parent` may be the very handle
// this object owns.
LONG CRegKey::Open(HKEY parent, const wchar_t* subKey, DWORD access) noexcept
{
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExW(parent, subKey, 0, access, &key);
    Attach(status == ERROR_SUCCESS ? key : nullptr);
    return status;
}

void CRegKey::Close() noexcept
{
    if (m_hKey != nullptr) {
        RegCloseKey(m_hKey);
        // Cleared so that a second Close() or the destructor does not close the same handle twice.
        m_hKey = nullptr;
    }
}

}  // namespace Velkaro
