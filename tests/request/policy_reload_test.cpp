// A request may take the values of the last policy load when neither hive
// has changed since. Whatever way an administrator changes a hive, the next
// request made, copied or assigned must see it, and with tracing of the
// loaders on every load must still write its lines.
#include "request_support.h"

#include "platform/registry/registry.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace Velkaro;
using namespace qvtest::request;
namespace fs = std::filesystem;

DWORD NonceLengthOf(CRequest& request) { return ImplOf(request).policy->nonceLength.value; }

std::string Hive(const char* root, DWORD nonceLength)
{
    char line[64];
    std::snprintf(line, sizeof line, "\"NonceLength\"=dword:%08x", static_cast<unsigned>(nonceLength));
    qvtest::TempDir scratch;
    PolicyHives::WriteReg(scratch / "h.reg", root, {line});
    const auto bytes = qvtest::ReadFile(scratch / "h.reg");
    return std::string(bytes.begin(), bytes.end());
}

// How an administrator's change reaches the file: every way leaves the
// file's size as it was, so that only the content tells.
enum class Change { InPlace, RenameOver, Remove, CreateFolderAndFile };

void Apply(Change change, const fs::path& path, const std::string& text)
{
    switch (change) {
    case Change::InPlace:
        qvtest::WriteFile(path, text);  // truncates and writes the same inode
        break;
    case Change::RenameOver:
        qvtest::WriteFile(path.string() + ".new", text);
        fs::rename(path.string() + ".new", path);
        break;
    case Change::Remove:
        fs::remove(path);
        break;
    case Change::CreateFolderAndFile:
        fs::create_directories(path.parent_path());
        qvtest::WriteFile(path, text);
        break;
    }
}

// Makes the next request by construction, copy or assignment.
using Make = std::function<DWORD(CRequest& earlier)>;

TEST(PolicyReload, EveryChangeOfEitherHiveIsSeenByTheNextRequest)
{
    const std::pair<const char*, Make> makes[] = {
        {"constructed", [](CRequest&) { CRequest r; return NonceLengthOf(r); }},
        {"copied", [](CRequest& earlier) { CRequest r(earlier); return NonceLengthOf(r); }},
        {"assigned", [](CRequest& earlier) { CRequest r; r = earlier; return NonceLengthOf(r); }},
    };
    const Change changes[] = {Change::InPlace, Change::RenameOver, Change::Remove, Change::CreateFolderAndFile};
    for (const bool machine : {true, false})
        for (const Change change : changes)
            for (const auto& [how, make] : makes) {
                SCOPED_TRACE(std::string(machine ? "machine" : "user") + " hive, change " +
                             std::to_string(static_cast<int>(change)) + ", " + how);
                qvtest::TempDir dir;
                // A hive in a folder of its own, which the last case creates.
                const fs::path path = dir / "etc" / (machine ? "machine.reg" : "user.reg");
                const fs::path other = dir / "other.reg";
                const char* root = machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
                if (change != Change::CreateFolderAndFile)
                    Apply(Change::CreateFolderAndFile, path, Hive(root, 0x11));
                RegSetHiveFilesForTesting(machine ? path.string() : other.string(),
                                          machine ? other.string() : path.string());
                const DWORD before = change == Change::CreateFolderAndFile ? 8 : 0x11;
                CRequest earlier;
                ASSERT_EQ(NonceLengthOf(earlier), before);
                // Loads without a change take the last values and keep them.
                CRequest again;
                EXPECT_EQ(NonceLengthOf(again), before);
                EXPECT_EQ(ImplOf(again).policy, ImplOf(earlier).policy);

                Apply(change, path, Hive(root, 0x22));
                EXPECT_EQ(make(earlier), change == Change::Remove ? 8u : 0x22u);
                RegSetHiveFilesForTesting("", "");
            }
}

// A hive reached through a symbolic link can change without any event in
// the folder watched; such a hive is looked at on every load.
TEST(PolicyReload, HiveBehindALinkIsLookedAtEveryTime)
{
    qvtest::TempDir dir;
    fs::create_directories(dir / "real");
    qvtest::WriteFile(dir / "real" / "user.reg", Hive("HKEY_CURRENT_USER", 0x11));
    fs::create_symlink(dir / "real" / "user.reg", dir / "user.reg");
    RegSetHiveFilesForTesting((dir / "absent.reg").string(), (dir / "user.reg").string());
    CRequest first;
    EXPECT_EQ(NonceLengthOf(first), 0x11u);
    qvtest::WriteFile(dir / "real" / "user.reg", Hive("HKEY_CURRENT_USER", 0x22));
    CRequest second;
    EXPECT_EQ(NonceLengthOf(second), 0x22u);
    RegSetHiveFilesForTesting("", "");
}

TEST(PolicyReload, LoadsWithLoaderTracingOnWriteTheirLines)
{
    PolicyHives hives;
    hives.SetUser({"\"NonceLength\"=dword:00000010"});
    {
        CRequest warm;  // a load kept for reuse while tracing is off
    }
    TraceCapture trace;
    for (int i = 0; i < 2; ++i) {
        CRequest request;
        EXPECT_EQ(NonceLengthOf(request), 16u);
    }
    CRequest source;
    CRequest copy(source);
    const std::string text = trace.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find("Loading policy \"NonceLength\" succeeded (16)."); at != std::string::npos;
         at = text.find("Loading policy \"NonceLength\" succeeded (16).", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << text;
    EXPECT_TRUE(trace.Has("Velkaro::PKI::CGPLong::Load", "GroupPolicies.cpp", "Loading policy \"NonceLength\" (CU)..."));
}

// The user hive is wherever the environment says at the time of the load:
// the next request after a change of XDG_CONFIG_HOME or HOME reads the hive
// now named, while requests between changes share one load.
TEST(PolicyReload, TheUserHiveTheEnvironmentNamesNowIsTheOneRead)
{
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    const std::optional<std::string> savedConfig =
        oldConfig ? std::optional<std::string>(oldConfig) : std::nullopt;
    const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;

    qvtest::TempDir dir;
    const auto a = dir / "a", b = dir / "b", home = dir / "home";
    for (const auto& [folder, length] : {std::pair{a / "quorvex", 0x11}, {b / "quorvex", 0x22},
                                         {home / ".config" / "quorvex", 0x33}}) {
        fs::create_directories(folder);
        qvtest::WriteFile(folder / "user.reg", Hive("HKEY_CURRENT_USER", static_cast<DWORD>(length)));
    }
    // The machine hive stays moved aside; the user hive is at its normal place.
    RegSetHiveFilesForTesting((dir / "absent-machine.reg").string(), "");

    struct Step {
        const char* what;
        std::optional<std::string> config, home;
        DWORD nonceLength;
    };
    const Step steps[] = {
        {"configuration folder a", a.string(), home.string(), 0x11},
        {"configuration folder b", b.string(), home.string(), 0x22},
        {"relative configuration folder: home", "relative/b", home.string(), 0x33},
        {"no configuration folder: home", std::nullopt, home.string(), 0x33},
        {"relative home: no user hive", std::nullopt, "relative", 8},
        {"no home: no user hive", std::nullopt, std::nullopt, 8},
        {"back to a", a.string(), std::nullopt, 0x11},
    };
    const auto put = [](const char* name, const std::optional<std::string>& value) {
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        put("XDG_CONFIG_HOME", step.config);
        put("HOME", step.home);
        CRequest first;
        EXPECT_EQ(NonceLengthOf(first), step.nonceLength);
        CRequest second;
        EXPECT_EQ(ImplOf(second).policy, ImplOf(first).policy);  // nothing changed in between
    }

    put("XDG_CONFIG_HOME", savedConfig);
    put("HOME", savedHome);
    RegSetHiveFilesForTesting("", "");
}

// Readers on several threads while a writer changes the hive: once the
// writer has said that version n is saved, every request made after that
// sees n or later, never an older one.
TEST(PolicyReload, RequestsAfterASaveOnOtherThreadsSeeIt)
{
    PolicyHives hives;
    hives.SetUser({"\"NonceLength\"=dword:00000001"});
    std::atomic<DWORD> saved{1};
    std::atomic<bool> stop{false};
    std::atomic<int> stale{0};
    std::thread writer([&] {
        const fs::path dir = hives.machinePath().parent_path();
        for (DWORD n = 2; n < 60; ++n) {
            // Renamed over: a reader never meets a half-written file.
            Apply(Change::RenameOver, dir / "user.reg", Hive("HKEY_CURRENT_USER", n));
            saved.store(n);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const DWORD floor = saved.load();
                try {
                    CRequest request;
                    if (NonceLengthOf(request) < floor)
                        stale.fetch_add(1);
                } catch (...) {
                    stale.fetch_add(1);
                }
            }
        });
    writer.join();
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(stale.load(), 0);
}

}  // namespace

// Files beside the hives that are written all the time (a log, a trace file)
// change nothing a policy is made of: many request objects on several
// threads are made at their usual pace while writers append to such files,
// and a change of a hive in the same folder is still seen. Before, every
// request waited on one thread reading the writers' events until there were
// none, which never came.
TEST(PolicyReload, WritersBesideTheHivesHoldNoRequest)
{
    PolicyHives hives;
    hives.SetUser({"\"NonceLength\"=dword:00000010"});
    const fs::path dir = hives.machinePath().parent_path();
    for (int i = 0; i < 8; ++i) {
        CRequest warm;  // the watch is armed after a few loads
        ASSERT_EQ(NonceLengthOf(warm), 16u);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            const std::string path = (dir / ("busy-" + std::to_string(t) + ".log")).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            static constexpr char kLine[] = "a line of a busy log file\n";
            while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
                if (::write(fd, kLine, sizeof kLine - 1) < 0)
                    break;
            ::close(fd);
        });

    constexpr int kThreads = 8, kEach = 2000;
    std::atomic<int> made{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < kEach && std::chrono::steady_clock::now() < deadline; ++i) {
                CRequest request;
                if (NonceLengthOf(request) != 16)
                    wrong.fetch_add(1);
                made.fetch_add(1);
            }
        });
    for (auto& r : readers)
        r.join();
    // While the writers still write: an edit of the hive in place, and one
    // renamed over it, are seen.
    hives.SetUser({"\"NonceLength\"=dword:00000020"});
    DWORD inPlace = 0, renamedOver = 0;
    {
        CRequest request;
        inPlace = NonceLengthOf(request);
    }
    Apply(Change::RenameOver, dir / "user.reg", Hive("HKEY_CURRENT_USER", 0x30));
    {
        CRequest request;
        renamedOver = NonceLengthOf(request);
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(made.load(), kThreads * kEach) << "requests made within 20 s";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(inPlace, 0x20u);
    EXPECT_EQ(renamedOver, 0x30u);
}
