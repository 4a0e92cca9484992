// The .reg parser: every value type, the text encodings, and refusals.
#include "platform/registry/hive.h"

#include "support/test_support.h"

#include <string>
#include <vector>

using namespace Velkaro;
using Velkaro::Registry::HiveKind;

namespace {

std::vector<BYTE> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::shared_ptr<const Registry::Hive> Parse(const std::string& text, HiveKind kind = HiveKind::Machine)
{
    return Registry::ParseHive(Bytes(text), kind);
}

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

}  // namespace

TEST(RegParser, SmokeStringAndDword)
{
    auto hive = Parse(kHeader + "[HKEY_LOCAL_MACHINE\\Software\\A]\r\n\"s\"=\"x\"\r\n\"d\"=dword:00000102\r\n");
    ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
    const auto* sw = hive->root.FindSubkey(L"SOFTWARE");
    ASSERT_NE(sw, nullptr);
    const auto* a = sw->FindSubkey(L"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->FindValue(L"S")->data, (std::vector<BYTE>{'x', 0, 0, 0}));
    EXPECT_EQ(a->FindValue(L"d")->data, (std::vector<BYTE>{2, 1, 0, 0}));
}
