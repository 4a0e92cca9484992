// What the quorvex tool takes from the library beyond requests and
// responses: the administrator's part of the public interface, under the
// tool's own names.
#pragma once

#include <quorvex/Administration.h>

namespace quorvex::tool {

using Velkaro::Administration::AddressCarriesPassword;
using Velkaro::Administration::EnableTraceForRun;
using Velkaro::Administration::HiveInfo;
using Velkaro::Administration::HiveProblems;
using Velkaro::Administration::HiveStates;
using Velkaro::Administration::IsIssuerOf;
using Velkaro::Administration::LoadPolicyListing;
using Velkaro::Administration::PolicyListing;
using Velkaro::Administration::PolicyValue;
using Velkaro::Administration::ToUtf8;
using Velkaro::Administration::ToWide;
using Velkaro::Administration::WithoutUserInfo;

}  // namespace quorvex::tool
