// The four value kinds and the value walker, over hives stated as .reg text.
#include "policy/GroupPolicies.h"

#include "policy_hives.h"

#include <optional>
#include <string>

using namespace Velkaro;
using namespace Velkaro::PKI;
using policytest::MachineHive;
using policytest::MachineList;
using policytest::PolicyKeys;
using policytest::UserHive;
using policytest::UserList;

namespace {

// Checks how a string, a number, a flag and a list are each read from a machine key and a user
// key, and how the value walker reports the contents of a key. Most tests run a table: each row
// becomes a pair of hives, one value is loaded, and its content, source and error code are
// compared. Targets are often filled beforehand with something no hive holds, so an untouched
// value can be told from a loaded one. The walker is tested through a subclass that records its
// callbacks and can end the walk at the start or after a given number of values.
constexpr HRESULT kInvalidData = MakeHResult(0x8007000D);
// ERROR_MORE_DATA: a number's data is longer than four bytes. The constant above,
// ERROR_INVALID_DATA, stands for a wrong type or malformed data.
constexpr HRESULT kMoreData = MakeHResult(0x800700EA);

using Text = std::optional<std::string>;

}  // namespace

namespace {

// `count` bytes 0x41 in .reg hex notation ("41,41,...").
std::string HexBytes(std::size_t count)
{
    std::string out;
    // The comma goes before each byte but the first, so a count of 3 gives 41,41,41 and a count of
    // 0 gives nothing.
    for (std::size_t i = 0; i < count; ++i)
        out += i == 0 ? "41" : ",41";
    return out;
}

// The parameter Text hides the alias of the same name inside this template; here it is any string
// class with +=.
template <class Text>
Text Repeat(const Text& piece, std::size_t count)
{
    Text out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}
// Takes string literals. From a literal the template would deduce an array type, which no function
// can return, so that overload drops out and this one wraps the piece first.
std::string Repeat(const char* piece, std::size_t count) { return Repeat(std::string(piece), count); }
std::wstring Repeat(const wchar_t* piece, std::size_t count) { return Repeat(std::wstring(piece), count); }

}  // namespace

// Covers which hive is used, which registry types and lengths count as a string, and what a failed
// load leaves behind.
TEST(CGPString, SourcesTypesAndLengths)
{
    struct Case {
        const char* what;
        // nullopt means there is no key at all, while a hive with an empty body is a key without
        // the value. Both let the search go on to the next source.
        Text machine, user;
        HRESULT hr;
        // Failing rows expect the preset text and the Default source: an error must leave the
        // object untouched.
        std::wstring value;
        GPSource source;
    };
    // Data must be whole two-byte units with a 0 among them: 61,00,00 has an odd length, and
    // 61,00,62,00 is "ab" without an end, so both fail. Data of no bytes at all is still accepted
    // as an empty string. The user row spelled "v" shows that value names match regardless of
    // case. The 600 bytes of 41 form 300 units without a 0, and 601 bytes an odd length, which
    // repeats both failures for long data.
    const Case cases[] = {
        {"machine only", MachineHive("\"V\"=\"m\"\r\n"), UserHive(""), S_OK, L"m", GPSource::Machine},
        {"user only", MachineHive(""), UserHive("\"V\"=\"u\"\r\n"), S_OK, L"u", GPSource::User},
        {"no machine key", std::nullopt, UserHive("\"v\"=\"u\"\r\n"), S_OK, L"u", GPSource::User},
        // The user's value is of a type that would fail: it is never read.
        {"machine wins", MachineHive("\"V\"=\"m\"\r\n"), UserHive("\"V\"=dword:1\r\n"), S_OK, L"m", GPSource::Machine},
        {"neither: default kept", MachineHive(""), UserHive(""), S_OK, L"preset", GPSource::Default},
        {"no keys at all", std::nullopt, std::nullopt, S_OK, L"preset", GPSource::Default},
        {"expand string kept unexpanded", MachineHive("\"V\"=hex(2):25,00,48,00,25,00,00,00\r\n"), std::nullopt, S_OK,
         L"%H%", GPSource::Machine},
        {"empty string", MachineHive("\"V\"=\"\"\r\n"), UserHive("\"V\"=\"u\"\r\n"), S_OK, L"", GPSource::Machine},
        {"empty data", MachineHive("\"V\"=hex(1):\r\n"), std::nullopt, S_OK, L"", GPSource::Machine},
        {"text ends at the first 0", MachineHive("\"V\"=hex(1):61,00,00,00,62,00,00,00\r\n"), std::nullopt, S_OK, L"a",
         GPSource::Machine},
        {"non-BMP text", MachineHive("\"V\"=\"\xF0\x9F\x98\x80\"\r\n"), std::nullopt, S_OK, L"\U0001F600",
         GPSource::Machine},
        {"dword", MachineHive("\"V\"=dword:1\r\n"), std::nullopt, kInvalidData, L"preset", GPSource::Default},
        {"multi string", MachineHive("\"V\"=hex(7):61,00,00,00,00,00\r\n"), std::nullopt, kInvalidData, L"preset",
         GPSource::Default},
        {"odd length", MachineHive("\"V\"=hex(1):61,00,00\r\n"), std::nullopt, kInvalidData, L"preset",
         GPSource::Default},
        {"not terminated", MachineHive("\"V\"=hex(1):61,00,62,00\r\n"), std::nullopt, kInvalidData, L"preset",
         GPSource::Default},
        // A bad machine value is an error, not a reason to take the user's.
        {"bad machine value, good user value", MachineHive("\"V\"=dword:1\r\n"), UserHive("\"V\"=\"u\"\r\n"),
         kInvalidData, L"preset", GPSource::Default},
        {"bad user value", MachineHive(""), UserHive("\"V\"=hex:00,00\r\n"), kInvalidData, L"preset",
         GPSource::Default},
        // Around the size most values are read with in one query: 255 and
        // 256 characters with their terminator, and well beyond.
        {"255 characters", MachineHive("\"V\"=\"" + std::string(255, 'x') + "\"\r\n"), std::nullopt, S_OK,
         std::wstring(255, L'x'), GPSource::Machine},
        {"256 characters", MachineHive("\"V\"=\"" + std::string(256, 'y') + "\"\r\n"), std::nullopt, S_OK,
         std::wstring(256, L'y'), GPSource::Machine},
        {"3000 characters", MachineHive("\"V\"=\"" + std::string(3000, 'z') + "\"\r\n"), std::nullopt, S_OK,
         std::wstring(3000, L'z'), GPSource::Machine},
        {"long binary", MachineHive("\"V\"=hex:" + HexBytes(600) + "\r\n"), std::nullopt, kInvalidData, L"preset",
         GPSource::Default},
        {"long, odd length", MachineHive("\"V\"=hex(1):" + HexBytes(601) + "\r\n"), std::nullopt, kInvalidData,
         L"preset", GPSource::Default},
        {"long, not terminated", MachineHive("\"V\"=hex(1):" + HexBytes(600) + "\r\n"), std::nullopt, kInvalidData,
         L"preset", GPSource::Default},
        {"long, non-BMP text", MachineHive("\"V\"=\"" + Repeat("\xF0\x9F\x98\x80", 200) + "\"\r\n"), std::nullopt,
         S_OK, Repeat(L"\U0001F600", 200), GPSource::Machine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyKeys keys(c.machine, c.user);
        CGPString s;
        // No hive contains this text, so finding it afterwards proves that Load wrote nothing.
        s.value = L"preset";
        EXPECT_HRESULT(c.hr, s.Load(keys.machinePtr(), keys.userPtr(), L"V"));
        EXPECT_EQ(s.value, c.value);
        EXPECT_EQ(s.source, c.source);
    }
}

// Runs each pair of hives through both the number and the flag, which must agree on source and
// error code.
TEST(CGPLongAndCGPBool, SourcesTypesAndLengths)
{
    struct Case {
        const char* what;
        // Plain strings, not optionals: both keys exist in every case, and an empty body means the
        // value is absent.
        std::string machineBody, userBody;
        HRESULT hr;
        DWORD number;
        bool flag;
        GPSource source;
    };
    // Length is judged before type. The string "1" takes four bytes with its terminator, fits a
    // number and fails on its type with kInvalidData, while "12345" takes twelve and gives
    // kMoreData, as the eight-byte qword does. A machine value of 0 is a real value and hides the
    // user's 1.
    const Case cases[] = {
        {"machine", "\"V\"=dword:00000010\r\n", "\"V\"=dword:2\r\n", S_OK, 16, true, GPSource::Machine},
        {"machine 0 beats user 1", "\"V\"=dword:0\r\n", "\"V\"=dword:1\r\n", S_OK, 0, false, GPSource::Machine},
        {"2 is true", "\"V\"=dword:2\r\n", "", S_OK, 2, true, GPSource::Machine},
        {"largest", "\"V\"=dword:ffffffff\r\n", "", S_OK, 0xFFFFFFFF, true, GPSource::Machine},
        {"user", "", "\"V\"=dword:5\r\n", S_OK, 5, true, GPSource::User},
        {"machine wins, user never read", "\"V\"=dword:3\r\n", "\"V\"=\"text\"\r\n", S_OK, 3, true, GPSource::Machine},
        {"default", "", "", S_OK, 77, true, GPSource::Default},
        {"four-byte binary", "\"V\"=hex:01,00,00,00\r\n", "", kInvalidData, 77, true, GPSource::Default},
        {"eight-byte qword", "\"V\"=hex(b):01,00,00,00,00,00,00,00\r\n", "", kMoreData, 77, true, GPSource::Default},
        {"string", "\"V\"=\"1\"\r\n", "", kInvalidData, 77, true, GPSource::Default},
        {"long string", "\"V\"=\"12345\"\r\n", "", kMoreData, 77, true, GPSource::Default},
        {"big-endian dword", "\"V\"=hex(5):00,00,00,01\r\n", "", kInvalidData, 77, true, GPSource::Default},
        // Two bytes would leave the rest of the number undefined.
        {"short dword", "\"V\"=hex(4):01,00\r\n", "", kInvalidData, 77, true, GPSource::Default},
        {"bad user value", "", "\"V\"=hex:01,00,00,00\r\n", kInvalidData, 77, true, GPSource::Default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyKeys keys(MachineHive(c.machineBody), UserHive(c.userBody));
        CGPLong n;
        // Differs from the default 77, so the "default" case shows that Load writes the default
        // and does not just leave the field alone.
        n.value = 1;
        EXPECT_HRESULT(c.hr, n.Load(keys.machinePtr(), keys.userPtr(), L"V", 77));
        // After an error the table's number, flag and source are not checked; only the code
        // counts.
        if (c.hr == S_OK) {
            EXPECT_EQ(n.value, c.number);
            EXPECT_EQ(n.source, c.source);
        }
        CGPBool b;
        EXPECT_HRESULT(c.hr, b.Load(keys.machinePtr(), keys.userPtr(), L"V", true));
        if (c.hr == S_OK) {
            EXPECT_EQ(b.value, c.flag);
            EXPECT_EQ(b.source, c.source);
        }
    }
    // The default of a flag is used only when no hive has the value.
    PolicyKeys none(std::nullopt, std::nullopt);
    // The same object is loaded twice, so the second default has to replace the first.
    CGPBool b;
    b.Load(none.machinePtr(), none.userPtr(), L"V", false);
    EXPECT_FALSE(b.value);
    b.Load(none.machinePtr(), none.userPtr(), L"V", true);
    EXPECT_TRUE(b.value);
}

// A list takes its flag and its entries from the same hive. The machine's flag, if readable,
// settles the matter even when it is 0; otherwise the user's flag decides.
TEST(CGPStrings, InForceRulesAndEntries)
{
    const std::string entries = "\"1\"=\"http://a/\"\r\n\"2\"=\"http://b/\"\r\n";
    struct Case {
        const char* what;
        std::string machine, user;
        bool setted;
        std::vector<std::u16string> strings;
        GPSource source;
    };
    // A flag of the wrong type or length counts as absent here, where a number would fail to load.
    // Entries are treated leniently too: 7a,00 has no terminator and still gives "z", and
    // 79,00,00,00,78,00,00,00 ends at its first 0 and gives "y". In that same case the multi
    // string, expand string and dword are skipped, the two "same" entries merge, and the empty
    // string and the key's default value count.
    const Case cases[] = {
        {"machine list", "\"LSetted\"=dword:1\r\n" + MachineList("L", entries), "", true, {u"http://a/", u"http://b/"},
         GPSource::Machine},
        {"machine flag 0 beats user flag 1", "\"LSetted\"=dword:0\r\n" + MachineList("L", entries),
         "\"LSetted\"=dword:1\r\n" + UserList("L", entries), false, {}, GPSource::Machine},
        {"machine flag 1 takes only the machine's entries", "\"LSetted\"=dword:1\r\n" + MachineList("L", "\"x\"=\"m\"\r\n"),
         "\"LSetted\"=dword:1\r\n" + UserList("L", entries), true, {u"m"}, GPSource::Machine},
        {"no machine flag: the user's", MachineList("L", "\"x\"=\"m\"\r\n"), "\"LSetted\"=dword:2\r\n" + UserList("L", entries),
         true, {u"http://a/", u"http://b/"}, GPSource::User},
        {"in force, no subkey: empty", "\"LSetted\"=dword:1\r\n", "", true, {}, GPSource::Machine},
        {"entries without a flag are not in force", MachineList("L", entries), UserList("L", entries), false, {},
         GPSource::Default},
        {"unreadable machine flag: the user's decides", "\"LSetted\"=\"1\"\r\n",
         "\"LSetted\"=dword:1\r\n" + UserList("L", entries), true, {u"http://a/", u"http://b/"}, GPSource::User},
        {"short user flag is no flag", "", "\"LSetted\"=hex(4):01\r\n" + UserList("L", entries), false, {},
         GPSource::Default},
        {"only plain strings count, each text once",
         "\"LSetted\"=dword:1\r\n" +
             MachineList("L", "\"a\"=\"same\"\r\n\"b\"=\"same\"\r\n\"c\"=hex(7):61,00,00,00,00,00\r\n"
                              "\"d\"=hex(2):61,00,00,00\r\n\"e\"=dword:1\r\n\"f\"=\"\"\r\n"
                              "\"g\"=hex(1):7a,00\r\n\"h\"=hex(1):79,00,00,00,78,00,00,00\r\n@=\"Dflt\"\r\n"),
         "", true, {u"", u"Dflt", u"same", u"y", u"z"}, GPSource::Machine},
        {"case and slashes kept", "\"LSetted\"=dword:1\r\n" + MachineList("L", "\"1\"=\"HTTP://A/\"\r\n\"2\"=\"http://a\"\r\n"),
         "", true, {u"HTTP://A/", u"http://a"}, GPSource::Machine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyKeys keys(MachineHive(c.machine), UserHive(c.user));
        CGPStrings list;
        // No expected list contains this entry, so Load must clear the set first, even when no
        // list is in force.
        list.strings.insert(u"left over");
        list.Load(keys.machinePtr(), keys.userPtr(), L"L", L"LSetted", false);
        EXPECT_EQ(list.setted, c.setted);
        EXPECT_EQ(std::vector<std::u16string>(list.strings.begin(), list.strings.end()), c.strings);
        EXPECT_EQ(list.source, c.source);
    }
}

TEST(CGPStrings, NormalisingRemovesBlanksAndUpperCases)
{
    // The first two entries both become AB12CDEF and merge, so three lines leave two entries. The
    // tab in the third is kept.
    PolicyKeys keys(MachineHive("\"TSetted\"=dword:1\r\n" +
                                MachineList("T", "\"1\"=\"ab 12 cd ef\"\r\n\"2\"=\" AB12CDEF \"\r\n\"3\"=\"a\tb\"\r\n")),
                    std::nullopt);
    CGPStrings list;
    list.Load(keys.machinePtr(), keys.userPtr(), L"T", L"TSetted", true);
    EXPECT_TRUE(list.setted);
    EXPECT_EQ(std::vector<std::u16string>(list.strings.begin(), list.strings.end()),
              (std::vector<std::u16string>{u"A\tB", u"AB12CDEF"}));  // only U+0020 is a blank
    // Contains compares the text as given. A caller looking into a normalised list has to remove
    // blanks and upper-case its own text first.
    EXPECT_TRUE(list.Contains(std::wstring_view(L"AB12CDEF")));
    EXPECT_FALSE(list.Contains(std::wstring_view(L"ab12cdef")));
}

// Unlike Load, this call neither clears the set nor looks at a flag: the hive has no LSetted
// value, and "x" is still added beside "kept".
TEST(CGPStrings, LoadGPStringsAddsAndAbsentSubkeyAddsNothing)
{
    PolicyKeys keys(MachineHive(MachineList("L", "\"1\"=\"x\"\r\n")), std::nullopt);
    CGPStrings list;
    list.strings.insert(u"kept");
    list.LoadGPStrings(keys.machinePtr(), L"L", false);
    list.LoadGPStrings(keys.machinePtr(), L"Missing", false);
    EXPECT_EQ(std::vector<std::u16string>(list.strings.begin(), list.strings.end()),
              (std::vector<std::u16string>{u"kept", u"x"}));
}

namespace {

// Records the walk; stops where told.
class Recorder : public ATL2::CRegistryValuesEnum {
public:
    bool beginAnswer = true;
    // The largest DWORD, so by default the walk is never cut short.
    DWORD stopAfter = ~0u;
    // The initial value tells an OnBegin that was never called from one that reported 0 values.
    DWORD begun = ~0u;
    bool ended = false;
    std::vector<std::pair<std::wstring, std::vector<BYTE>>> seen;

protected:
    // Answering false refuses the walk: neither OnValue nor OnEnd may follow.
    bool OnBegin(DWORD count) override
    {
        begun = count;
        return beginAnswer;
    }
    bool OnValue(DWORD index, const wchar_t* name, DWORD nameLength, DWORD, const BYTE* data, DWORD length) override
    {
        // Indexes must run from 0 without gaps. These are EXPECTs because an ASSERT returns
        // without a value and would not compile in a function that returns bool.
        EXPECT_EQ(index, seen.size());
        // The length leaves out the terminator, but the terminator must still be there.
        EXPECT_EQ(name[nameLength], L'\0');
        seen.emplace_back(std::wstring(name, nameLength), std::vector<BYTE>(data, data + length));
        // The value is recorded before the answer is given, so stopAfter 1 keeps one value and
        // then stops.
        return seen.size() < stopAfter;
    }
    void OnEnd() override { ended = true; }
};

}  // namespace

TEST(CRegistryValuesEnum, WalksEveryValueWithBuffersOfTheReportedSizes)
{
    // Names and data beyond the stack buffers come through whole.
    const std::string longName(1500, 'n');
    // One byte 00 followed by 4999 bytes ab makes 5000. The last byte, checked below, would be
    // missing if the data were cut short.
    std::string longData = "hex:00";
    for (int i = 1; i < 5000; ++i)
        longData += ",ab";
    PolicyKeys keys(MachineHive("\"a\"=\"x\"\r\n\"" + longName + "\"=" + longData + "\r\n\"c\"=dword:1\r\n"),
                    std::nullopt);
    Recorder all;
    all.Enumerate(keys.machine());
    EXPECT_EQ(all.begun, 3u);
    // An ASSERT, since the checks after it index into the records.
    ASSERT_EQ(all.seen.size(), 3u);
    EXPECT_EQ(all.seen[1].first, std::wstring(longName.begin(), longName.end()));
    EXPECT_EQ(all.seen[1].second.size(), 5000u);
    EXPECT_EQ(all.seen[1].second.back(), 0xAB);
    // A dword is stored with its low byte first.
    EXPECT_EQ(all.seen[2].second, (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_TRUE(all.ended);

    Recorder stopped;
    stopped.stopAfter = 1;
    stopped.Enumerate(keys.machine());
    EXPECT_EQ(stopped.seen.size(), 1u);
    // Stopping early still calls OnEnd, in contrast to the refused walk below.
    EXPECT_TRUE(stopped.ended);

    Recorder refused;
    refused.beginAnswer = false;
    refused.Enumerate(keys.machine());
    EXPECT_TRUE(refused.seen.empty());
    EXPECT_FALSE(refused.ended);

    Recorder nothing;
    EXPECT_HRESULT(MakeHResult(0x80070006), nothing.Enumerate(nullptr));  // ERROR_INVALID_HANDLE
}

