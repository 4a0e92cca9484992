// Trace lines that say why an algorithm cannot be run where the reason is a
// package an administrator can install.
#pragma once

#include <string_view>

namespace Velkaro {

// Called where an algorithm was refused as unknown (NTE_BAD_ALGID): for a
// GOST algorithm on a machine without OpenSSL's GOST engine, writes a line
// that names the package providing it. Writes nothing otherwise.
void TraceUnavailableAlgorithm(std::string_view oid) noexcept;

}  // namespace Velkaro
