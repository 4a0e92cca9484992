// Provider handles and random numbers.
#include "crypt_helpers.h"

namespace {

using namespace crypttest;

TEST(CryptProvider, VerifyContextMakesRandomBytes)
{
    Crypt::UniqueCryptProv prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(prov);
    std::vector<BYTE> a(32), b(32);
    ASSERT_TRUE(CryptGenRandom(prov.get(), 32, a.data()));
    ASSERT_TRUE(CryptGenRandom(prov.get(), 32, b.data()));
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<BYTE>(32));
    EXPECT_TRUE(CryptGenRandom(prov.get(), 0, nullptr));
}

TEST(CryptProvider, ReferencesKeepTheProviderAlive)
{
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptContextAddRef(h, nullptr, 0));
    ASSERT_TRUE(CryptReleaseContext(h, 0));
    // One reference left: still usable (a use after free would show in the
    // sanitizer build).
    BYTE byte;
    EXPECT_TRUE(CryptGenRandom(h, 1, &byte));
    EXPECT_TRUE(CryptReleaseContext(h, 0));
}

TEST(CryptProvider, Refusals)
{
    struct Case {
        const wchar_t* container;
        DWORD flags;
        HRESULT expected;
    } cases[] = {
        {L"my-key", CRYPT_VERIFYCONTEXT, NTE_BAD_KEYSET},
        {nullptr, 0, NTE_BAD_KEYSET},
        {nullptr, CRYPT_VERIFYCONTEXT | 0x10, NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        HCRYPTPROV h = 123;
        EXPECT_FALSE(CryptAcquireContextW(&h, c.container, nullptr, PROV_RSA_FULL, c.flags));
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(c.expected));
    }
    EXPECT_FALSE(CryptGenRandom(0, 4, nullptr));
    EXPECT_FALSE(CryptReleaseContext(0, 0));
    EXPECT_FALSE(CryptAcquireContextW(nullptr, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
}

}  // namespace
