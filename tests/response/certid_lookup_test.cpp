// The search of a response's single responses by CertID in responses large
// enough to be searched through their sorted index, and the response
// policy the objects share.
#include "response_support.h"

#include <quorvex/base/error.h>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

// A response of the delegated responder with one single response per
// serial number, all for certificates of inter-ca.
Bytes ManySingles(const std::vector<Bytes>& serials)
{
    ResponseSpec spec;
    spec.signerCert = C().path("resp-delegated.pem");
    spec.signerKey = C().path("ee.key");
    for (const Bytes& serial : serials) {
        SingleSpec s = Single(C().path("leaf-good.pem"), C().path("inter-ca.pem"));
        s.serial = serial;
        spec.singles.push_back(std::move(s));
    }
    return BuildResponse(spec);
}

// The CertID of single response `index` with another serial number.
CCertID WithSerial(const CResponse& r, DWORD index, const Bytes& serial)
{
    const CCertID id = r.get_SRCertID(index);
    return CCertID(id.get_hashAlgorithm(), id.get_issuerNameHash(), id.get_issuerKeyHash(), serial);
}

// Twenty-octet serials alike but for the last octet, as a hostile
// responder could send them.
std::vector<Bytes> AlikeSerials(unsigned count, BYTE prefix)
{
    std::vector<Bytes> out;
    for (unsigned i = 0; i < count; ++i) {
        Bytes s(20, prefix);
        s[19] = static_cast<BYTE>(i);
        out.push_back(std::move(s));
    }
    return out;
}

TEST(CertIDLookup, ManySinglesFindTheFirstOfEqualCertIDs)
{
    std::vector<Bytes> serials = AlikeSerials(40, 0x3C);
    serials.push_back(serials[7]);   // the same certificate again
    serials.push_back(serials[39]);
    // A short one among long ones: the two above are now at 41 and 42, the
    // last of the forty at 40.
    serials.insert(serials.begin() + 20, Bytes{0x01});
    CResponse r;
    ImportInto(r, ManySingles(serials));
    ASSERT_EQ(r.get_SRNumber(), 43u);

    struct Case {
        const char* what;
        Bytes serial;
        DWORD expected;
    };
    Bytes lastByteOff = serials[0];
    lastByteOff[19] = 0xEE;
    Bytes firstByteOff = serials[0];
    firstByteOff[0] = 0x3D;
    const std::vector<Case> cases = {
        {"the first", serials[0], 0},
        {"before the short one", serials[19], 19},
        {"the short one", {0x01}, 20},
        {"after the short one", serials[21], 21},
        {"twice, first at 7", serials[41], 7},
        {"twice, first at 40", serials[42], 40},
        {"the last byte differs", lastByteOff, kNoSingleResponse},
        {"the first byte differs", firstByteOff, kNoSingleResponse},
        {"a shorter number", Bytes(serials[0].begin() + 1, serials[0].end()), kNoSingleResponse},
        {"zero", {0x00}, kNoSingleResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.get_SRIndexByCertID(WithSerial(r, 0, c.serial)), c.expected);
    }
    // Every one of the response's own CertIDs names its first occurrence.
    for (DWORD i = 0; i < r.get_SRNumber(); ++i) {
        const DWORD first = i == 41 ? 7 : i == 42 ? 40 : i;
        EXPECT_EQ(r.get_SRIndexByCertID(r.get_SRCertID(i)), first) << i;
    }

    // The same serial under another issuer's hashes is another certificate.
    const CCertID id = r.get_SRCertID(0);
    Bytes otherKey(id.get_issuerKeyHash().begin(), id.get_issuerKeyHash().end());
    otherKey.back() ^= 1;
    EXPECT_EQ(r.get_SRIndexByCertID(CCertID(id.get_hashAlgorithm(), id.get_issuerNameHash(), otherKey, serials[0])),
              kNoSingleResponse);
    Bytes otherName(id.get_issuerNameHash().begin(), id.get_issuerNameHash().end());
    otherName.front() ^= 1;
    EXPECT_EQ(r.get_SRIndexByCertID(CCertID(id.get_hashAlgorithm(), otherName, id.get_issuerKeyHash(), serials[0])),
              kNoSingleResponse);
}

TEST(CertIDLookup, AnotherImportIsSearchedAnew)
{
    const std::vector<Bytes> serials = AlikeSerials(30, 0x11);
    std::vector<Bytes> reversed(serials.rbegin(), serials.rend());
    CResponse r;
    ImportInto(r, ManySingles(serials));
    const CCertID third = r.get_SRCertID(2);
    ASSERT_EQ(r.get_SRIndexByCertID(third), 2u);
    ImportInto(r, ManySingles(reversed));
    EXPECT_EQ(r.get_SRIndexByCertID(third), 27u);
    // Copies and assignments search their own response.
    CResponse copy(r);
    EXPECT_EQ(copy.get_SRIndexByCertID(third), 27u);
    CResponse assigned;
    ImportInto(assigned, ManySingles(serials));
    EXPECT_EQ(assigned.get_SRIndexByCertID(third), 2u);
    assigned = r;
    EXPECT_EQ(assigned.get_SRIndexByCertID(third), 27u);
    // A response of few single responses after a large one.
    ImportInto(r, ManySingles({serials[5], serials[2]}));
    EXPECT_EQ(r.get_SRIndexByCertID(third), 1u);
}

TEST(ResponsePolicy, ObjectsShareTheValuesOfOneLoad)
{
    PolicyHives hives;
    hives.SetMachine({"\"NocheckOCSPs\"=dword:1", "[NocheckOCSPs]", "\"1\"=\"AA BB\""});
    CResponse first;
    ImportInto(first, C().Response("good"));
    const CResponse second;
    const CResponse copy(first);
    EXPECT_EQ(ImplOf(first).policy, Detail::CResponseAccess::impl(second).policy);
    EXPECT_EQ(ImplOf(first).policy, Detail::CResponseAccess::impl(copy).policy);
    EXPECT_TRUE(ImplOf(first).policy->nocheckOCSPs.Contains(u"AABB"));

    // A change of the hive reaches the objects made or copied after it;
    // those made before keep the values they were made with.
    hives.SetMachine({"\"NocheckOCSPs\"=dword:1", "[NocheckOCSPs]", "\"1\"=\"CC DD\""});
    const CResponse later;
    const CResponse laterCopy(first);
    for (const CResponse* r : {&later, &laterCopy}) {
        const auto& policy = *Detail::CResponseAccess::impl(*r).policy;
        EXPECT_TRUE(policy.nocheckOCSPs.Contains(u"CCDD"));
        EXPECT_FALSE(policy.nocheckOCSPs.Contains(u"AABB"));
    }
    EXPECT_TRUE(ImplOf(first).policy->nocheckOCSPs.Contains(u"AABB"));
    EXPECT_EQ(laterCopy.get_SRNumber(), 1u);
}

}  // namespace
}  // namespace qvtest::response
