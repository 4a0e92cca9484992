// Provider handles and random numbers.
#include "crypt_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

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
    // A new vector is all zeros, so this catches a call that reports success without filling the
    // buffer.
    EXPECT_NE(a, std::vector<BYTE>(32));
    // A length of zero succeeds even with a null buffer.
    EXPECT_TRUE(CryptGenRandom(prov.get(), 0, nullptr));
}

// Small and large requests across the pool's refills: no two alike, none
// all zero.
TEST(CryptProvider, SmallRequestsNeverRepeat)
{
    Crypt::UniqueCryptProv prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // Shared by all the lengths, so the three rounds of 8 bytes are compared with each other as
    // well: 300 draws that must all differ.
    std::set<std::string> seen;
    for (DWORD length : {8u, 16u, 64u, 65u, 8u, 1000u, 8u}) {
        for (int i = 0; i < 100; ++i) {
            std::vector<BYTE> bytes(length);
            ASSERT_TRUE(CryptGenRandom(prov.get(), length, bytes.data()));
            EXPECT_TRUE(seen.insert(std::string(bytes.begin(), bytes.end())).second) << length;
            EXPECT_NE(bytes, std::vector<BYTE>(length)) << length;
        }
    }
}

// A forked child must not hand out the bytes its parent hands out next.
TEST(CryptProvider, ForkedChildDoesNotRepeatTheParentsBytes)
{
    Crypt::UniqueCryptProv prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    BYTE first[8];
    ASSERT_TRUE(CryptGenRandom(prov.get(), sizeof first, first));  // the parent's pool is in use
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and its exit status, and leaves by _exit so that it
    // neither runs the rest of the test program nor flushes stdio buffers copied from the parent.
    if (child == 0) {
        BYTE bytes[8] = {};
        const bool ok = CryptGenRandom(prov.get(), sizeof bytes, bytes) != FALSE;
        const bool written = ok && ::write(fds[1], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    BYTE theirs[8] = {};
    // The parent's write end is already closed, so a child that dies without writing gives end of
    // file here instead of a read that blocks forever.
    const ssize_t got = ::read(fds[0], theirs, sizeof theirs);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the descriptors are closed and the child is reaped, since a failed ASSERT
    // returns at once.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof theirs));
    BYTE ours[8];
    // Both processes left the fork with the same memory, so a pool merely copied would yield the
    // same eight bytes here as in the child.
    ASSERT_TRUE(CryptGenRandom(prov.get(), sizeof ours, ours));
    EXPECT_NE(std::vector<BYTE>(ours, ours + 8), std::vector<BYTE>(theirs, theirs + 8));
}

TEST(CryptProvider, ReferencesKeepTheProviderAlive)
{
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // The count goes from 1 to 2 here, back to 1 at the first release, and to 0 at the last.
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
        // Starts nonzero so that the check for 0 proves a refused call clears the handle.
        HCRYPTPROV h = 123;
        EXPECT_FALSE(CryptAcquireContextW(&h, c.container, nullptr, PROV_RSA_FULL, c.flags));
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(c.expected));
    }
    EXPECT_FALSE(CryptGenRandom(0, 4, nullptr));
    EXPECT_FALSE(CryptReleaseContext(0, 0));
    // With no place to put the handle, the call must fail rather than write through null.
    EXPECT_FALSE(CryptAcquireContextW(nullptr, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
}

}  // namespace
