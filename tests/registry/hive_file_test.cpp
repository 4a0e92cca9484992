// Hive files: absence, reloading on change, snapshots, unreadable files,
// readers on many threads, and the process hives.
#include "platform/registry/hive.h"

#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace Velkaro;
using Velkaro::Registry::HiveKind;

namespace {

std::string File(const std::string& nonceLength, const std::string& extra = {})
{
    return "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP]\n"
           "\"NonceLength\"=dword:" +
           nonceLength + "\n" + extra;
}

// Writes through a new file and a rename, as editors and configuration
// tools do, so a reader never sees half a file.
void Replace(const std::filesystem::path& path, const std::string& text)
{
    const auto temp = path.string() + ".new";
    qvtest::WriteFile(temp, text);
    std::filesystem::rename(temp, path);
}

LONG ReadNonceLength(HKEY root, DWORD& value)
{
    CRegKey key;
    if (const LONG status = key.Open(root, L"Software\\Policies\\Velkaro\\OCSP", KEY_QUERY_VALUE))
        return status;
    DWORD cb = sizeof value, type = 0;
    return RegQueryValueExW(key, L"NonceLength", nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
}

LONG ReadNonceLength(const std::shared_ptr<const Registry::Hive>& hive, DWORD& value)
{
    HKEY root = nullptr;
    if (const LONG status = Registry::OpenHiveRoot(hive, &root))
        return status;
    CRegKey owner(root);
    return ReadNonceLength(root, value);
}

}  // namespace

TEST(HiveFile, AbsentFileIsAnEmptyHive)
{
    qvtest::TempDir dir;
    Registry::CHiveFile file(HiveKind::Machine);
    for (const auto& path : {dir / "none.reg", dir / "no-dir" / "none.reg", std::filesystem::path()}) {
        auto hive = file.Snapshot(path.string());
        EXPECT_EQ(hive->status, ERROR_SUCCESS);
        EXPECT_FALSE(hive->present);
        DWORD v = 0;
        EXPECT_EQ(ReadNonceLength(hive, v), ERROR_FILE_NOT_FOUND);
    }
}

TEST(HiveFile, ReloadsWhenTheFileChangesAndOpenKeysKeepTheirVersion)
{
    qvtest::TempDir dir;
    const auto path = (dir / "machine.reg").string();
    Registry::CHiveFile file(HiveKind::Machine);
    qvtest::WriteFile(path, File("1"));

    auto first = file.Snapshot(path);
    EXPECT_EQ(file.Snapshot(path), first);  // unchanged file: same version, no reparse

    HKEY root = nullptr;
    ASSERT_EQ(Registry::OpenHiveRoot(first, &root), ERROR_SUCCESS);
    CRegKey oldRoot(root);
    CRegKey oldKey;
    ASSERT_EQ(oldKey.Open(oldRoot, L"Software\\Policies\\Velkaro\\OCSP", KEY_READ), ERROR_SUCCESS);
    first.reset();  // the open keys alone keep that version alive

    // Same size, same inode, new content: only the time stamps tell.
    qvtest::WriteFile(path, File("2"));
    DWORD v = 0;
    EXPECT_EQ(ReadNonceLength(file.Snapshot(path), v), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);

    Replace(path, File("3", "\"More\"=dword:1\n"));
    EXPECT_EQ(ReadNonceLength(file.Snapshot(path), v), ERROR_SUCCESS);
    EXPECT_EQ(v, 3u);

    // The key opened on the first version still reads it, and so do its subkeys.
    DWORD cb = sizeof v;
    EXPECT_EQ(RegQueryValueExW(oldKey, L"NonceLength", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(RegQueryValueExW(oldKey, L"More", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);

    // Removed: empty again.
    std::filesystem::remove(path);
    EXPECT_EQ(ReadNonceLength(file.Snapshot(path), v), ERROR_FILE_NOT_FOUND);
}

TEST(HiveFile, BrokenFileFailsUntilRepaired)
{
    qvtest::TempDir dir;
    const auto path = (dir / "machine.reg").string();
    Registry::CHiveFile file(HiveKind::Machine);
    Replace(path, File("1"));
    DWORD v = 0;
    ASSERT_EQ(ReadNonceLength(file.Snapshot(path), v), ERROR_SUCCESS);

    Replace(path, File("1", "\"Bad\"=hex:1,\n"));
    auto broken = file.Snapshot(path);
    EXPECT_EQ(ReadNonceLength(broken, v), ERROR_REGISTRY_CORRUPT);
    EXPECT_NE(broken->error.find(path + ": line 5: hex data ends with ','"), std::string::npos) << broken->error;
    EXPECT_EQ(file.Snapshot(path), broken);

    Replace(path, File("4"));
    EXPECT_EQ(ReadNonceLength(file.Snapshot(path), v), ERROR_SUCCESS);
    EXPECT_EQ(v, 4u);
}

TEST(HiveFile, UnreadableFilesAreErrorsNotAbsence)
{
    qvtest::TempDir dir;
    Registry::CHiveFile file(HiveKind::Machine);
    DWORD v = 0;

    std::filesystem::create_directory(dir / "dir.reg");
    auto directory = file.Snapshot((dir / "dir.reg").string());
    EXPECT_EQ(directory->status, ERROR_CANTREAD);
    EXPECT_EQ(ReadNonceLength(directory, v), ERROR_CANTREAD);

    const auto big = dir / "big.reg";
    std::filesystem::resize_file((qvtest::WriteFile(big, File("1")), big), kRegMaxHiveFileBytes + 1);
    EXPECT_EQ(file.Snapshot(big.string())->status, ERROR_REGISTRY_CORRUPT);

    // Root reads any file: the unreadable case runs in a child as nobody, in
    // a folder that nobody may enter, so it runs wherever the tests do.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    const auto locked = dir / "locked.reg";
    const auto open = dir / "open.reg";
    qvtest::WriteFile(locked, File("1"));
    qvtest::WriteFile(open, File("2"));
    ::chmod(locked.c_str(), 0);
    ::chmod(open.c_str(), 0644);
    const int rc = qvtest::RunInChild(
        [&] {
            Registry::CHiveFile child(HiveKind::Machine);
            DWORD n = 0;
            if (child.Snapshot(locked.string())->status != ERROR_ACCESS_DENIED)
                return 1;
            if (ReadNonceLength(child.Snapshot(open.string()), n) != ERROR_SUCCESS || n != 2)
                return 2;
            return 0;
        },
        20, true);
    EXPECT_EQ(rc, 0);
}

// A FIFO (or a device) at the path must not hold the process: it is refused
// as unreadable without waiting for a writer.
TEST(HiveFile, SpecialFilesAreRefusedWithoutBlocking)
{
    qvtest::TempDir dir;
    const auto fifo = dir / "fifo.reg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const int rc = qvtest::RunInChild([&] {
            Registry::CHiveFile file(HiveKind::User);
            const auto hive = file.Snapshot(path);
            return hive->status == ERROR_CANTREAD && hive->error == path + ": not a regular file" ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    }
}

// Readers on several threads while the file is replaced: every read sees a
// whole version (old or new), never a torn one. Run under TSan as well.
TEST(HiveFile, ConcurrentReadersSeeWholeVersions)
{
    qvtest::TempDir dir;
    const auto path = (dir / "machine.reg").string();
    Registry::CHiveFile file(HiveKind::Machine);
    Replace(path, File("0", "\"Twin\"=dword:0\n"));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                HKEY root = nullptr;
                if (Registry::OpenHiveRoot(file.Snapshot(path), &root) != ERROR_SUCCESS) {
                    ++failed;
                    continue;
                }
                CRegKey owner(root);
                CRegKey key;
                DWORD a = 0, b = 0, cb = 4;
                if (key.Open(root, L"Software\\Policies\\Velkaro\\OCSP", KEY_READ) != ERROR_SUCCESS ||
                    RegQueryValueExW(key, L"NonceLength", nullptr, nullptr, reinterpret_cast<BYTE*>(&a), &cb) != 0 ||
                    RegQueryValueExW(key, L"Twin", nullptr, nullptr, reinterpret_cast<BYTE*>(&b), &cb) != 0) {
                    ++failed;
                    continue;
                }
                if (a != b)
                    ++torn;
            }
        });
    }
    for (int i = 1; i <= 200; ++i) {
        const std::string n = std::to_string(i);
        Replace(path, File(n, "\"Twin\"=dword:" + n + "\n"));
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

TEST(HiveFile, UserHiveFollowsXdgConfigHome)
{
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";

    ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(Registry::UserHivePath(), "/x/conf/quorvex/user.reg");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(Registry::UserHivePath(), "/home/u/.config/quorvex/user.reg");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Registry::UserHivePath(), "/home/u/.config/quorvex/user.reg");
    ::unsetenv("HOME");
    EXPECT_EQ(Registry::UserHivePath(), "");

    oldXdg ? ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
    EXPECT_EQ(Registry::MachineHivePath().substr(0, 1), "/");  // fixed at build time, never from the environment
}

#if defined(QUORVEX_TEST_HOOKS)
TEST(HiveFile, ProcessHivesThroughThePredefinedKeys)
{
    qvtest::TempDir dir;
    const auto machine = (dir / "machine.reg").string();
    const auto user = (dir / "user.reg").string();
    Replace(machine, File("5"));
    Replace(user, "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\n"
                  "\"NonceLength\"=dword:6\n");
    RegSetHiveFilesForTesting(machine, user);

    DWORD v = 0;
    EXPECT_EQ(ReadNonceLength(HKEY_LOCAL_MACHINE, v), ERROR_SUCCESS);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(ReadNonceLength(HKEY_CURRENT_USER, v), ERROR_SUCCESS);
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // closing a root is a no-op

    // A broken machine hive is reported on every open of it, with its reason;
    // the user hive is unaffected.
    Replace(machine, File("5", "[HKEY_CURRENT_USER\\X]\n"));
    EXPECT_EQ(ReadNonceLength(HKEY_LOCAL_MACHINE, v), ERROR_REGISTRY_CORRUPT);
    const auto state = RegGetHiveState(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(state.path, machine);
    EXPECT_EQ(state.status, ERROR_REGISTRY_CORRUPT);
    EXPECT_NE(state.error.find("line 5: key \"HKEY_CURRENT_USER\\X\" is not in the HKEY_LOCAL_MACHINE hive"),
              std::string::npos)
        << state.error;
    EXPECT_EQ(ReadNonceLength(HKEY_CURRENT_USER, v), ERROR_SUCCESS);

    RegSetHiveFilesForTesting({}, {});
    EXPECT_EQ(RegGetHiveState(HKEY_LOCAL_MACHINE).path, Registry::MachineHivePath());
}
#endif
