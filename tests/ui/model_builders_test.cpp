// The row tree, the row builders and the display forms.
#include "model_support.h"

#include <quorvex/msg/ocsp_ext.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qvtest::ui {
namespace {

using Velkaro::ASN1::CExtension;
using Velkaro::ASN1::CExtensions;

// Handles are kept while 100 children are inserted, so each must go on naming its row wherever the
// storage moves; b comes after the children yet stands third at top level.
TEST(FieldTree, RowsKeepTheirOrderUnderTheirParents)
{
    UI::CFieldTree tree;
    const RowHandle a = tree.InsertRow(UI::kNoRow, L"a", UI::FieldIcon::IconProperty, 0, false);
    const RowHandle group = tree.InsertRow(UI::kNoRow, L"g", UI::FieldIcon::IconRequestGroup, 1, true);
    // Enough children that the rows move while their parent takes them.
    std::vector<RowHandle> children;
    for (int i = 0; i < 100; ++i)
        children.push_back(tree.InsertRow(group, std::to_wstring(i), UI::FieldIcon::IconRequest, 2, false));
    const RowHandle b = tree.InsertRow(UI::kNoRow, L"b", UI::FieldIcon::IconProperty, 3, false);
    EXPECT_EQ(tree.TopLevelRows(), (std::vector<RowHandle>{a, group, b}));
    EXPECT_EQ(tree.Row(group).children, children);
    EXPECT_EQ(tree.Row(children[42]).parent, group);
    EXPECT_EQ(tree.Row(children[42]).text, L"42");
    EXPECT_TRUE(tree.Row(group).expanded);
    tree.SetIcon(group, UI::FieldIcon::IconResponseGroupBad);
    EXPECT_EQ(tree.Row(group).icon, UI::FieldIcon::IconResponseGroupBad);
    // The tree holds 103 rows here (a, group, 100 children, b), so 500 names no row: an unknown
    // parent throws instead of making a top-level row.
    EXPECT_EQ(ThrownHResult([&] { tree.InsertRow(500, L"x", UI::FieldIcon::IconProperty, 0, false); }),
              Velkaro::E_INVALIDARG);
    tree.Clear();
    EXPECT_EQ(tree.Size(), 0u);
    EXPECT_TRUE(tree.TopLevelRows().empty());
}

TEST(RowBuilders, FieldRowShowsLineFeedsAsCommasAndKeepsThemInTheValue)
{
    UI::CFieldTree tree;
    // One value is held beforehand, so the first row must get tag 1, the index of its own value,
    // and not 0, its row handle.
    std::vector<std::wstring> values{L"earlier"};
    UI::AddFieldRow(tree, values, 216, UI::CRowValue(L"CN=A\nO=B\nC=RU"), UI::kNoRow, false, 1049);
    // The parent 0 is a real handle, the requestor row above. A CRowValue made of a number is
    // shown as its text in the language passed.
    UI::AddFieldRow(tree, values, 235, UI::CRowValue(261u), 0, true, 1049);
    ASSERT_EQ(tree.Size(), 2u);
    EXPECT_EQ(tree.Row(0).text, L"Автор запроса: CN=A, O=B, C=RU");
    EXPECT_EQ(values[1], L"CN=A\nO=B\nC=RU");
    EXPECT_EQ(tree.Row(0).tag, 1u);
    EXPECT_EQ(tree.Row(0).icon, UI::FieldIcon::IconProperty);
    EXPECT_EQ(tree.Row(1).text, L"Статус OCSP-ответа: Успешный");
    EXPECT_EQ(tree.Row(1).tag, 2u | UI::kFixedPitchTag);
    EXPECT_EQ(tree.Row(1).parent, 0u);

    const Velkaro::BYTE bytes[] = {0x01, 0xAB, 0x00};
    // The bytes become two-digit hex with spaces between, zeros kept, and the tag carries the
    // fixed-pitch flag without the caller asking for it.
    UI::AddHexFieldRow(tree, values, 223, CBlob(bytes, 3), UI::kNoRow, 1033);
    EXPECT_EQ(tree.Row(2).text, L"Certificate serial number: 01 AB 00");
    EXPECT_EQ(tree.Row(2).tag, 3u | UI::kFixedPitchTag);
}

TEST(RowBuilders, TagsKeepSixteenBitsOfTheIndex)
{
    UI::CFieldTree tree;
    // With 65536 values held, the new one gets index 65536 (0x10000), whose low sixteen bits are
    // 0; the tag then equals that of the first value.
    std::vector<std::wstring> values(65536);
    UI::AddFieldRow(tree, values, 207, UI::CRowValue(L"V1"), UI::kNoRow, true, 1033);
    EXPECT_EQ(tree.Row(0).tag, 0u | UI::kFixedPitchTag);
}

TEST(RowBuilders, ExtensionRows)
{
    Velkaro::PKI::OCSP::CExtAcceptableResponses types;
    types.put_acceptableResponses({"1.3.6.1.5.5.7.48.1.1", "1.2.3.4"});
    CExtensions list;
    list.push_back(CExtension(types, false));
    // This is a whole DER octet string: tag 04, length 02, then AB CD. The rows show all four
    // bytes, header included.
    const Velkaro::BYTE nonce[] = {0x04, 0x02, 0xAB, 0xCD};
    list.push_back(CExtension("1.3.6.1.5.5.7.48.1.2", true, nonce));
    list.push_back(CExtension("1.2.3.4.5", false, nonce));

    UI::CFieldTree tree;
    std::vector<std::wstring> values;
    UI::AddExtensionRows(tree, &list, values, false, UI::kNoRow);
    ASSERT_EQ(tree.Size(), 3u);
    // Each name ends with a line feed, the last one too, and the row text keeps them, where
    // AddFieldRow would show commas.
    EXPECT_EQ(tree.Row(0).text, L"OCSP Acceptable Responses: Basic OCSP Response\n1.2.3.4\n");
    EXPECT_EQ(values[0], L"Basic OCSP Response\n1.2.3.4\n");
    EXPECT_EQ(tree.Row(0).tag, 0u);  // the names read in the default font
    EXPECT_EQ(tree.Row(0).icon, UI::FieldIcon::IconExtension);
    EXPECT_EQ(tree.Row(1).text, L"OCSP Nonce: 04 02 AB CD");
    EXPECT_EQ(tree.Row(1).tag, 1u | UI::kFixedPitchTag);
    EXPECT_EQ(tree.Row(1).icon, UI::FieldIcon::IconCriticalExtension);
    EXPECT_EQ(tree.Row(2).text, L"1.2.3.4.5: 04 02 AB CD");

    // With true only critical extensions give rows: of the three just the nonce, put under row 2.
    // Its value is appended after the three earlier ones, which makes four.
    UI::AddExtensionRows(tree, &list, values, true, 2);
    ASSERT_EQ(tree.Size(), 4u);
    EXPECT_EQ(tree.Row(3).text, L"OCSP Nonce: 04 02 AB CD");
    EXPECT_EQ(tree.Row(3).parent, 2u);
    // A null list is allowed and adds neither rows nor values.
    UI::AddExtensionRows(tree, nullptr, values, false, UI::kNoRow);
    EXPECT_EQ(tree.Size(), 4u);
    EXPECT_EQ(values.size(), 4u);
}

TEST(DisplayForms, OidNames)
{
    EXPECT_EQ(UI::GetOidDisplayName("1.3.6.1.5.5.7.48.1.1"), L"Basic OCSP Response");
    EXPECT_EQ(UI::GetOidDisplayName("1.3.14.3.2.26"), L"sha1");
    EXPECT_EQ(UI::GetOidDisplayName("1.2.840.10045.4.3.2"), L"sha256ECDSA");
    // An identifier without a known name comes back in its dotted form, so a row never lacks a
    // label.
    EXPECT_EQ(UI::GetOidDisplayName("1.2.3.4.99999"), L"1.2.3.4.99999");
}

// TZ is set for the scope and the zone rules read again.
class TimeZone {
public:
    // The member is initialized before the body runs, so tzset already reads the new zone.
    explicit TimeZone(const char* zone) : m_env("TZ", zone) { tzset(); }
    ~TimeZone() { tzset(); }

private:
    EnvVar m_env;
};

TEST(DisplayForms, LocalDateTime)
{
    {
        const TimeZone zone("UTC-3");  // POSIX: three hours east of UTC
        // 23:30 plus three hours is 02:30 the next day, which carries the day, the month and the
        // year over.
        EXPECT_EQ(UI::FormatLocalDateTime(Velkaro::CDateTime::FromFields(2007, 12, 31, 23, 30)),
                  L"01.01.2008 02:30:00");
    }
    {
        const TimeZone zone("UTC0");
        // The trailing 999 is neither shown nor rounded up: the seconds stay 09.
        EXPECT_EQ(UI::FormatLocalDateTime(Velkaro::CDateTime::FromFields(2008, 3, 5, 14, 7, 9, 999)),
                  L"05.03.2008 14:07:09");
        EXPECT_EQ(UI::FormatLocalDateTime(Velkaro::CDateTime()), L"01.01.1601 00:00:00");
    }
    {
        const TimeZone zone("EST5EDT,M3.2.0,M11.1.0");
        // July falls under the daylight rule, four hours behind UTC, so 12:00 gives 08:00;
        // standard time would give 07:00.
        EXPECT_EQ(UI::FormatLocalDateTime(Velkaro::CDateTime::FromFields(2020, 7, 1, 12, 0)), L"01.07.2020 08:00:00");
    }
}

TEST(DisplayForms, CertificateNames)
{
    // The text is filled beforehand to show that a failed call leaves the caller's string alone.
    std::wstring text = L"untouched";
    EXPECT_EQ(UI::GetCertificateDisplayName(nullptr, text), Velkaro::E_FAIL);
    EXPECT_EQ(text, L"untouched");
    const auto cert = response::Corpus::Get().Cert("resp-delegated");
    EXPECT_EQ(UI::GetCertificateDisplayName(cert.get(), text), Velkaro::S_OK);
    EXPECT_EQ(text, L"Delegated Responder");

    UI::CFieldTree tree;
    // The same context twice gives two rows: duplicates are not merged.
    const std::list<Velkaro::PCCERT_CONTEXT> list{cert.get(), cert.get()};
    UI::AddCertificateRows(tree, list);
    ASSERT_EQ(tree.Size(), 2u);
    EXPECT_EQ(tree.Row(1).text, L"Delegated Responder");
    EXPECT_EQ(tree.Row(1).icon, UI::FieldIcon::IconCertificate);
    // Here the tag is the context pointer itself, not an index into the values, so it means
    // something only while the certificate is alive.
    EXPECT_EQ(tree.Row(1).tag, reinterpret_cast<std::uintptr_t>(cert.get()));
}

}  // namespace
}  // namespace qvtest::ui
