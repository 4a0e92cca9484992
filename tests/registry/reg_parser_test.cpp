// The .reg parser: every value type, the text encodings, and refusals.
#include "platform/registry/hive.h"

#include "support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

using namespace Velkaro;
using Velkaro::Registry::HiveKind;

namespace {

using Bytes = std::vector<BYTE>;

// Turns text into a byte buffer and gives it to the parser, as a machine hive unless the caller
// says otherwise. A refused text still yields a hive object, so callers read status and error from
// the result and look at its keys after that.
std::shared_ptr<const Registry::Hive> Parse(const std::string& text, HiveKind kind = HiveKind::Machine)
{
    // The iterator range copies every byte by length, so a NUL inside the text reaches the parser;
    // the "NUL character" refusal below depends on that.
    return Registry::ParseHive(Bytes(text.begin(), text.end()), kind);
}

// UTF-16LE with its byte-order mark, from UTF-8 text.
Bytes Utf16File(const std::wstring& text)
{
    // The mark FF FE is U+FEFF written low byte first.
    Bytes out{0xFF, 0xFE};
    for (wchar_t wc : text) {
        // Appends one 16-bit unit low byte first: 0x0416 becomes 16 04.
        auto unit = [&](unsigned u) {
            out.push_back(static_cast<BYTE>(u & 0xFF));
            out.push_back(static_cast<BYTE>(u >> 8));
        };
        const unsigned c = static_cast<unsigned>(wc);
        // Where wchar_t has 32 bits, a character above U+FFFF must be split into a surrogate pair.
        // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and its lower ten 0xDE00, so
        // the file gets 3D D8 00 DE. Where wchar_t has 16 bits the literal already holds the pair,
        // and each half goes through the other branch.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// Walks down from the root one name at a time and gives null at the first name that is missing.
// The result points into the hive, so the caller must keep the hive alive while using it; an empty
// path gives the root itself.
const Registry::Key* Find(const Registry::Hive& hive, std::initializer_list<const wchar_t*> path)
{
    const Registry::Key* key = &hive.root;
    for (const wchar_t* part : path) {
        key = key->FindSubkey(part);
        if (!key)
            return nullptr;
    }
    return key;
}

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

}  // namespace

// One file with every kind of value line, read back value by value.
TEST(RegParser, EveryValueKind)
{
    // Two layers of escaping meet here: the compiler removes the first, the parser the second. The
    // "Escapes" line reads "C:\\dir\\\"q\"" in the file and must come out as C:\dir\"q". "Long"
    // checks that a trailing backslash joins lines whose continuation is indented by spaces or a
    // tab, and "Spaced" that blanks around the name, the '=' and the string are dropped.
    const std::string text = kHeader +
                             "; a comment line\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP]\r\n"
                             "@=\"default\"\r\n"
                             "\"Plain\"=\"http://ocsp.example/\"\r\n"
                             "\"Escapes\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n"
                             "\"Empty\"=\"\"\r\n"
                             "\"Cyr\"=\"\xD0\x96\xC3\xA9\xF0\x9F\x98\x80\"\r\n"
                             "\"Number\"=dword:0000FFFE\r\n"
                             "\"Short\"=dword:7\r\n"
                             "\"Upper\"=DWORD:ABCDEF01\r\n"
                             "\"Bin\"=hex:00,ff,0A\r\n"
                             "\"NoBytes\"=hex:\r\n"
                             "\"None\"=hex(0):01\r\n"
                             "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                             "\"Big\"=hex(5):00,00,00,01\r\n"
                             "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
                             "\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n"
                             "\"Odd\"=hex(1000ab):7\r\n"
                             "\"Long\"=hex:01,02,\\\r\n"
                             "  03,04,\\\r\n"
                             "\t05\r\n"
                             "  \"Spaced\" = \"v\"   \r\n";
    auto hive = Parse(text);
    // Stops here on a refusal, with the parser's own message, since the lookups that follow need a
    // parsed hive.
    ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
    const auto* key = Find(*hive, {L"Software", L"Policies", L"Velkaro", L"OCSP"});
    ASSERT_NE(key, nullptr);

    // The data is the exact stored bytes, so strings list their UTF-16LE units and the two zero
    // bytes that end them.
    struct Case {
        const wchar_t* name;
        DWORD type;
        Bytes data;
    };
    // The dword forms are numbers and are stored low byte first: ABCDEF01 gives 01 EF CD AB. The
    // hex forms are stored byte for byte as written, so hex(5) keeps 00 00 00 01 without any swap.
    // The number in the brackets becomes the type as it is, even one with no name such as 1000ab,
    // and a single digit is enough for a byte.
    const Case cases[] = {
        {L"", REG_SZ, {'d', 0, 'e', 0, 'f', 0, 'a', 0, 'u', 0, 'l', 0, 't', 0, 0, 0}},
        {L"Empty", REG_SZ, {0, 0}},
        {L"Escapes", REG_SZ, {'C', 0, ':', 0, '\\', 0, 'd', 0, 'i', 0, 'r', 0, '\\', 0, '"', 0, 'q', 0, '"', 0, 0, 0}},
        // U+0416, U+00E9 and U+1F600 (a surrogate pair in UTF-16).
        {L"Cyr", REG_SZ, {0x16, 0x04, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {L"Number", REG_DWORD, {0xFE, 0xFF, 0, 0}},
        {L"Short", REG_DWORD, {7, 0, 0, 0}},
        {L"Upper", REG_DWORD, {0x01, 0xEF, 0xCD, 0xAB}},
        {L"Bin", REG_BINARY, {0x00, 0xFF, 0x0A}},
        {L"NoBytes", REG_BINARY, {}},
        {L"None", REG_NONE, {1}},
        {L"Expand", REG_EXPAND_SZ, {'%', 0, 'A', 0, '%', 0, 0, 0}},
        {L"Big", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
        {L"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {L"Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {L"Odd", 0x1000AB, {7}},
        {L"Long", REG_BINARY, {1, 2, 3, 4, 5}},
        {L"Spaced", REG_SZ, {'v', 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << testing::PrintToString(std::wstring(c.name)));
        const auto* value = key->FindValue(c.name);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
    }
    // Counting the values catches extra ones that the lookups by name would miss, such as the
    // comment line being taken for a value.
    EXPECT_EQ(key->values.size(), std::size(cases) + 1);  // + "Plain"
    EXPECT_EQ(key->values[0].name, L"");                   // file order kept
    EXPECT_EQ(key->values[1].name, L"Plain");
}

// Both sections must land in one key although the root is written once in short form and once in
// lower case. The second section then replaces a value of the first and adds none.
TEST(RegParser, NamesCompareWithoutCaseAndKeepTheirFirstSpelling)
{
    auto hive = Parse(kHeader +
                      "[HKLM\\Software\\Policies]\n\"AllowedOCSPs\"=\"1\"\n\"\xD0\xB6\"=\"cyr\"\n"
                      "[hkey_local_machine\\SOFTWARE\\policies]\n\"allowedocsps\"=\"2\"\n");
    ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
    const auto* key = Find(*hive, {L"software", L"POLICIES"});
    ASSERT_NE(key, nullptr);
    // Had "Software" and "SOFTWARE" been kept apart, there would be two subkeys here.
    EXPECT_EQ(hive->root.subkeys.size(), 1u);
    ASSERT_EQ(key->values.size(), 2u);
    EXPECT_EQ(key->values[0].name, L"AllowedOCSPs");
    EXPECT_EQ(key->FindValue(L"ALLOWEDocsps")->data, (Bytes{'2', 0, 0, 0}));  // the later line wins
    EXPECT_NE(key->FindValue(L"\u0416"), nullptr);                              // Cyrillic folds too
}

// Every letter class that folds is found in either case, and what does not
// fold (a sign between the Latin-1 letters, a final sigma) only as written.
TEST(RegParser, LookupFoldsEachLetterClass)
{
    // "été", "αβ", "ёж", "a÷b", "xς"
    auto hive = Parse(kHeader + "[HKLM\\K]\n"
                                "\"\xC3\xA9t\xC3\xA9\"=dword:1\n\"\xCE\xB1\xCE\xB2\"=dword:2\n"
                                "\"\xD1\x91\xD0\xB6\"=dword:3\n\"a\xC3\xB7" "b\"=dword:4\n\"x\xCF\x82\"=dword:5\n");
    ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
    const auto* key = Find(*hive, {L"k"});
    ASSERT_NE(key, nullptr);
    struct Case {
        const wchar_t* name;
        bool found;
    };
    const Case cases[] = {
        {L"\u00e9t\u00e9", true}, {L"\u00c9T\u00c9", true}, {L"\u00c9t\u00e9", true},
        {L"\u0391\u0392", true},  {L"\u03b1\u0392", true},  {L"\u0401\u0416", true},
        {L"a\u00f7b", true},       {L"A\u00f7B", true},       {L"a\u00d7b", false},
        {L"x\u03c2", true},        {L"X\u03c2", true},        {L"X\u03a3", false},
        {L"\u00e9t", false},       {L"", false},
    };
    // On failure the code of the first character is printed, which can be read whatever the
    // console's encoding; the empty name shows as 0.
    for (const Case& c : cases)
        EXPECT_EQ(key->FindValue(c.name) != nullptr, c.found) << static_cast<unsigned>(c.name[0]);
    // Subkeys are looked up without case too: the file has "K", and U+006B is "k".
    EXPECT_NE(hive->root.FindSubkey(L"\u006b"), nullptr);
}

// Many names in one key, many of one length and first and last letter:
// each is found (in any case) as the value of its own line, absent ones are
// not, and deleted ones are gone.
TEST(RegParser, LookupAmongManyValues)
{
    std::string text = kHeader + "[HKLM\\K]\n";
    for (int i = 0; i < 300; ++i)
    {
        char dword[16];
        // For i = 299 this writes 0000012b, which the check below expects as the bytes 2B 01.
        std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(i));  // dword data is hex
        text += "\"v" + std::to_string(1000 + i) + "x\"=dword:" + dword + "\n";
    }
    // Takes away the entry for i = 7 once the other 299 are in place, so a lookup that breaks
    // after a removal would show on them.
    text += "\"v1007x\"=-\n";
    auto hive = Parse(text);
    ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
    const auto* key = Find(*hive, {L"K"});
    ASSERT_NE(key, nullptr);
    for (int i = 0; i < 300; ++i) {
        const std::wstring name = L"V" + std::to_wstring(1000 + i) + L"X";
        const auto* value = key->FindValue(name);
        if (i == 7) {
            EXPECT_EQ(value, nullptr);
            continue;
        }
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(value->data, (Bytes{static_cast<BYTE>(i & 0xFF), static_cast<BYTE>(i >> 8), 0, 0})) << i;
    }
    // One past the last name, and then a name one digit too short: neither may match a near
    // neighbour.
    EXPECT_EQ(key->FindValue(L"v1300x"), nullptr);
    EXPECT_EQ(key->FindValue(L"v100x"), nullptr);
}

// Names of one shape differ only inside; a table that hashed only their
// ends put them all in one run, making the parse quadratic in the file.
// Counting the slots visited shows it at any size, without timing.
TEST(RegParser, NamesOfOneShapeSpreadOverTheValueTable)
{
    // Large enough that names crowded into one run would push the probe counts far over the bounds
    // below.
    constexpr unsigned kCount = 20000;
    std::string text = kHeader + "[HKLM\\K]\n";
    char line[48];
    for (unsigned i = 0; i < kCount; ++i) {
        std::snprintf(line, sizeof line, "\"a%08ub\"=dword:1\n", i);
        text += line;
    }
    auto hive = Parse(text);
    ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
    const auto* key = Find(*hive, {L"K"});
    ASSERT_NE(key, nullptr);
    std::size_t total = 0, longest = 0;
    wchar_t name[16];
    for (unsigned i = 0; i < kCount; ++i) {
        // The names are asked for in upper case while the file has them in lower case, so the
        // probes are counted for folded lookups. Each has 10 characters and fits the buffer with
        // its terminator.
        std::swprintf(name, 16, L"A%08uB", i);
        ASSERT_NE(key->FindValue(name), nullptr) << i;
        const std::size_t probes = Registry::SlotProbes(*key, name);
        total += probes;
        longest = std::max(longest, probes);
    }
    // A table at most half full averages under two probes per found name.
    EXPECT_LT(total, 3u * kCount);
    // The total alone could hide a few long runs among many short ones, so the worst single name
    // has its own bound.
    EXPECT_LT(longest, 64u);
}

// Deletions take effect in file order, and deleting a key or value that does not exist is no
// error. A name may come back after its deletion, as "drop" does.
TEST(RegParser, DeletionLines)
{
    auto hive = Parse(kHeader +
                      "[HKEY_LOCAL_MACHINE\\A]\n\"keep\"=dword:1\n\"drop\"=dword:2\n\"drop\"=-\n"
                      "[HKEY_LOCAL_MACHINE\\A\\Gone]\n\"x\"=\"y\"\n"
                      "[-HKEY_LOCAL_MACHINE\\A\\Gone]\n"
                      "[-HKEY_LOCAL_MACHINE\\Never\\There]\n"
                      "[HKEY_LOCAL_MACHINE\\A]\n\"late\"=-\n\"drop\"=\"back\"\n");
    ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
    const auto* a = Find(*hive, {L"A"});
    ASSERT_NE(a, nullptr);
    // "Gone" was created with a value in it and then deleted, so the key goes together with its
    // contents.
    EXPECT_EQ(a->subkeys.size(), 0u);
    ASSERT_EQ(a->values.size(), 2u);
    EXPECT_EQ(a->values[0].name, L"keep");
    EXPECT_EQ(a->values[1].name, L"drop");
    // The string type shows that this is the value written last and not the earlier dword.
    EXPECT_EQ(a->values[1].type, REG_SZ);
}

// The same key and value must come out of three files: one with the short header and no mark, one
// in UTF-8 with a mark, and one in UTF-16LE.
TEST(RegParser, HeadersAndEncodings)
{
    // The root named here belongs to the user hive, so each parse passes HiveKind::User; the
    // default kind would refuse the key line.
    const std::string body = "[HKEY_CURRENT_USER\\K]\r\n\"v\"=\"\xC3\xA9\"\r\n";
    const Bytes expected{0xE9, 0, 0, 0};

    auto regedit4 = Parse("REGEDIT4\n\n" + body, HiveKind::User);
    auto bom8 = Parse("\xEF\xBB\xBF" + kHeader + body, HiveKind::User);
    const auto utf16 = Utf16File(L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n"
                                 L"\"v\"=\"\u00e9\"\r\n\"e\"=\"\U0001F600\"\r\n");
    auto bom16 = Registry::ParseHive(utf16, HiveKind::User);
    // The plain pointers are borrowed from the shared pointers above, which outlive the loop.
    for (const auto* hive : {regedit4.get(), bom8.get(), bom16.get()}) {
        ASSERT_EQ(hive->status, ERROR_SUCCESS) << hive->error;
        const auto* key = Find(*hive, {L"k"});
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->FindValue(L"v")->data, expected);
    }
    EXPECT_EQ(Find(*bom16, {L"k"})->FindValue(L"e")->data, (Bytes{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

// Each refusal takes the whole hive down and says where and why.
TEST(RegParser, MalformedFilesAreRefusedWithLineAndReason)
{
    const std::string key = "[HKEY_LOCAL_MACHINE\\K]\n";
    // The text in what is a part of the expected message, not the whole of it.
    struct Case {
        std::string text;
        unsigned line;
        const char* what;
    };
    const Case cases[] = {
        {"", 1, "missing header"},
        {"\n\n", 3, "missing header"},
        {"Windows Registry Editor Version 4.00\n", 1, "missing header"},
        {"[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n", 1, "missing header"},
        {kHeader + "\"v\"=\"x\"\n", 3, "value line before any key"},
        {kHeader + "[HKEY_LOCAL_MACHINE\\K\n", 3, "does not end with ']'"},
        {kHeader + "[HKEY_LOCAL_MACHINE\\\\K]\n", 3, "empty key name"},
        {kHeader + "[HKEY_CURRENT_USER\\K]\n", 3, "is not in the HKEY_LOCAL_MACHINE hive"},
        {kHeader + "[HKEY_CLASSES_ROOT\\K]\n", 3, "is not in the HKEY_LOCAL_MACHINE hive"},
        {kHeader + "[-HKEY_LOCAL_MACHINE]\n", 3, "root of a hive cannot be deleted"},
        {kHeader + "[-HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n", 4, "value line under a key deletion line"},
        {kHeader + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 3, "key name longer than 255"},
        {kHeader + key + "junk\n", 4, "unexpected text \"junk\""},
        {kHeader + key + "\"v\"=\"unterminated\n", 4, "unterminated string"},
        {kHeader + key + "\"v\n", 4, "unterminated value name"},
        {kHeader + key + "\"v\"\"x\"\n", 4, "expected '='"},
        {kHeader + key + "\"v\"=\"a\\nb\"\n", 4, "bad escape \"\\n\""},
        {kHeader + key + "\"v\"=\"x\" trailing\n", 4, "unexpected text \"trailing\" after the string"},
        {kHeader + key + "\"v\"=dword:123456789\n", 4, "longer than 8 hex digits"},
        {kHeader + key + "\"v\"=dword:\n", 4, "without hex digits"},
        {kHeader + key + "\"v\"=dword:12g\n", 4, "unexpected text \"g\""},
        {kHeader + key + "\"v\"=qword:1\n", 4, "unknown value type \"qword:1\""},
        {kHeader + key + "\"v\"=\n", 4, "unknown value type"},
        {kHeader + key + "\"v\"=hex(z):00\n", 4, "bad value type \"(z)\""},
        {kHeader + key + "\"v\"=hex(2:00\n", 4, "without ')'"},
        {kHeader + key + "\"v\"=hex(123456789):00\n", 4, "bad value type"},
        {kHeader + key + "\"v\"=hex 00\n", 4, "expected ':'"},
        {kHeader + key + "\"v\"=hex:0g\n", 4, "bad hex byte \"g\""},
        {kHeader + key + "\"v\"=hex:001\n", 4, "bad hex byte \"001\""},
        {kHeader + key + "\"v\"=hex:00 01\n", 4, "missing ','"},
        {kHeader + key + "\"v\"=hex:00,,01\n", 4, "empty hex byte"},
        {kHeader + key + "\"v\"=hex:,01\n", 4, "empty hex byte"},
        {kHeader + key + "\"v\"=hex:00,01,\n", 4, "ends with ','"},
        {kHeader + key + "\"v\"=hex:00,\\\n  01,xx\n", 5, "bad hex byte \"xx\""},
        {kHeader + key + "\"v\"=hex:00,\\\n", 4, "file ends inside a continued value"},
        {kHeader + key + "\"v\"=hex:00,\\", 4, "file ends inside a continued value"},
        {kHeader + key + "\"v\"=hex:00,\\\n\n\"w\"=dword:1\n", 4, "empty line inside a continued value"},
        {kHeader + key + "\"v\"=\"\xC3\"\n", 4, "invalid UTF-8"},
        {kHeader + key + "\"v\"=\"\xC0\xAF\"\n", 4, "invalid UTF-8"},
        {kHeader + key + "\"v\"=\"\xED\xA0\x80\"\n", 4, "invalid UTF-8"},
        {kHeader + key + "\"v\"=\"\xE2\x82", 4, "ends inside a character"},
        {kHeader + key + std::string("\"v\"=\"a\0b\"\n", 10), 4, "NUL character"},
        {"\xFE\xFF", 1, "big-endian"},
    };
    for (const auto& c : cases) {
        // Cut to 200 characters so that the row with the 256-letter key name does not flood the
        // output.
        SCOPED_TRACE(c.text.size() < 200 ? c.text : c.text.substr(0, 200));
        auto hive = Parse(c.text);
        EXPECT_EQ(hive->status, ERROR_REGISTRY_CORRUPT);
        // A refused file still counts as present, but none of its keys remain, not even those read
        // before the fault.
        EXPECT_TRUE(hive->present);
        EXPECT_NE(hive->error.find("line " + std::to_string(c.line) + ": "), std::string::npos) << hive->error;
        EXPECT_NE(hive->error.find(c.what), std::string::npos) << hive->error;
        EXPECT_TRUE(hive->root.subkeys.empty());
    }
}

// Both faults lie below the level of characters, so they are built from raw bytes added to a
// well-formed file.
TEST(RegParser, EncodingFaultsInUtf16Files)
{
    Bytes odd = Utf16File(L"Windows Registry Editor Version 5.00\r\n");
    // One byte more makes the length odd, leaving half a unit at the end.
    odd.push_back('x');
    Bytes lone = Utf16File(L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"");
    // The bytes are 0xD800 and then 0x0022, low byte first. A high surrogate must be followed by a
    // low one (0xDC00 to 0xDFFF), and a quote is not.
    lone.insert(lone.end(), {0x00, 0xD8, '"', 0});  // a high surrogate followed by '"'
    for (const auto& [bytes, what] : {std::pair{odd, "ends inside a character"}, {lone, "unpaired UTF-16 surrogate"}}) {
        auto hive = Registry::ParseHive(bytes, HiveKind::Machine);
        EXPECT_EQ(hive->status, ERROR_REGISTRY_CORRUPT);
        EXPECT_NE(hive->error.find(what), std::string::npos) << hive->error;
    }
    auto hive = Registry::ParseHive(lone, HiveKind::Machine);
    EXPECT_NE(hive->error.find("line 4:"), std::string::npos) << hive->error;
}

// Strings and binary data are tried at their limit and just over it. The limits on name length,
// file size and key depth are tried only from above.
TEST(RegParser, SizeBounds)
{
    // The string limit counts stored bytes: two for each character and two for the terminator. If
    // the limit were 20 bytes, 9 characters would fit.
    const std::string key = kHeader + "[HKEY_LOCAL_MACHINE\\K]\n";
    // Largest string and binary data still accepted; one byte more is refused.
    const std::size_t maxChars = kRegMaxValueBytes / 2 - 1;
    std::string hexOk = "\"b\"=hex:00";
    // Starts at 1 because the first byte is already in the text, so the data has exactly
    // kRegMaxValueBytes bytes.
    for (std::size_t i = 1; i < kRegMaxValueBytes; ++i)
        hexOk += ",00";
    EXPECT_EQ(Parse(key + "\"s\"=\"" + std::string(maxChars, 'a') + "\"\n")->status, ERROR_SUCCESS);
    EXPECT_EQ(Parse(key + hexOk + "\n")->status, ERROR_SUCCESS);

    auto longString = Parse(key + "\"s\"=\"" + std::string(maxChars + 1, 'a') + "\"\n");
    EXPECT_EQ(longString->status, ERROR_REGISTRY_CORRUPT);
    EXPECT_NE(longString->error.find("string too long"), std::string::npos) << longString->error;
    auto longHex = Parse(key + hexOk + ",00\n");
    EXPECT_EQ(longHex->status, ERROR_REGISTRY_CORRUPT);
    EXPECT_NE(longHex->error.find("value data larger than"), std::string::npos) << longHex->error;
    auto longName = Parse(key + "\"" + std::string(kRegMaxValueNameChars + 1, 'n') + "\"=dword:1\n");
    EXPECT_NE(longName->error.find("value name too long"), std::string::npos) << longName->error;

    // The filler continues a comment line, so nothing but the size of the file can be the reason
    // for the refusal.
    std::string huge = key + "; ";
    huge.resize(kRegMaxHiveFileBytes + 1, 'x');
    auto tooBig = Parse(huge);
    EXPECT_EQ(tooBig->status, ERROR_REGISTRY_CORRUPT);
    EXPECT_NE(tooBig->error.find("file larger than"), std::string::npos) << tooBig->error;

    std::string deep = kHeader + "[HKEY_LOCAL_MACHINE";
    // The "<=" makes one level more than kRegMaxKeyDepth below the root, the smallest depth that
    // must be refused.
    for (DWORD i = 0; i <= kRegMaxKeyDepth; ++i)
        deep += "\\k";
    auto tooDeep = Parse(deep + "]\n");
    EXPECT_NE(tooDeep->error.find("nested deeper"), std::string::npos) << tooDeep->error;
}
