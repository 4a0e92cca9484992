/*
 * Checks CBlob from the outside: hex output in both forms, comparison and growth of blobs, and
 * writing to disk, where the file is read back and compared with the source bytes. Each test
 * builds its own blobs, so none depends on another.
 */
#include <quorvex/msg/blob.h>

#include "support/test_support.h"

using namespace Velkaro;

namespace {

TEST(Blob, HexForms)
{
    struct Case {
        std::vector<BYTE> bytes;
        const char* flat;
        const char* display;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{0x00}, "00", "00"},
        {{0x0A, 0x1B, 0xFF}, "0A1BFF", "0A 1B FF"},
    };
    for (const auto& c : cases) {
        CBlob blob(c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
        EXPECT_EQ(blob.writeToHexString(0), c.flat);
        EXPECT_EQ(blob.writeToHexString(1), c.display);
    }
}

TEST(Blob, EditingAndComparing)
{
    CBlob a;
    EXPECT_EQ(a.cbData(), 0u);
    const BYTE bytes[] = {1, 2, 3};
    a.assign(bytes, 3);
    CBlob b(bytes, 2);
    EXPECT_NE(a, b);
    b.resize_to(3);
    EXPECT_NE(a, b);  // the added byte is 0
    b.pbData()[2] = 3;
    EXPECT_EQ(a, b);
    a += b;
    EXPECT_EQ(a.writeToHexString(0), "010203010203");
    a.clear();
    EXPECT_TRUE(a.empty());
}

TEST(Blob, WriteToFile)
{
    qvtest::TempDir dir;
    // The zero byte in the middle shows that the blob's length, not a terminator, ends the output.
    const BYTE bytes[] = {0x30, 0x00, 0xFF};
    CBlob blob(bytes, 3);
    const auto path = dir / "out.der";
    blob.writeToFile(path.c_str());
    EXPECT_EQ(qvtest::ReadFile(path), std::vector<unsigned char>(bytes, bytes + 3));
    // A second write replaces the file instead of appending to it.
    CBlob(bytes, 1).writeToFile(path.c_str());
    EXPECT_EQ(qvtest::ReadFile(path).size(), 1u);
    // A missing parent folder must fail with an error; which code it gives is left open.
    EXPECT_NE(qvtest::ThrownHResult([&] { blob.writeToFile((dir / "no/such/folder/x").c_str()); }), S_OK);
    EXPECT_HRESULT(E_INVALIDARG, blob.writeToFile(nullptr));
}

}  // namespace
