#include "foundation/algorithm_notes.h"

#include "foundation/trace.h"
#include "platform/crypt/digest.h"

#include <string>

namespace Velkaro {

void TraceUnavailableAlgorithm(std::string_view oid) noexcept
{
    // Every GOST algorithm lives under the Russian arc 1.2.643.
    if (oid.substr(0, 8) != "1.2.643." || Crypt::GostAvailable())
        return;
    try {
        const std::string text(oid);
        VKTRACE(1,
                L"The GOST algorithm %hs needs OpenSSL's GOST engine, which is not installed (Debian package "
                L"libengine-gost-openssl).\n",
                text.c_str());
    } catch (...) {
        // A line that cannot be written is lost, never the caller's error.
    }
}

}  // namespace Velkaro
