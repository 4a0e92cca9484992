// The example hive of the documentation (docs/responder-lists.reg) loads as
// the documentation says: both lists switched on, entries normalised.
#include "response_support.h"

#include "platform/registry/registry.h"
#include "response/ResponsePolicy.h"

namespace qvtest::response {
namespace {

using Velkaro::PKI::CGPStrings;
using Velkaro::PKI::OCSP::Client::CResponsePolicy;

TEST(ResponderLists, TheDocumentedExampleHiveLoads)
{
    TempDir dir;
    // The documentation's file stands in as the machine hive, while the user hive is a name in the
    // fresh folder that nothing here writes. Whatever the policy loads therefore comes from the
    // documented example.
    Velkaro::RegSetHiveFilesForTesting((SourceDir() / "docs" / "responder-lists.reg").string(),
                                       (dir / "user.reg").string());
    CResponsePolicy policy;
    policy.LoadFromRegistry();
    // Both hives are pointed at names not created here, so that later tests in this process don't
    // read the example. The expectations below look at what the policy has already loaded.
    Velkaro::RegSetHiveFilesForTesting((dir / "gone-machine.reg").string(), (dir / "gone-user.reg").string());

    EXPECT_TRUE(policy.nocheckOCSPs.setted);
    EXPECT_TRUE(policy.authorizedOCSPs.setted);
    EXPECT_EQ(policy.nocheckOCSPs.strings,
              CGPStrings::Set({u"5C2D7A0E4B9F13C8A6D2E07F9B1C4A3D8E6F0E1A", u"3F9A01BC7D22E458C10F6B93A74ED5208C1BF602"}));
    EXPECT_EQ(policy.authorizedOCSPs.strings, CGPStrings::Set({u"A1B2C3D4E5F60718293A4B5C6D7E8F9001122334"}));
}

}  // namespace
}  // namespace qvtest::response
