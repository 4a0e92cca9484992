// The single-request list: its first element lives inside the request, the
// rest on the heap. Elements count themselves, so that a lost, doubled or
// never-destroyed element shows; one kind of element refuses to be copied
// on demand, so that a failed growth or copy shows what it leaves behind.
#include "request/InlineVector.h"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Velkaro::PKI::OCSP::Client::CInlineVector;

int g_live = 0;
int g_copiesLeft = -1;  // copies allowed before one throws; -1: no limit

struct Counted {
    std::string text;  // owns heap memory, so that a leak or a double free shows under the sanitizers
    explicit Counted(std::string t = {}) : text(std::move(t)) { ++g_live; }
    Counted(const Counted& other) : text(other.text)
    {
        if (g_copiesLeft == 0)
            throw std::runtime_error("copy refused");
        if (g_copiesLeft > 0)
            --g_copiesLeft;
        ++g_live;
    }
    Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++g_live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --g_live; }
};

// Copyable only: growth must copy, and a refused copy must undo the growth.
struct CopyOnly : Counted {
    using Counted::Counted;
    CopyOnly(const CopyOnly&) = default;
    CopyOnly(CopyOnly&&) = delete;
};

std::string Long(int i) { return "element number " + std::to_string(i) + " with text past the short-string room"; }

template <class V>
std::vector<std::string> Texts(const V& v)
{
    std::vector<std::string> out;
    for (const auto& e : v)
        out.push_back(e.text);
    return out;
}

class InlineVector : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_live = 0;
        g_copiesLeft = -1;
    }
    void TearDown() override { EXPECT_EQ(g_live, 0); }
};

TEST_F(InlineVector, GrowsPastItsRoomAndCopiesEitherWay)
{
    for (const int count : {0, 1, 2, 5}) {
        SCOPED_TRACE(count);
        CInlineVector<Counted, 1> v;
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i) {
            v.emplace_back(Long(i));
            expected.push_back(Long(i));
        }
        EXPECT_EQ(Texts(v), expected);
        EXPECT_EQ(g_live, count);
        const std::span<const Counted> view(v);
        EXPECT_EQ(view.size(), static_cast<std::size_t>(count));

        CInlineVector<Counted, 1> copy(v);
        EXPECT_EQ(Texts(copy), expected);
        // Assigned over a longer list and over a shorter one.
        CInlineVector<Counted, 1> longer, shorter;
        for (int i = 0; i < 3; ++i)
            longer.emplace_back("old");
        longer = v;
        shorter = v;
        EXPECT_EQ(Texts(longer), expected);
        EXPECT_EQ(Texts(shorter), expected);
        const auto& same = shorter;
        shorter = same;
        EXPECT_EQ(Texts(shorter), expected);
        EXPECT_EQ(g_live, 4 * count);

        v.clear();
        EXPECT_TRUE(v.empty());
        v.emplace_back(Long(9));  // reused after clearing, whatever room it had
        EXPECT_EQ(Texts(v), std::vector<std::string>{Long(9)});
    }
}

TEST_F(InlineVector, AppendingOneOfItsOwnElementsSurvivesTheMove)
{
    CInlineVector<Counted, 1> v;
    v.emplace_back(Long(0));
    for (int i = 0; i < 4; ++i)
        v.push_back(v[0]);  // every second append moves the storage
    EXPECT_EQ(Texts(v), std::vector<std::string>(5, Long(0)));
}

TEST_F(InlineVector, ARefusedCopyLeavesTheListAsItWas)
{
    CInlineVector<CopyOnly, 1> v;
    v.emplace_back(Long(0));
    const CopyOnly extra(Long(1));
    // The new element is made, then the old one fails to follow it.
    g_copiesLeft = 1;
    EXPECT_THROW(v.push_back(extra), std::runtime_error);
    g_copiesLeft = -1;
    EXPECT_EQ(Texts(v), std::vector<std::string>{Long(0)});
    EXPECT_EQ(v.capacity(), 1u);
    EXPECT_EQ(g_live, 2);

    // A copy of the list that fails part way gives back what it made.
    v.push_back(extra);
    g_copiesLeft = 1;
    EXPECT_THROW((CInlineVector<CopyOnly, 1>(v)), std::runtime_error);
    g_copiesLeft = -1;
    EXPECT_EQ(g_live, 3);
}

}  // namespace
