// The watch set the system stores' view asks with one call.
#include "platform/os/path_watch.h"

#include "support/test_support.h"

#include <filesystem>
#include <fstream>

namespace {

using Velkaro::Os::CPathWatch;
using Velkaro::Os::CPathWatchSet;

void ArmUntilArmed(CPathWatch& w, const std::vector<CPathWatch::Target>& targets)
{
    // A watch is made only after a few requests for the same places.
    for (int i = 0; i < 8 && !w.armed(); ++i)
        w.Arm(targets);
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

    a.Arm(ta);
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
