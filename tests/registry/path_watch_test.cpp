// The watch on a few places (the hives, the system stores' folders) and the
// set the system stores' view asks with one call.
#include "platform/os/path_watch.h"

#include "support/test_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using Velkaro::Os::CPathWatch;
using Velkaro::Os::CPathWatchSet;

void ArmUntilArmed(CPathWatch& w, const std::vector<CPathWatch::Target>& targets)
{
    // A watch is made only after a few requests for the same places.
    for (int i = 0; i < 8 && !w.armed(); ++i)
        w.Arm(targets, 0);
}

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A process that has lived only a moment makes no inotify instance however
// often it looks (closing one, at exit too, waits for the kernel); one that
// goes on looking gets it.
TEST(PathWatch, IsArmedOnlyOnceTheProcessHasLookedForAWhile)
{
    qvtest::TempDir dir;
    const std::vector<CPathWatch::Target> targets{{(dir / "hive.reg").string(), false}};
    CPathWatch w;
    for (int i = 0; i < 50; ++i)
        w.Arm(targets, 300);
    EXPECT_FALSE(w.armed());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    w.Arm(targets, 300);
    if (!w.armed())
        GTEST_SKIP() << "inotify does not watch the temporary folder's file system";
}

// A file is watched for what changes it, whichever way an editor saves it,
// and its folder only for its own name: other files of the folder, written
// all the time, leave the watch quiet.
TEST(PathWatch, AFileIsSeenChangedButNotItsNeighbours)
{
    enum Expect { kQuiet, kLookAgain, kArmAnew };
    const std::pair<const char*, std::function<void(const fs::path& dir)>> cases[] = {
        {"a neighbour appended to", [](const fs::path& d) { std::ofstream(d / "log", std::ios::app) << "line\n"; }},
        {"written in place", [](const fs::path& d) { Write(d / "hive.reg", "bbbb"); }},
        {"attributes", [](const fs::path& d) { fs::permissions(d / "hive.reg", fs::perms::owner_read); }},
        {"renamed over", [](const fs::path& d) { Write(d / "new", "bbbb"); fs::rename(d / "new", d / "hive.reg"); }},
        {"removed", [](const fs::path& d) { fs::remove(d / "hive.reg"); }},
        {"renamed away", [](const fs::path& d) { fs::rename(d / "hive.reg", d / "old"); }},
        {"its folder removed", [](const fs::path& d) { fs::remove_all(d); }},
    };
    const Expect expected[] = {kQuiet, kLookAgain, kLookAgain, kArmAnew, kArmAnew, kArmAnew, kArmAnew};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        qvtest::TempDir top;
        const fs::path dir = top / "etc";
        fs::create_directory(dir);
        Write(dir / "hive.reg", "aaaa");
        Write(dir / "log", "");
        const std::vector<CPathWatch::Target> targets{{(dir / "hive.reg").string(), false}};
        CPathWatch w;
        ArmUntilArmed(w, targets);
        if (!w.armed())
            GTEST_SKIP() << "inotify does not watch the temporary folder's file system";
        ASSERT_TRUE(w.Quiet());
        cases[i].second(dir);
        EXPECT_EQ(w.Quiet(), expected[i] == kQuiet);
        if (expected[i] != kQuiet) {
            EXPECT_EQ(w.Drain(), expected[i] == kLookAgain);
        }
    }
}

// A file that is not there yet is watched through the nearest folder that
// is, for the name on the way only.
TEST(PathWatch, AMissingFileIsSeenAppearing)
{
    qvtest::TempDir top;
    const std::vector<CPathWatch::Target> targets{{(top / "etc" / "quorvex" / "hive.reg").string(), false}};
    CPathWatch w;
    ArmUntilArmed(w, targets);
    if (!w.armed())
        GTEST_SKIP() << "inotify does not watch the temporary folder's file system";
    fs::create_directory(top / "other");
    Write(top / "log", "");
    EXPECT_TRUE(w.Drain());  // other names: nothing to arm anew
    EXPECT_TRUE(w.Quiet());
    fs::create_directories(top / "etc" / "quorvex");
    EXPECT_FALSE(w.Quiet());
    EXPECT_FALSE(w.Drain());
    w.Arm(targets, 0);
    ASSERT_TRUE(w.armed());
    Write(top / "etc" / "quorvex" / "hive.reg", "aaaa");
    EXPECT_FALSE(w.Quiet());
    EXPECT_FALSE(w.Drain());
    w.Arm(targets, 0);
    EXPECT_TRUE(w.Quiet());  // armed anew in place: what the old watches queued is gone
    Write(top / "etc" / "quorvex" / "hive.reg", "bbbb");
    EXPECT_FALSE(w.Quiet());
    EXPECT_TRUE(w.Drain());
}

// Events that keep coming cannot hold the caller: one Drain() takes a few
// reads of them and leaves the rest queued (the watch stays unquiet), so
// that taking them all is spread over the calls that follow.
TEST(PathWatch, ADrainTakesAFewReadsAtMost)
{
    qvtest::TempDir dir;
    const std::vector<CPathWatch::Target> targets{{dir.path().string(), true}};
    CPathWatch w;
    ArmUntilArmed(w, targets);
    if (!w.armed())
        GTEST_SKIP() << "inotify does not watch the temporary folder's file system";
    // Some 2,000 events of distinct names (the kernel folds only equal
    // neighbours), well over the few reads a Drain() takes.
    for (int i = 0; i < 1000; ++i)
        Write(dir / ("entry-" + std::to_string(i)), "x");
    EXPECT_TRUE(w.Drain());
    EXPECT_FALSE(w.Quiet());
    int drains = 1;
    while (!w.Quiet() && drains < 1000) {
        EXPECT_TRUE(w.Drain());
        ++drains;
    }
    EXPECT_TRUE(w.Quiet());
    EXPECT_GT(drains, 2);
}

// Quiet while nothing happened; after a change in either folder not quiet,
// the members telling which; not quiet either once a member was armed anew
// (its new instance is not in the set) until the set holds it again.
TEST(PathWatchSet, OneCallTellsWhetherAnyMemberSawAChange)
{
    qvtest::TempDir dir;
    std::filesystem::create_directory(dir / "a");
    std::filesystem::create_directory(dir / "b");
    const std::vector<CPathWatch::Target> ta{{(dir / "a").string(), true}}, tb{{(dir / "b").string(), true}};
    CPathWatch a, b;
    ArmUntilArmed(a, ta);
    ArmUntilArmed(b, tb);
    if (!a.armed() || !b.armed())
        GTEST_SKIP() << "inotify does not watch the temporary folder's file system";

    CPathWatchSet set;
    EXPECT_FALSE(set.Quiet());  // holds nothing yet
    set.Hold({&a, &b});
    EXPECT_TRUE(set.Quiet());

    std::ofstream(dir / "b" / "new") << "x";
    EXPECT_FALSE(set.Quiet());
    EXPECT_TRUE(a.Quiet());
    EXPECT_FALSE(b.Quiet());
    EXPECT_TRUE(b.Drain());
    EXPECT_TRUE(set.Quiet());

    a.Arm(ta, 0);
    EXPECT_TRUE(a.armed());
    EXPECT_FALSE(set.Quiet());
    set.Hold({&a, &b});
    EXPECT_TRUE(set.Quiet());
    std::filesystem::remove(dir / "b" / "new");
    std::ofstream(dir / "a" / "new") << "x";
    EXPECT_FALSE(set.Quiet());
    EXPECT_FALSE(a.Quiet());
}

}  // namespace
