// The chain engine's form for callers inside the library: it throws instead
// of setting the thread's last error, so nothing has to turn an exception
// into an error code and back. CertGetCertificateChain wraps it.
#pragma once

#include <quorvex/platform/crypt.h>

#include "platform/crypt/owners.h"

#include <cstddef>

namespace Velkaro::Crypt {

// The longest path the engine follows (certificates, the end certificate and
// the root included); a longer one is reported as a partial chain. As
// OpenSSL's default verification depth: no real hierarchy comes near it, and
// it bounds what a crafted set of certificates can make the engine do.
inline constexpr std::size_t kMaxChainDepth = 100;

// At most this many signatures are verified for one chain, and at most
// kMaxFailedSignatureChecks of them may fail: past either bound the engine
// stops looking for further paths and reports the best one it has (an issuer
// it has not verified counts as one whose signature does not verify). A set
// of certificates from outside can hold any number of look-alike issuers;
// these bounds keep a build to a few milliseconds whatever it holds.
inline constexpr int kMaxSignatureChecks = 2 * static_cast<int>(kMaxChainDepth) + 8;
inline constexpr int kMaxFailedSignatureChecks = 8;

// CertGetCertificateChain's work (its comment says what the chain holds);
// throws CAtlException (E_INVALIDARG for a null certificate or a non-null
// pvReserved, E_OUTOFMEMORY, ...). `engine` may be HCCE_CURRENT_USER (the
// default engine).
UniqueChainContext BuildChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const FILETIME* time,
                              HCERTSTORE additionalStore, const CERT_CHAIN_PARA* para, DWORD flags);

// Drops the chains the default engine (built-in or set) has kept, as at
// the start of the process: for measuring what a first build costs.
void ForgetKeptChains();

}  // namespace Velkaro::Crypt
