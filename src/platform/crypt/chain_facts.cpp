/*
 * Walks a certificate's parsed extensions once and gathers what chain building asks of them in one
 * ChainFacts. ReadChainFacts picks a decoder for each extension by its OID. A decoding failure
 * sets `malformed` and the walk goes on, so facts read before and after it still count. The
 * authority key views point into the certificate's DER and must not outlive it, while the EKU OIDs
 * are copied as text.
 */
#include "platform/crypt/chain_facts.h"

#include <quorvex/base/error.h>

#include <algorithm>
#include <iterator>

namespace Velkaro::Crypt {

namespace {

// Whether `oid` is the certificate extension 2.5.29.`arc` (id-ce), by its
// three bytes: every certificate parsed is looked at, so this stays a
// compare.
bool IdCe(DER::Input oid, BYTE arc) noexcept
{
    return oid.size() == 3 && oid[0] == 0x55 && oid[1] == 0x1D && oid[2] == arc;
}

bool KnownExtension(const X509::CertExtension& e)
{
    // Known means only that a critical flag is accepted: of these arcs ReadChainFacts decodes 15,
    // 19, 35 and 37, and merely notes that 30 is present.
    static constexpr BYTE knownIdCe[] = {14, 15, 17, 18, 19, 30, 31, 32, 33, 35, 36, 37, 46, 54};
    if (e.oid.size() == 3)
        return std::any_of(std::begin(knownIdCe), std::end(knownIdCe), [&](BYTE arc) { return IdCe(e.oid, arc); });
    static const char* others[] = {"1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.1.11", "1.3.6.1.5.5.7.48.1.5"};
    return std::any_of(std::begin(others), std::end(others), [&](const char* oid) { return X509::OidIs(e.oid, oid); });
}

BasicConstraints ReadBasicConstraints(DER::Input value) noexcept
{
    BasicConstraints bc;
    bc.present = true;
    try {
        DER::Reader r = DER::ReadSingle(value);
        if (r.Peek(DER::kBoolean))
            bc.isCA = r.ReadBoolean();
        if (r.Peek(DER::kInteger)) {
            const auto n = r.ReadUint64();
            // Clamped before the cast: a huge value could turn negative, and -1 means no limit.
            // 5000 is kept as 1000.
            bc.pathLen = n > 1000 ? 1000 : static_cast<int>(n);
        }
        r.ExpectEnd();
    } catch (const CAtlException&) {
        bc.malformed = true;
    }
    return bc;
}

KeyUsage ReadKeyUsage(DER::Input value) noexcept
{
    KeyUsage ku;
    ku.present = true;
    try {
        DER::Reader r(value);
        unsigned unused = 0;
        const DER::Input bits = r.ReadBitString(DER::kBitString, &unused);
        r.ExpectEnd();
        if (!bits.empty())
            ku.bits = bits[0];
        // Octets 06 80 give 0x8006: keyCertSign and cRLSign from the first, decipherOnly from the
        // second.
        if (bits.size() > 1)
            ku.bits = static_cast<std::uint16_t>(ku.bits | bits[1] << 8);
    } catch (const CAtlException&) {
        ku.malformed = true;
        ku.bits = 0;
    }
    return ku;
}

}  // namespace

ChainFacts ReadChainFacts(const X509::CertificateFields& fields)
{
    ChainFacts f;
    for (const auto& e : fields.extensions) {
        if (e.critical && !KnownExtension(e))
            f.unsupportedCritical = true;
        try {
            if (IdCe(e.oid, 30)) {
                f.hasNameConstraints = true;
            } else if (IdCe(e.oid, 19)) {
                f.basicConstraints = ReadBasicConstraints(e.value);
                // The flag is sticky: a later extension that decodes does not clear an earlier
                // failure.
                f.malformed = f.malformed || f.basicConstraints.malformed;
            } else if (IdCe(e.oid, 15)) {
                f.keyUsage = ReadKeyUsage(e.value);
                f.malformed = f.malformed || f.keyUsage.malformed;
            } else if (IdCe(e.oid, 37)) {
                // Set before decoding, so a broken list still counts as present, with the OIDs
                // read up to the failure.
                f.hasEku = true;
                DER::Reader list = DER::ReadSingle(e.value);
                while (!list.empty())
                    f.eku.push_back(list.ReadOid());
            } else if (IdCe(e.oid, 35)) {
                DER::Reader aki = DER::ReadSingle(e.value);
                f.aki.present = true;
                DER::Input v;
                if (aki.ReadOptional(DER::ContextPrimitive(0), v))
                    f.aki.keyId = v;
                if (aki.ReadOptional(DER::ContextConstructed(1), v)) {
                    DER::Reader names(v);
                    while (!names.empty()) {
                        DER::Tag tag;
                        DER::Input inner = names.ReadAny(tag);
                        if (tag == DER::ContextConstructed(4) && f.aki.issuerName.empty()) {
                            DER::Reader dn(inner);
                            DER::Tag t;
                            DER::Input tlv;
                            dn.ReadAny(t, &tlv);
                            f.aki.issuerName = tlv;
                        }
                    }
                }
                if (aki.ReadOptional(DER::ContextPrimitive(2), v))
                    f.aki.serial = v;
                // Leftover data, such as fields out of order, throws here; what was stored before
                // stays.
                aki.ExpectEnd();
            }
        } catch (const CAtlException&) {
            f.malformed = true;
        }
    }
    return f;
}

}  // namespace Velkaro::Crypt
