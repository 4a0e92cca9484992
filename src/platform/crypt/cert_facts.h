// What a certificate's basic constraints and key usage say, read from our
// own parse of it, for the checks that need no more of the certificate than
// that (and so no OpenSSL view of it, whose key decoding costs more than
// the check).
#pragma once

#include "base/certificate.h"
#include "base/der.h"

#include <quorvex/base/error.h>

#include <cstdint>

namespace Velkaro::Crypt {

// Key usage bits as the BIT STRING carries them: the first octet in the
// low byte, the second (decipherOnly) above it.
inline constexpr std::uint16_t kKeyUsageDigitalSignature = 0x0080;
inline constexpr std::uint16_t kKeyUsageNonRepudiation = 0x0040;
inline constexpr std::uint16_t kKeyUsageKeyCertSign = 0x0004;
inline constexpr std::uint16_t kKeyUsageCrlSign = 0x0002;

// The extension id-ce-`arc` (2.5.29.arc), or null: matched on the OID's
// encoding, as these are looked up on every check.
inline const X509::CertExtension* FindIdCe(const X509::CertificateFields& f, BYTE arc) noexcept
{
    for (const auto& e : f.extensions)
        if (e.oid.size() == 3 && e.oid[0] == 0x55 && e.oid[1] == 0x1D && e.oid[2] == arc)
            return &e;
    return nullptr;
}

struct KeyUsage {
    bool present = false;
    bool malformed = false;
    std::uint16_t bits = 0;

    // Whether the key may be used for any of `usage`. No extension: no
    // limit. One we cannot read allows nothing: an unreadable limit is no
    // reason to drop the limit.
    bool Allows(std::uint16_t usage) const noexcept { return !present || (!malformed && (bits & usage) != 0); }
};

inline KeyUsage ReadKeyUsage(const X509::CertificateFields& f)
{
    KeyUsage ku;
    const X509::CertExtension* ext = FindIdCe(f, 15);
    if (!ext)
        return ku;
    ku.present = true;
    try {
        DER::Reader r(ext->value);
        unsigned unused = 0;
        const DER::Input bits = r.ReadBitString(DER::kBitString, &unused);
        r.ExpectEnd();
        if (!bits.empty())
            ku.bits = bits[0];
        if (bits.size() > 1)
            ku.bits = static_cast<std::uint16_t>(ku.bits | bits[1] << 8);
    } catch (const CAtlException&) {
        ku.malformed = true;
    }
    return ku;
}

struct BasicConstraints {
    bool present = false;
    bool malformed = false;
    bool isCA = false;  // false as well when the extension cannot be read
    std::uint64_t pathLen = 0;
    bool hasPathLen = false;
};

inline BasicConstraints ReadBasicConstraints(const X509::CertificateFields& f)
{
    BasicConstraints bc;
    const X509::CertExtension* ext = FindIdCe(f, 19);
    if (!ext)
        return bc;
    bc.present = true;
    try {
        DER::Reader r = DER::ReadSingle(ext->value);
        const bool isCA = r.Peek(DER::kBoolean) && r.ReadBoolean();
        if (r.Peek(DER::kInteger)) {
            bc.pathLen = r.ReadUint64();
            bc.hasPathLen = true;
        }
        r.ExpectEnd();
        bc.isCA = isCA;
    } catch (const CAtlException&) {
        bc.malformed = true;
        bc.hasPathLen = false;
    }
    return bc;
}

}  // namespace Velkaro::Crypt
