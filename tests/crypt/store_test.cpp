// Stores: memory, collection, file and system stores; finding and
// enumerating.
#include "crypt_helpers.h"

#include "platform/os/path_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace crypttest;

// The buffer is sized up front because a SHA-1 digest is 20 bytes, so one property read is enough
// and no size query is made. Tests compare these digests to tell whether two contexts hold the
// same certificate, whichever context objects they are.
std::vector<BYTE> Sha1(PCCERT_CONTEXT c)
{
    std::vector<BYTE> h(20);
    DWORD cb = 20;
    CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, h.data(), &cb);
    return h;
}

// The common names of the store's certificates, in enumeration order.
std::vector<std::wstring> Names(HCERTSTORE store)
{
    std::vector<std::wstring> out;
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in and returns the next one, so the loop releases nothing
    // itself. A break added here would have to free `c` first. The names are copied into `out`, so
    // they stay valid after their contexts are gone.
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        wchar_t cn[128];
        CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", cn, 128);
        out.push_back(cn);
    }
    // The end of a store is a null context together with CRYPT_E_NOT_FOUND. The check follows the
    // loop directly, since a further API call could overwrite the last error. Each test that lists
    // names through here therefore also checks how the enumeration ended.
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND));
    return out;
}

// Counts the matches by feeding each found context back in as the starting point of the next
// search, which also frees it. `para` is untyped because its real type follows from `type`: a
// blob, a CERT_INFO, a key info, a context or a wide string. A mismatched pair compiles without
// complaint.
std::size_t Count(HCERTSTORE store, DWORD type, const void* para)
{
    std::size_t n = 0;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, type, para, c)) != nullptr)
        ++n;
    return n;
}

TEST(CertStore, MemoryStoreFinds)
{
    auto store = StoreOf({"root-ca", "intermediate-ca", "leaf-rsa", "leaf-revoked", "leaf-ec"});
    EXPECT_EQ(Names(store.get()), (std::vector<std::wstring>{L"Quorvex Test Root CA", L"Quorvex Test Intermediate CA",
                                                              L"leaf-rsa.test", L"leaf-revoked.test", L"leaf-ec.test"}));
    // The search values come from separately loaded copies, so a match rests on the content of the
    // certificates and not on the stored context being the one searched for.
    auto inter = PkiCert("intermediate-ca");
    auto leaf = PkiCert("leaf-rsa");
    auto sha = Sha1(leaf.get());
    CRYPT_HASH_BLOB shaBlob{20, sha.data()};
    DWORD cb = 0;
    // The first call passes no buffer and only learns the identifier's length; the second fills a
    // buffer of that size. `keyBlob` is built after both, when `cb` holds the final length.
    CertGetCertificateContextProperty(inter.get(), CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &cb);
    std::vector<BYTE> keyId(cb);
    CertGetCertificateContextProperty(inter.get(), CERT_KEY_IDENTIFIER_PROP_ID, keyId.data(), &cb);
    CRYPT_HASH_BLOB keyBlob{cb, keyId.data()};

    EXPECT_EQ(Count(store.get(), CERT_FIND_ANY, nullptr), 5u);
    // One name serves two searches. As a subject it fits just the intermediate; as an issuer it
    // fits what the intermediate signed, and not the intermediate itself, whose issuer is another
    // name.
    EXPECT_EQ(Count(store.get(), CERT_FIND_SUBJECT_NAME, &inter->pCertInfo->Subject), 1u);
    EXPECT_EQ(Count(store.get(), CERT_FIND_ISSUER_NAME, &inter->pCertInfo->Subject), 3u);  // the three leaves
    EXPECT_EQ(Count(store.get(), CERT_FIND_SHA1_HASH, &shaBlob), 1u);
    EXPECT_EQ(Count(store.get(), CERT_FIND_KEY_IDENTIFIER, &keyBlob), 1u);
    EXPECT_EQ(Count(store.get(), CERT_FIND_PUBLIC_KEY, &leaf->pCertInfo->SubjectPublicKeyInfo), 2u);  // shared key
    EXPECT_EQ(Count(store.get(), CERT_FIND_SUBJECT_CERT, leaf->pCertInfo), 1u);
    EXPECT_EQ(Count(store.get(), CERT_FIND_EXISTING, leaf.get()), 1u);
    // The search text is upper case while the stored names read leaf-rsa.test, leaf-revoked.test
    // and leaf-ec.test. Three matches thus show a substring search that ignores case.
    EXPECT_EQ(Count(store.get(), CERT_FIND_SUBJECT_STR_W, L"LEAF-"), 3u);
    EXPECT_EQ(Count(store.get(), CERT_FIND_SUBJECT_STR_W, L"nobody"), 0u);

    // This result is not passed to another find call, which would have freed it, so the test has
    // to free it.
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &shaBlob, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Sha1(found), sha);
    CertFreeCertificateContext(found);

    // An unknown search type reports E_INVALIDARG, which a caller can tell from the
    // CRYPT_E_NOT_FOUND of a search without matches. A hash search without a hash also finds
    // nothing.
    EXPECT_EQ(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, 0x12345, &shaBlob, nullptr), nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, nullptr, nullptr),
              nullptr);
}

// The steps build on one another: the store holds `leaf`, then `twin` in its place, then both, and
// at last the EC certificate too. Moving or dropping one step changes the counts and pointers the
// later ones expect. Pointer comparisons tell `leaf` from `twin`, whose contents are equal.
TEST(CertStore, AddDispositions)
{
    auto leaf = PkiCert("leaf-rsa");
    auto twin = PkiCert("leaf-rsa");  // equal certificate, other context
    auto store = MemoryStore();
    PCCERT_CONTEXT inStore = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), leaf.get(), CERT_STORE_ADD_NEW, &inStore));
    EXPECT_EQ(inStore, leaf.get());  // contexts are shared, not copied
    CertFreeCertificateContext(inStore);

    // `inStore` still carries the pointer freed above, so finding it null afterwards shows that a
    // failed add clears the output.
    EXPECT_FALSE(CertAddCertificateContextToStore(store.get(), twin.get(), CERT_STORE_ADD_NEW, &inStore));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(CRYPT_E_EXISTS));
    EXPECT_EQ(inStore, nullptr);

    // With an equal certificate present, the add succeeds but hands back the context already
    // stored, `leaf`, and not the one offered. The caller owns that reference and frees it.
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), twin.get(), CERT_STORE_ADD_USE_EXISTING, &inStore));
    EXPECT_EQ(inStore, leaf.get());
    CertFreeCertificateContext(inStore);

    // `twin` takes the place of `leaf`, so the output is now `twin` and the store still has one
    // entry.
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), twin.get(), CERT_STORE_ADD_REPLACE_EXISTING, &inStore));
    EXPECT_EQ(inStore, twin.get());
    CertFreeCertificateContext(inStore);
    EXPECT_EQ(Names(store.get()).size(), 1u);

    // ALWAYS adds an equal certificate again, but never the same context twice.
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), twin.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    // `twin` itself is already in the store, so the add succeeds and the count stays 1. `leaf` was
    // replaced earlier and is no longer held, so adding it next gives two equal certificates.
    EXPECT_EQ(Names(store.get()).size(), 1u);
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), leaf.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(Names(store.get()).size(), 2u);

    EXPECT_FALSE(CertAddCertificateContextToStore(store.get(), leaf.get(), 99, nullptr));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_INVALIDARG));

    auto der = qvtest::TestPki().bytes("leaf-ec.der");
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &added));
    ASSERT_NE(added, nullptr);
    CertFreeCertificateContext(added);
    // Without its last byte the encoding is shorter than its outer length field promises. The add
    // has to fail as data that ends too early, CRYPT_E_ASN1_EOD.
    der.pop_back();
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(CRYPT_E_ASN1_EOD));
}

// Duplicating a store returns the same handle with one more reference, so two closes are due. The
// first drops a reference and returns false under the check flag because the other is still open;
// the second returns true, although the certificate context `c` is still held.
TEST(CertStore, ContextsOutliveTheirStore)
{
    auto store = StoreOf({"leaf-rsa"});
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr);
    ASSERT_NE(c, nullptr);
    HCERTSTORE second = CertDuplicateStore(store.get());
    EXPECT_EQ(second, store.get());
    EXPECT_FALSE(CertCloseStore(second, CERT_CLOSE_STORE_CHECK_FLAG));  // another reference is open
    // `release()` gives up the owner's handle, so its destructor does not close the store a second
    // time.
    EXPECT_TRUE(CertCloseStore(store.release(), CERT_CLOSE_STORE_CHECK_FLAG));
    wchar_t cn[64];
    // The store is closed by now. Reading the name shows that the context keeps its own data
    // alive.
    CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", cn, 64);
    EXPECT_STREQ(cn, L"leaf-rsa.test");
    CertFreeCertificateContext(c);
    // Closing a null handle counts as success.
    EXPECT_TRUE(CertCloseStore(nullptr, 0));
}

TEST(CertStore, EnumerationStopsWhenThePreviousIsNotThere)
{
    // The two stores share no certificate, so the context from `b` marks no position in `a`. The
    // enumeration then ends as if the store were exhausted; it does not start again from the first
    // entry.
    auto a = StoreOf({"leaf-rsa"});
    auto b = StoreOf({"leaf-ec"});
    PCCERT_CONTEXT fromB = CertEnumCertificatesInStore(b.get(), nullptr);
    ASSERT_NE(fromB, nullptr);
    // `fromB` is freed by the call even though `a` does not hold it.
    EXPECT_EQ(CertEnumCertificatesInStore(a.get(), fromB), nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND));
    // An empty store gives no names, and `Names` also checks that it ends with the usual not-found
    // error.
    EXPECT_EQ(Names(MemoryStore().get()), std::vector<std::wstring>{});
}

TEST(CertStore, CollectionListsSiblingsInOrder)
{
    auto collection = UniqueCertStore(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    auto first = StoreOf({"leaf-ec", "leaf-rsa"});
    auto second = StoreOf({"root-ca"});
    ASSERT_TRUE(CertAddStoreToCollection(collection.get(), first.get(), 0, 0));
    ASSERT_TRUE(CertAddStoreToCollection(collection.get(), second.get(), 0, 0));
    // The same context in two siblings is listed once; enumeration ends.
    PCCERT_CONTEXT shared = CertEnumCertificatesInStore(first.get(), nullptr);
    // `second` now holds the root and the EC context that `first` also holds. That makes four
    // entries in the siblings but three names in the collection, with the shared one at its place
    // in `first`.
    ASSERT_TRUE(CertAddCertificateContextToStore(second.get(), shared, CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(shared);
    EXPECT_EQ(Names(collection.get()),
              (std::vector<std::wstring>{L"leaf-ec.test", L"leaf-rsa.test", L"Quorvex Test Root CA"}));

    // The collection keeps its siblings: closing ours changes nothing.
    first.reset();
    EXPECT_EQ(Names(collection.get()).size(), 3u);

    // No cycles, no additions through the collection.
    auto outer = UniqueCertStore(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    // `outer` now contains `collection`, so adding `outer` to `collection` would close a loop.
    // Adding a collection to itself is the shortest such loop, and both are refused.
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), collection.get(), 0, 0));
    EXPECT_FALSE(CertAddStoreToCollection(collection.get(), outer.get(), 0, 0));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_INVALIDARG));
    EXPECT_FALSE(CertAddStoreToCollection(collection.get(), collection.get(), 0, 0));
    EXPECT_FALSE(CertAddCertificateContextToStore(collection.get(), PkiCert("leaf-noaia").get(),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_FALSE(CertAddStoreToCollection(second.get(), outer.get(), 0, 0));  // not a collection

    // Only the root goes away with `second`: the shared EC certificate is still listed through
    // `first`, which leaves two. A store that is no longer a sibling cannot be removed again.
    ASSERT_TRUE(CertRemoveStoreFromCollection(collection.get(), second.get()));
    EXPECT_EQ(Names(collection.get()).size(), 2u);
    EXPECT_FALSE(CertRemoveStoreFromCollection(collection.get(), second.get()));
}

// Eight threads enumerate while the main thread adds a fifth certificate. A pass may or may not
// see the new one, so the total lies between 8 * 50 * 4 = 1600 and 2000, and only the lower bound
// is checked.
TEST(CertStore, ReadersOnManyThreads)
{
    auto store = StoreOf({"root-ca", "intermediate-ca", "leaf-rsa", "leaf-ec"});
    std::vector<std::thread> threads;
    std::atomic<int> total{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                int n = 0;
                PCCERT_CONTEXT c = nullptr;
                while ((c = CertEnumCertificatesInStore(store.get(), c)) != nullptr)
                    ++n;
                total += n;
            }
        });
    auto extra = PkiCert("leaf-noaia");
    CertAddCertificateContextToStore(store.get(), extra.get(), CERT_STORE_ADD_NEW, nullptr);
    // The threads use `store` and `total` by reference, so they must be joined before the total is
    // read and before either goes out of scope.
    for (auto& t : threads)
        t.join();
    EXPECT_GE(total.load(), 8 * 50 * 4);
}

TEST(CertStore, FileStores)
{
    const auto& pki = qvtest::TestPki();
    // The temporary wide string lives until the call returns, which is as long as the path pointer
    // is needed. A failed open gives an empty owner, which the checks below read as false.
    auto open = [](const std::filesystem::path& p) {
        return UniqueCertStore(CertOpenStore(CERT_STORE_PROV_FILENAME_W, 0, 0, 0, p.wstring().c_str()));
    };
    auto chain = open(pki.path("chain.pem"));
    ASSERT_TRUE(chain);
    EXPECT_EQ(Names(chain.get()),
              (std::vector<std::wstring>{L"Quorvex Test Intermediate CA", L"Quorvex Test Root CA"}));
    // A store opened from a file in this way refuses additions.
    EXPECT_FALSE(CertAddCertificateContextToStore(chain.get(), PkiCert("leaf-rsa").get(), CERT_STORE_ADD_NEW, nullptr));

    // A folder: every certificate of its files (keys and the CRL are passed
    // over), each once although PEM and DER twins are both there.
    auto folder = open(pki.dir());
    ASSERT_TRUE(folder);
    std::size_t certs = 0;
    // The expected count is taken from the folder itself, so new test certificates need no change
    // here. A name like x.der counts, while x.key.der does not, because its stem x.key still ends
    // in .key. The count is right only while each certificate has exactly one DER file.
    for (const auto& e : std::filesystem::directory_iterator(pki.dir()))
        if (e.path().extension() == ".der" && e.path().stem().extension() != ".key" &&
            e.path().stem().extension() != ".crl")
            ++certs;
    EXPECT_EQ(Names(folder.get()).size(), certs);

    // The two failures differ: a path that does not exist gives the Win32 file error, while a
    // readable file without a certificate gives CRYPT_E_NOT_FOUND.
    EXPECT_FALSE(open(pki.dir() / "missing.pem"));
    EXPECT_EQ(LastHr(), HResultFromWin32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(open(pki.path("rsa-leaf.key")));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND));
}

class SystemStores : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each gets its own set of folders.
    // The first test depends on that when it expects an empty ROOT.
    IsolatedStores stores;

    // `flags` joins the store's location with the way to open it. The function is static and needs
    // no fixture object, so lambdas that capture nothing can call it too.
    static UniqueCertStore Open(const wchar_t* name, DWORD flags)
    {
        return UniqueCertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name));
    }
};

TEST_F(SystemStores, FoldersOfFiles)
{
    // The folder is CA but the open asks for "ca": store names ignore case. The key file is passed
    // over without failing the open.
    stores.Put("CA", {"chain.pem", "intermediate-ca.der", "rsa-leaf.key"});
    auto ca = Open(L"ca", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
    ASSERT_TRUE(ca);
    // The intermediate is in both files: listed once.
    EXPECT_EQ(Names(ca.get()), (std::vector<std::wstring>{L"Quorvex Test Intermediate CA", L"Quorvex Test Root CA"}));

    // Nothing was put into MY, so insisting on an existing store fails. ROOT opens under the same
    // flag although it has no files either.
    EXPECT_FALSE(Open(L"MY", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG));
    EXPECT_EQ(LastHr(), HResultFromWin32(ERROR_FILE_NOT_FOUND));
    auto root = Open(L"ROOT", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_TRUE(root);  // always there
    EXPECT_EQ(Names(root.get()).size(), 0u);

    // A store name stands for a folder, so names with separators, a trailing dot or a blank are
    // refused as invalid arguments before they can lead elsewhere.
    for (const wchar_t* bad : {L"../CA", L"a/b", L"", L"CA.", L"x y"}) {
        EXPECT_FALSE(Open(bad, CERT_SYSTEM_STORE_CURRENT_USER)) << std::filesystem::path(bad);
        EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_INVALIDARG));
    }
    EXPECT_FALSE(Open(L"CA", CERT_SYSTEM_STORE_LOCAL_MACHINE));
}

TEST_F(SystemStores, AdditionsAreWrittenAndSeenByTheNextOpen)
{
    {
        // The inner block closes the store before the folder is checked, so what the next open
        // lists has to come from disk.
        UniqueCertStore my(CertOpenSystemStoreW(0, L"MY"));
        ASSERT_TRUE(my);
        ASSERT_TRUE(CertAddCertificateContextToStore(my.get(), PkiCert("leaf-rsa").get(), CERT_STORE_ADD_NEW, nullptr));
        EXPECT_EQ(Names(my.get()), std::vector<std::wstring>{L"leaf-rsa.test"});
    }
    ASSERT_TRUE(std::filesystem::is_directory(stores.Folder("MY")));
    auto my = Open(L"MY", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_TRUE(my);
    EXPECT_EQ(Names(my.get()), std::vector<std::wstring>{L"leaf-rsa.test"});
    EXPECT_FALSE(CertAddCertificateContextToStore(my.get(), PkiCert("leaf-ec").get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_ACCESSDENIED));

    // A file dropped into the folder by hand is seen by the next open.
    std::filesystem::copy_file(qvtest::TestPki().path("leaf-ec.pem"), stores.Folder("MY") / "dropped.pem");
    auto names = Names(Open(L"MY", CERT_SYSTEM_STORE_CURRENT_USER).get());
    // The store chose the name of the file it wrote, so the listing order is not fixed by the
    // test; sorting makes the comparison stable.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"leaf-ec.test", L"leaf-rsa.test"}));
    std::filesystem::remove(stores.Folder("MY") / "dropped.pem");
    EXPECT_EQ(Names(Open(L"MY", CERT_SYSTEM_STORE_CURRENT_USER).get()).size(), 1u);
}

TEST_F(SystemStores, RootHoldsTheSystemAnchors)
{
    // The anchors folder laid out as OpenSSL's rehash tool does it: only the
    // hash-named files count.
    std::filesystem::copy_file(qvtest::TestPki().path("root-ca.pem"), stores.anchors() / "0a1b2c3d.0");
    std::filesystem::copy_file(qvtest::TestPki().path("leaf-ec.pem"), stores.anchors() / "leaf-ec.pem");
    stores.Put("ROOT", {"leaf-selfsigned.der"});
    auto root = Open(L"Root", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
    ASSERT_TRUE(root);
    EXPECT_EQ(Names(root.get()), (std::vector<std::wstring>{L"leaf-selfsigned.test", L"Quorvex Test Root CA"}));

    // A folder without hash names is read whole.
    std::filesystem::remove(stores.anchors() / "0a1b2c3d.0");
    EXPECT_EQ(Names(Open(L"ROOT", CERT_SYSTEM_STORE_CURRENT_USER).get()),
              (std::vector<std::wstring>{L"leaf-selfsigned.test", L"leaf-ec.test"}));
}

// Anchors written with trust settings ("TRUSTED CERTIFICATE", from
// `openssl x509 -trustout`), as system anchor folders and trust files hold
// them, count as certificates; the settings themselves are passed over.
TEST_F(SystemStores, TrustedCertificatePemInAnchorsAndTrustFiles)
{
    const auto& pki = qvtest::TestPki();
    qvtest::TempDir dir;
    const auto trusted = dir / "trusted.pem";
    for (const char* name : {"root-ca.pem", "intermediate-ca.pem"}) {
        const auto out = dir / (std::string(name) + ".t");
        ASSERT_EQ(qvtest::Run({"openssl", "x509", "-in", pki.path(name).string(), "-trustout", "-addtrust",
                               "serverAuth", "-out", out.string()})
                      .exitCode,
                  0);
        const auto bytes = qvtest::ReadFile(out);
        // Makes sure the tool wrote the trusted form; with a plain certificate label the rest
        // would pass without testing anything new.
        ASSERT_NE(std::string(bytes.begin(), bytes.end()).find("-----BEGIN TRUSTED CERTIFICATE-----"), std::string::npos);
        // Append mode gathers both certificates in one trust file, in loop order. The temporary
        // stream closes at the end of the statement, so each block is complete before the next is
        // added.
        std::ofstream(trusted, std::ios::app | std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                       static_cast<std::streamsize>(bytes.size()));
    }
    UniqueCertStore file(CertOpenStore(CERT_STORE_PROV_FILENAME_W, 0, 0, 0, trusted.wstring().c_str()));
    ASSERT_TRUE(file);
    EXPECT_EQ(Names(file.get()), (std::vector<std::wstring>{L"Quorvex Test Root CA", L"Quorvex Test Intermediate CA"}));

    std::filesystem::copy_file(dir / "root-ca.pem.t", stores.anchors() / "0a1b2c3d.0");
    auto root = Open(L"ROOT", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
    ASSERT_TRUE(root);
    EXPECT_EQ(Names(root.get()), std::vector<std::wstring>{L"Quorvex Test Root CA"});
}

// A long-lived process keeps a store folder's contents and learns of its
// changes from the folder's watch: each change is seen by the next open,
// a file rewritten in place with its size and time as they were (which
// the folder's listing cannot tell) too.
TEST_F(SystemStores, KeptContentsFollowTheFolder)
{
    const auto& pki = qvtest::TestPki();
    // Padding both PEM files with line feeds to 4096 bytes gives them the same size, so a later
    // swap cannot be told by size. This needs files shorter than 4096 bytes, as `resize` would cut
    // a longer one.
    const auto padded = [&pki](const char* name) {
        auto bytes = qvtest::ReadFile(pki.path(name));
        bytes.resize(4096, '\n');
        return std::string(bytes.begin(), bytes.end());
    };
    const auto ca = stores.Folder("CA");
    std::filesystem::create_directories(ca);
    std::ofstream(ca / "a.pem", std::ios::binary) << padded("leaf-ec.pem");
    const auto names = [] {
        auto n = Names(Open(L"CA", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG).get());
        std::sort(n.begin(), n.end());
        return n;
    };
    // The first opens look at the folder; the watch comes after a few, once
    // the process has lived a moment (a short run arms none).
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(names(), std::vector<std::wstring>{L"leaf-ec.test"}) << i;
    // Waits past the arming delay, so that the next five opens can set up the watch and still have
    // to return the same contents.
    std::this_thread::sleep_for(std::chrono::milliseconds(Velkaro::Os::CPathWatch::kArmDelayMs + 100));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(names(), std::vector<std::wstring>{L"leaf-ec.test"}) << i;

    std::filesystem::copy_file(pki.path("leaf-rsa.pem"), ca / "b.pem");
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"leaf-ec.test", L"leaf-rsa.test"}));
    std::filesystem::remove(ca / "b.pem");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"leaf-ec.test"});

    // A watch of the test's own shows whether this file system reports changes at all. The checks
    // above hold without one; only the rewrite below depends on it, so the skip stands here.
    Velkaro::Os::CPathWatch probe;
    for (int i = 0; i < 8 && !probe.armed(); ++i)
        probe.Arm({{ca.string(), true}}, 0);
    if (!probe.armed())
        GTEST_SKIP() << "inotify does not watch the temporary folder's file system";
    // The old time is put back after the rewrite and the padding keeps the size, so the folder's
    // listing looks untouched. The second open shows that the renewed contents are the ones kept.
    const auto time = std::filesystem::last_write_time(ca / "a.pem");
    std::ofstream(ca / "a.pem", std::ios::binary) << padded("leaf-rsa.pem");
    std::filesystem::last_write_time(ca / "a.pem", time);
    EXPECT_EQ(names(), std::vector<std::wstring>{L"leaf-rsa.test"});
    EXPECT_EQ(names(), std::vector<std::wstring>{L"leaf-rsa.test"});
}

// Opens on many threads while files arrive: an open after an arrival sees
// it, whatever the other threads' opens did in between.
TEST_F(SystemStores, OpensOnManyThreadsWhileFilesArrive)
{
    const auto& pki = qvtest::TestPki();
    const auto ca = stores.Folder("CA");
    std::filesystem::create_directories(ca);
    const std::vector<const char*> files = {"leaf-ec.pem", "leaf-rsa.pem", "intermediate-ca.pem", "root-ca.pem"};
    const auto count = [] {
        return Names(Open(L"CA", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG).get()).size();
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done)
                count();
        });
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Written aside and renamed in, as the store itself adds files.
        std::filesystem::copy_file(pki.path(files[i]), ca / ".part");
        // A rename within one folder is a single step, so a reader never meets a half-written file
        // under its final name. The open that follows must count it: 1 after the first file, 4
        // after the last.
        std::filesystem::rename(ca / ".part", ca / files[i]);
        EXPECT_EQ(count(), i + 1);
    }
    // Readers loop until this is set, so it must come before the joins. An ASSERT in the loop
    // above could return past both, and destroying a joinable thread ends the process.
    done = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(count(), files.size());
}

}  // namespace
