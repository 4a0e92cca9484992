/*
 * Encodes and decodes OCSP requests and responses with the identifiers they carry, signs requests,
 * and checks signatures on both. Decoding runs from the outer message inwards: the top level
 * settles one shared buffer, nested parts keep views into it, and the result is moved over the
 * object once everything has passed. A request keeps the bytes it was decoded from, and encode
 * returns them until a setter calls Changed, which drops them together with the signature; signing
 * therefore comes after the setters. A response takes two steps: CResponseMessage yields a type
 * and raw bytes, and CBasicResponse decodes those bytes separately.
 */
#include <quorvex/msg/ocsp.h>
#include <quorvex/base/error.h>

#include "msg/asn1_internal.h"
#include "msg/ocsp_internal.h"
#include "base/certificate.h"
#include "platform/crypt/digest.h"

namespace Velkaro::PKI::OCSP {

using ASN1::CAlgorithmIdentifierEx;
using ASN1::CExtensions;
using ASN1::detail::Own;
using ASN1::detail::Same;
using DER::Reader;
using DER::Writer;

namespace {

// What a tag number means depends on the place: kTag1 is the requestor name in a request, the name
// form in a responder ID, the revoked state in a certificate status and the extensions in a
// response.
constexpr DER::Tag kTag0 = DER::ContextConstructed(0);
constexpr DER::Tag kTag1 = DER::ContextConstructed(1);
constexpr DER::Tag kTag2 = DER::ContextConstructed(2);
constexpr DER::Tag kTag3 = DER::ContextConstructed(3);

// version [0] EXPLICIT Version DEFAULT v1: v1 itself must be left out.
DWORD ReadVersion(Reader& r)
{
    // An absent field means v1, whose number is 0.
    if (!r.Peek(kTag0))
        return 0;
    const BYTE* at = r.rest().data();
    Reader v(r.Read(kTag0));
    const std::uint64_t version = v.ReadUint64();
    v.ExpectEnd();
    // Zero is the default and DER does not allow it to be written out. The upper limit guards the
    // cast: 0x100000000 would be cut to 0 and pass for v1. For example, A0 03 02 01 01 gives
    // version 1.
    if (version == 0 || version > 0xFFFFFFFFu)
        DER::ThrowCorrupt(at);
    return static_cast<DWORD>(version);
}

void WriteVersion(Writer& w, DWORD version)
{
    if (version != 0)
        w.Add(kTag0, [&] { w.AddUint64(version); });
}

// A signature BIT STRING: whole bytes only.
CBytes ReadSignatureBits(Reader& r)
{
    unsigned unused = 0;
    // Taken before the read, so that the error points at the tag of the bit string.
    const BYTE* at = r.rest().data();
    const CBytes bits = r.ReadBitString(DER::kBitString, &unused);
    if (unused != 0)
        DER::ThrowCorrupt(at);
    return bits;
}

// certs [0] EXPLICIT SEQUENCE OF Certificate. Each entry is checked to be
// one SEQUENCE; parsing the certificate is left to whoever uses it. The
// entries are counted first, by their headers alone: every one kept costs
// its user a parse and, as a candidate signer, a signature check.
void ReadCertificates(Reader& r, CCertificateList& out)
{
    Reader wrapper(r.Read(kTag0));
    Reader list(wrapper.Read(DER::kSequence));
    wrapper.ExpectEnd();
    std::size_t count = 0;
    // The walk uses a copy of the reader, so list still stands at the first entry for the loop
    // below. Exactly kMaxCarriedCertificates entries pass; the next one throws before anything is
    // stored.
    for (Reader counting = list; !counting.empty(); counting.Read(DER::kSequence))
        if (++count > kMaxCarriedCertificates)
            ThrowHResult(CRYPT_E_ASN1_LARGE);
    while (!list.empty()) {
        CBytes tlv;
        list.Read(DER::kSequence, tlv);
        out.push_back(tlv);
    }
}

void WriteCertificates(Writer& w, const CCertificateList& certs)
{
    w.Add(kTag0, [&] {
        w.Add(DER::kSequence, [&] {
            for (CBytes c : certs)
                w.AddRaw(c);
        });
    });
}

// [n] EXPLICIT Extensions OPTIONAL, read into `out` when the tag is there.
void ReadOptionalExtensions(Reader& r, DER::Tag tag, const CBuffer& keep, std::optional<CExtensions>& out)
{
    // Leaves out unset when the tag is absent, so a caller can tell no extensions from some. Once
    // the tag is there, the list must hold at least one, or the read throws.
    if (!r.Peek(tag))
        return;
    Reader e(r.Read(tag));
    ASN1::detail::ReadExtensions(e, keep, out.emplace());
    e.ExpectEnd();
}

// What follows the signed data in both signed messages: signatureAlgorithm,
// the signature BIT STRING and certs [0] EXPLICIT SEQUENCE OF Certificate
// OPTIONAL, to the end of `r`.
void ReadSignatureFields(Reader& r, const CBuffer& keep, CAlgorithmIdentifierEx& alg, CBytes& signature,
                         CCertificateList& certs, bool& hasCerts, DER::Field& field)
{
    // The caller's field object is used, so an error is named within the message being decoded.
    // certs and hasCerts are only added to or set, never cleared, so they must come from a fresh
    // object.
    field.At("signatureAlgorithm");
    ASN1::detail::ReadAlgorithm(r, keep, alg);
    field.At("signature");
    signature = ReadSignatureBits(r);
    field.At("certs");
    if (r.Peek(kTag0)) {
        ReadCertificates(r, certs);
        hasCerts = true;
    }
    field.At(nullptr);
    r.ExpectEnd();
}

// The certificate is parsed only for its public key. A true result says that this key made the
// signature over these bytes; dates, chain and the right to sign for a responder are not looked at
// here and remain the caller's task.
bool VerifyWith(const CAlgorithmIdentifierEx& alg, CBytes signedBytes, CBytes signature, CBytes certDer)
{
    X509::CertificateFields cert;
    X509::ParseCertificate(certDer, cert);
    return Crypt::Verify(alg.get_algorithm(), alg.get_parameters(), cert.subjectPublicKeyInfo, signedBytes,
                         signature);
}

}  // namespace

// --- CCertID ----------------------------------------------------------------

CCertID::CCertID(const CAlgorithmIdentifierEx& hashAlgorithm, CBytes certDer, CBytes issuerDer)
{
    // Both hashes come from the issuer's certificate and only the serial number from the
    // certificate asked about. Nothing here compares the two, so the caller must pass a matching
    // pair.
    X509::CertificateFields cert, issuer;
    X509::ParseCertificate(certDer, cert);
    X509::ParseCertificate(issuerDer, issuer);
    const Crypt::Digest nameHash = Crypt::Hash(hashAlgorithm.get_algorithm(), issuer.subject);
    // Hashes the public key itself and not subjectPublicKeyInfo, because OCSP defines the key hash
    // without the algorithm identifier around the key.
    const Crypt::Digest keyHash = Crypt::Hash(hashAlgorithm.get_algorithm(), issuer.publicKey);
    *this = CCertID(hashAlgorithm, nameHash.span(), keyHash.span(), cert.serialNumber);
}

CCertID::CCertID(const CAlgorithmIdentifierEx& hashAlgorithm, CBytes issuerNameHash, CBytes issuerKeyHash,
                 CBytes serialNumber)
    : m_hashAlgorithm(hashAlgorithm)
{
    // The serial is brought to its shortest form. An empty one stays empty instead of becoming 00,
    // so that a missing serial and serial zero remain different; operator== relies on this.
    CBlob serial;
    if (!serialNumber.empty())
        serial = ASN1::CBigInteger(serialNumber).encode();
    // Name hash, key hash and serial are packed into one buffer, and the three members are slices
    // of it. With two 20-byte hashes and a 3-byte serial the buffer has 43 bytes and the slices
    // start at 0, 20 and 40.
    auto buf = std::make_shared<std::vector<BYTE>>();
    buf->reserve(issuerNameHash.size() + issuerKeyHash.size() + serial.cbData());
    buf->insert(buf->end(), issuerNameHash.begin(), issuerNameHash.end());
    buf->insert(buf->end(), issuerKeyHash.begin(), issuerKeyHash.end());
    buf->insert(buf->end(), serial.bytes().begin(), serial.bytes().end());
    // Taken after the last insert, since a vector that grows may move its data and leave earlier
    // pointers dangling.
    const BYTE* p = buf->data();
    m_nameHash = CBytes(p, issuerNameHash.size());
    m_keyHash = CBytes(p + issuerNameHash.size(), issuerKeyHash.size());
    m_serial = CBytes(p + issuerNameHash.size() + issuerKeyHash.size(), serial.cbData());
    m_keep = std::move(buf);
}

namespace {

// A CertID written in place: a request writes its CertIDs straight into its
// own encoding rather than through a buffer each.
void WriteCertID(Writer& w, const CCertID& id)
{
    // An unset CertID would otherwise be written as a sequence of empty fields, which no responder
    // could match to a certificate.
    if (id.empty())
        ThrowHResult(E_INVALIDARG);
    w.Add(DER::kSequence, [&] {
        ASN1::detail::WriteAlgorithm(w, id.get_hashAlgorithm());
        w.AddOctetString(id.get_issuerNameHash());
        w.AddOctetString(id.get_issuerKeyHash());
        w.AddIntegerBytes(id.get_serialNumber());
    });
}

}  // namespace

CBlob CCertID::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    WriteCertID(w, *this);
    return CBlob(std::move(out));
}

void CCertID::decode(CBytes der) { decode(nullptr, der); }

void CCertID::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("CertID", der);
    Reader r = DER::ReadSingle(der);
    CAlgorithmIdentifierEx alg;
    field.At("hashAlgorithm");
    ASN1::detail::ReadAlgorithm(r, buf, alg);
    field.At("issuerNameHash");
    const CBytes nameHash = r.Read(DER::kOctetString);
    field.At("issuerKeyHash");
    const CBytes keyHash = r.Read(DER::kOctetString);
    field.At("serialNumber");
    const CBytes serial = r.ReadIntegerBytes();
    // Clears the field name, so that trailing bytes are reported for the CertID as a whole and not
    // for its serial number.
    field.At(nullptr);
    r.ExpectEnd();
    m_hashAlgorithm = std::move(alg);
    m_nameHash = nameHash;
    m_keyHash = keyHash;
    m_serial = serial;
    m_keep = std::move(buf);
}

// Algorithm parameters are left out of the comparison, as one side may write NULL where the other
// writes nothing for the same hash. Serials are compared by value, with emptiness checked first
// because SameInteger takes empty as zero. Two IDs of one certificate made with different hash
// algorithms are not equal.
bool operator==(const CCertID& a, const CCertID& b) noexcept
{
    return std::string_view(a.m_hashAlgorithm.get_algorithm()) == b.m_hashAlgorithm.get_algorithm() &&
           Same(a.m_nameHash, b.m_nameHash) && Same(a.m_keyHash, b.m_keyHash) &&
           a.m_serial.empty() == b.m_serial.empty() && ASN1::SameInteger(a.m_serial, b.m_serial);
}

// --- CReqCert ---------------------------------------------------------------

CBlob CReqCert::encode() const
{
    if (m_type == Type::certID)
        return m_certID.encode();
    // The other forms are given back as they were decoded, with their outer context tag.
    return CBlob(m_other);
}

void CReqCert::decode(CBytes der) { decode(nullptr, der); }

void CReqCert::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    Reader r(der);
    // A plain SEQUENCE is a CertID; the other forms are told apart by an explicit context tag from
    // 0 to 3.
    const DER::Tag tag = r.PeekTag();
    if (tag == DER::kSequence) {
        CCertID id;
        id.decode(buf, der);
        m_type = Type::certID;
        m_certID = std::move(id);
        m_other = {};
        // The CertID holds the buffer itself, so this object does not need a second reference to
        // it.
        m_keep.reset();
        return;
    }
    Type type;
    Reader inner(r.Read(tag));
    r.ExpectEnd();
    // The cases only check their contents and throw away what they parse. What is kept is the
    // whole element in m_other, which encode returns unchanged.
    switch (tag) {
    case kTag0: {  // IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }
        type = Type::issuerSerial;
        Reader ias = inner.ReadSequence();
        X509::ReadName(ias);
        ias.ReadIntegerBytes();
        ias.ExpectEnd();
        break;
    }
    case kTag1: {
        type = Type::pKCert;
        CBytes tlv;
        inner.Read(DER::kSequence, tlv);
        X509::CertificateFields cert;
        X509::ParseCertificate(tlv, cert);
        break;
    }
    case kTag2: {
        type = Type::name;
        DER::Tag t;
        CBytes tlv;
        inner.ReadAny(t, &tlv);
        ASN1::CGeneralName name;
        name.decode(buf, tlv);
        break;
    }
    case kTag3:
        type = Type::certHash;
        inner.Read(DER::kOctetString);
        break;
    default:
        DER::ThrowBadTag(der.data());
    }
    inner.ExpectEnd();
    m_type = type;
    // Clears a CertID left from an earlier decode, so that it cannot sit beside the new form.
    m_certID = CCertID();
    m_other = der;
    m_keep = std::move(buf);
}

// --- CSingleRequest ---------------------------------------------------------

void CSingleRequest::put_singleRequestExtensions(const CExtensions* exts)
{
    // An empty list is stored as no list, because WriteExtensions throws on an empty one and the
    // optional field has to be left out.
    if (exts == nullptr || exts->empty())
        m_exts.reset();
    else
        m_exts = *exts;
}

namespace {

void WriteSingleRequest(Writer& w, const CSingleRequest& sr)
{
    w.Add(DER::kSequence, [&] {
        if (const CCertID* id = sr.get_reqCert().get_certID())
            WriteCertID(w, *id);
        else
            w.AddRaw(sr.get_reqCert().encode());
        if (const CExtensions* exts = sr.get_singleRequestExtensions())
            w.Add(kTag0, [&] { ASN1::detail::WriteExtensions(w, *exts); });
    });
}

}  // namespace

CBlob CSingleRequest::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    WriteSingleRequest(w, *this);
    return CBlob(std::move(out));
}

void CSingleRequest::decode(CBytes der) { decode(nullptr, der); }

void CSingleRequest::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("Request", der);
    Reader r = DER::ReadSingle(der);
    CSingleRequest sr;
    DER::Tag tag;
    CBytes tlv;
    field.At("reqCert");
    // Read with any tag, since the tag is what CReqCert::decode uses to choose between its forms.
    r.ReadAny(tag, &tlv);
    sr.m_reqCert.decode(buf, tlv);
    field.At("singleRequestExtensions");
    ReadOptionalExtensions(r, kTag0, buf, sr.m_exts);
    field.At(nullptr);
    r.ExpectEnd();
    *this = std::move(sr);
}

// --- CRequestMessage --------------------------------------------------------

void CRequestMessage::Changed() noexcept
{
    // Everything tied to the earlier encoding goes at once. If m_der stayed, encode would return
    // the old bytes and ignore the change; if the signature stayed, it would cover fields that no
    // longer match. Each setter here that changes the content must end with this call.
    m_der = {};
    m_tbs = {};
    m_signed = false;
    m_hasCerts = false;
    m_sigAlg = CAlgorithmIdentifierEx();
    m_signature = {};
    m_certs.clear();
}

// Null both when there is no requestor and when it is some other kind of name. The pointer is to a
// member, so it does not outlive the message, and a later setter changes what it points to.
const CBytes* CRequestMessage::get_requestorName() const noexcept
{
    return !m_requestor.empty() && m_requestor.get_type() == ASN1::CGeneralName::Type::directoryName
               ? &m_requestorName
               : nullptr;
}

void CRequestMessage::put_requestorName(CBytes nameDer)
{
    ASN1::CGeneralName name;
    // Empty input leaves the name unset, which removes the requestor from the request.
    if (!nameDer.empty())
        name.put_directoryName(nameDer);
    put_requestorGeneralName(&name);
}

void CRequestMessage::put_requestorGeneralName(const ASN1::CGeneralName* name)
{
    m_requestor = name ? *name : ASN1::CGeneralName();
    // This is a view into the requestor's bytes, so it is taken from the member just assigned and
    // must be renewed whenever m_requestor changes.
    m_requestorName = !m_requestor.empty() && m_requestor.get_type() == ASN1::CGeneralName::Type::directoryName
                          ? m_requestor.get_value()
                          : CBytes();
    Changed();
}

void CRequestMessage::put_requestList(const CSingleRequestList& list)
{
    m_requests = list;
    Changed();
}

void CRequestMessage::put_requestList(CSingleRequestList&& list)
{
    m_requests = std::move(list);
    Changed();
}

void CRequestMessage::put_requestExtensions(const CExtensions* exts)
{
    // As with the extensions of a single request, empty is stored as absent.
    if (exts == nullptr || exts->empty())
        m_exts.reset();
    else
        m_exts = *exts;
    Changed();
}

namespace {

// TBSRequest ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//   requestorName [1] EXPLICIT GeneralName OPTIONAL, requestList SEQUENCE OF
//   Request, requestExtensions [2] EXPLICIT Extensions OPTIONAL }
// `requests` and `extensions` write the contents of the list and of the
// Extensions; `extensions` is called only when `hasExtensions`.
template <class Requests, class Extensions>
void WriteTbsRequest(Writer& w, DWORD version, const ASN1::CGeneralName& requestor, Requests&& requests,
                     bool hasExtensions, Extensions&& extensions)
{
    // Used both for a full message and for EncodeUnsignedRequest, which keeps the field order and
    // the optional tags the same in the two.
    w.Add(DER::kSequence, [&] {
        WriteVersion(w, version);
        if (!requestor.empty())
            w.Add(kTag1, [&] { w.AddRaw(requestor.encode()); });
        w.Add(DER::kSequence, requests);
        if (hasExtensions)
            w.Add(kTag2, extensions);
    });
}

}  // namespace

void CRequestMessage::EncodeTbs(std::vector<BYTE>& out) const
{
    // Bytes that were decoded or signed are copied as they are. Encoding the fields again might
    // give other bytes for the same content, and the signature would no longer fit. The output is
    // appended to, not replaced.
    if (!m_tbs.empty()) {
        out.insert(out.end(), m_tbs.begin(), m_tbs.end());
        return;
    }
    Writer w(out);
    WriteTbsRequest(
        w, m_version, m_requestor,
        [&] {
            for (const CSingleRequest& sr : m_requests)
                WriteSingleRequest(w, sr);
        },
        m_exts.has_value(), [&] { ASN1::detail::WriteExtensions(w, *m_exts); });
}

CBlob detail::EncodeUnsignedRequest(std::span<const CCertID> certIDs, std::span<const ExtensionView> extensions)
{
    std::vector<BYTE> out;
    // An estimate that spares most regrowth, 224 bytes for one CertID. It is not a limit; a longer
    // request still grows the vector.
    out.reserve(128 + 96 * certIDs.size());
    Writer w(out);
    const ASN1::CGeneralName noRequestor;
    w.Add(DER::kSequence, [&] {
        WriteTbsRequest(
            w, 0, noRequestor,
            [&] {
                // Each CertID gets a Request sequence around it, with no extensions of its own.
                for (const CCertID& id : certIDs)
                    w.Add(DER::kSequence, [&] { WriteCertID(w, id); });
            },
            !extensions.empty(),
            [&] {
                // WriteTbsRequest adds only the [2] tag, so the Extensions sequence has to be
                // opened here. With no extensions this is not called and the field is absent.
                w.Add(DER::kSequence, [&] {
                    for (const ExtensionView& e : extensions)
                        ASN1::detail::WriteExtension(w, e.oid, e.critical, e.value);
                });
            });
    });
    return CBlob(std::move(out));
}

CBlob CRequestMessage::get_tbsRequest() const
{
    std::vector<BYTE> out;
    EncodeTbs(out);
    return CBlob(std::move(out));
}

CBlob CRequestMessage::encode() const
{
    // A decoded or signed message goes out exactly as held, which keeps its signature valid.
    if (!m_der.empty())
        return CBlob(m_der);
    std::vector<BYTE> out;
    out.reserve(512);
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        // EncodeTbs opens a second Writer on the same vector, so its bytes land inside the
        // sequence that w has open.
        EncodeTbs(out);
        if (m_signed) {
            w.Add(kTag0, [&] {
                w.Add(DER::kSequence, [&] {
                    ASN1::detail::WriteAlgorithm(w, m_sigAlg);
                    w.AddBitString(m_signature);
                    // The flag decides and not the length of the list, so a certs field that was
                    // present but empty remains present.
                    if (m_hasCerts)
                        WriteCertificates(w, m_certs);
                });
            });
        }
    });
    return CBlob(std::move(out));
}

void CRequestMessage::sign(const Crypt::CKey& key, DWORD /*keySpec*/, const CAlgorithmIdentifierEx& signatureAlgorithm,
                           const CBlobList& certificates)
{
    // The bytes are encoded once, and the same vector is both signed and written into the message,
    // so the two cannot differ. On a message already signed, the held bytes are signed again and
    // the new signature takes the place of the old.
    std::vector<BYTE> tbs;
    EncodeTbs(tbs);
    const std::vector<BYTE> signature =
        Crypt::Sign(key, signatureAlgorithm.get_algorithm(), signatureAlgorithm.get_parameters(), tbs);
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        w.AddRaw(tbs);
        w.Add(kTag0, [&] {
            w.Add(DER::kSequence, [&] {
                ASN1::detail::WriteAlgorithm(w, signatureAlgorithm);
                w.AddBitString(signature);
                // Without certificates the optional field is left out altogether, not written as
                // an empty sequence.
                if (!certificates.empty()) {
                    w.Add(kTag0, [&] {
                        w.Add(DER::kSequence, [&] {
                            for (const CBlob& c : certificates)
                                w.AddRaw(c.span());
                        });
                    });
                }
            });
        });
    });
    // Reading back what was just written gives every field a view into one
    // buffer, and fails here rather than at the responder should a carried
    // certificate not be one DER element.
    CRequestMessage signedMessage;
    // Passing this buffer as keep saves decode from making another copy. The object is replaced
    // only after the decode has passed, so a failure leaves it as it was.
    const CBuffer buf = ASN1::MakeBuffer(out);
    signedMessage.decode(buf, CBytes(buf->data(), buf->size()));
    *this = std::move(signedMessage);
}

bool CRequestMessage::verify(CBytes signerCertDer) const
{
    if (!m_signed)
        return false;
    std::vector<BYTE> tbs;
    // The check runs over the bytes as held, if there are any. Otherwise they are encoded into
    // tbs, which is declared outside the block because signedBytes still points into it at the
    // final call.
    CBytes signedBytes = m_tbs;
    if (signedBytes.empty()) {
        EncodeTbs(tbs);
        signedBytes = tbs;
    }
    return VerifyWith(m_sigAlg, signedBytes, m_signature, signerCertDer);
}

void CRequestMessage::decode(CBytes der) { decode(nullptr, der); }

void CRequestMessage::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    CRequestMessage m;
    DER::Field field("OCSPRequest", der);
    Reader outer = DER::ReadSingle(der);
    field.At("tbsRequest");
    // m_tbs receives the whole element with tag and length, because that is what the signature
    // covers. The reader sees only the contents.
    Reader tbs(outer.Read(DER::kSequence, m.m_tbs));
    {
        // The block limits the life of this field name, so that the fields after it are reported
        // under the outer message again.
        DER::Field tbsField("TBSRequest");
        tbsField.At("version");
        m.m_version = ReadVersion(tbs);
        tbsField.At("requestorName");
        if (tbs.Peek(kTag1)) {
            Reader g(tbs.Read(kTag1));
            DER::Tag tag;
            CBytes tlv;
            g.ReadAny(tag, &tlv);
            g.ExpectEnd();
            m.m_requestor.decode(buf, tlv);
            if (m.m_requestor.get_type() == ASN1::CGeneralName::Type::directoryName)
                m.m_requestorName = m.m_requestor.get_value();
        }
        tbsField.At("requestList");
        Reader list(tbs.Read(DER::kSequence));
        while (!list.empty()) {
            CBytes tlv;
            list.Read(DER::kSequence, tlv);
            // Each request is decoded against the shared buffer, so a long list does not cost a
            // copy per entry.
            m.m_requests.emplace_back().decode(buf, tlv);
        }
        tbsField.At("requestExtensions");
        ReadOptionalExtensions(tbs, kTag2, buf, m.m_exts);
        tbsField.At(nullptr);
        tbs.ExpectEnd();
    }
    field.At("optionalSignature");
    // The signature sits behind an explicit [0] with a sequence of its own, unlike in a basic
    // response. Without it m_signed stays false and verify returns false.
    if (outer.Peek(kTag0)) {
        Reader wrapper(outer.Read(kTag0));
        Reader sig(wrapper.Read(DER::kSequence));
        wrapper.ExpectEnd();
        DER::Field sigField("Signature");
        ReadSignatureFields(sig, buf, m.m_sigAlg, m.m_signature, m.m_certs, m.m_hasCerts, sigField);
        m.m_signed = true;
    }
    field.At(nullptr);
    outer.ExpectEnd();
    // From here on encode returns these bytes until a setter changes the message.
    m.m_der = der;
    m.m_keep = std::move(buf);
    *this = std::move(m);
}

// --- CResponseMessage -------------------------------------------------------

CResponseMessage::CResponseMessage(ResponseStatus status, const char* responseType, CBytes response)
    : m_status(status)
{
    // Without a type there are no response bytes, and the response argument is ignored. An error
    // status is normally sent in this form.
    if (responseType) {
        std::vector<BYTE> tmp;
        // The converted OID is thrown away; the conversion only serves to test the text.
        if (!DER::OidFromText(responseType, tmp))
            ThrowHResult(E_INVALIDARG);
        m_type = responseType;
        m_hasBytes = true;
        m_keep = ASN1::MakeBuffer(response);
        m_response = CBytes(m_keep->data(), m_keep->size());
    }
}

CBlob CResponseMessage::encode() const
{
    std::vector<BYTE> out;
    out.reserve(m_response.size() + 32);
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        w.AddEnumerated(static_cast<std::uint32_t>(m_status));
        // Presence follows the flag and not the status or the length, so an empty response under a
        // given type is still written.
        if (m_hasBytes)
            w.Add(kTag0, [&] {
                w.Add(DER::kSequence, [&] {
                    w.AddOid(m_type.c_str());
                    w.AddOctetString(m_response);
                });
            });
    });
    return CBlob(std::move(out));
}

void CResponseMessage::decode(CBytes der) { decode(nullptr, der); }

void CResponseMessage::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    CResponseMessage m;
    DER::Field field("OCSPResponse", der);
    Reader r = DER::ReadSingle(der);
    field.At("responseStatus");
    m.m_status = static_cast<ResponseStatus>(r.ReadEnumerated());
    field.At("responseBytes");
    // The response bytes are optional whatever the status says, so a user has to check for them
    // even when the status reports success.
    if (r.Peek(kTag0)) {
        Reader wrapper(r.Read(kTag0));
        Reader bytes(wrapper.Read(DER::kSequence));
        wrapper.ExpectEnd();
        DER::Field bytesField("ResponseBytes");
        bytesField.At("responseType");
        ASN1::detail::ReadOidText(bytes, m.m_type);
        bytesField.At("response");
        // Kept as raw contents. If the type names a basic response, these are the bytes for
        // CBasicResponse::decode.
        m.m_response = bytes.Read(DER::kOctetString);
        bytesField.At(nullptr);
        bytes.ExpectEnd();
        m.m_hasBytes = true;
    }
    field.At(nullptr);
    r.ExpectEnd();
    m.m_keep = std::move(buf);
    *this = std::move(m);
}

// --- CCertStatus, CSingleResponse -------------------------------------------

void CCertStatus::decode(CBytes der)
{
    // No buffer is taken, because only a type, a time and a reason are kept and no view into the
    // input remains.
    DER::Field field("CertStatus", der);
    Reader r(der);
    DER::Tag tag;
    const CBytes contents = r.ReadAny(tag);
    r.ExpectEnd();
    CCertStatus s;
    switch (tag) {
    // Both states are an implicit NULL, so good is 80 00 and unknown is 82 00. Any contents are an
    // error.
    case DER::ContextPrimitive(0):
    case DER::ContextPrimitive(2):
        if (!contents.empty())
            DER::ThrowCorrupt(der.data());
        s.m_type = tag == DER::ContextPrimitive(0) ? good : unknown;
        break;
    case kTag1: {
        s.m_type = revoked;
        // The [1] tag replaces the sequence tag of RevokedInfo, so the revocation time follows at
        // once without another header.
        Reader info(contents);
        DER::Field revokedField("RevokedInfo");
        revokedField.At("revocationTime");
        s.m_revocationTime = CDateTime::FromTicks(info.ReadGeneralizedTime());
        revokedField.At("revocationReason");
        if (info.Peek(kTag0)) {
            const BYTE* at = info.rest().data();
            Reader reason(info.Read(kTag0));
            const std::uint32_t code = reason.ReadEnumerated();
            reason.ExpectEnd();
            // The CRL reason codes run from 0 to 10, and 7 is not assigned.
            if (code > 10 || code == 7)
                DER::ThrowCorrupt(at);
            s.m_reason = static_cast<ASN1::CrlReason>(code);
        }
        info.ExpectEnd();
        break;
    }
    default:
        DER::ThrowBadTag(der.data());
    }
    *this = s;
}

void CSingleResponse::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    CSingleResponse sr;
    DER::Field field("SingleResponse", der);
    Reader r = DER::ReadSingle(der);
    DER::Tag tag;
    CBytes tlv;
    field.At("certID");
    // Although named certID, the element goes through CReqCert and may therefore also be one of
    // its tagged forms.
    r.ReadAny(tag, &tlv);
    sr.m_reqCert.decode(buf, tlv);
    field.At("certStatus");
    r.ReadAny(tag, &tlv);
    sr.m_status.decode(tlv);
    field.At("thisUpdate");
    sr.m_thisUpdate = CDateTime::FromTicks(r.ReadGeneralizedTime());
    field.At("nextUpdate");
    // When the field is absent m_nextUpdate keeps its initial value. In OCSP this means that newer
    // status information can be had at any time, so it must not be taken for an expiry time.
    if (r.Peek(kTag0)) {
        Reader n(r.Read(kTag0));
        sr.m_nextUpdate = CDateTime::FromTicks(n.ReadGeneralizedTime());
        n.ExpectEnd();
    }
    field.At("singleExtensions");
    ReadOptionalExtensions(r, kTag1, buf, sr.m_exts);
    field.At(nullptr);
    r.ExpectEnd();
    sr.m_der = der;
    sr.m_keep = std::move(buf);
    *this = std::move(sr);
}

// --- CResponderID -----------------------------------------------------------

CResponderID::CResponderID(Type type, CBytes value) : m_type(type)
{
    if (type != byName && type != byKey)
        ThrowHResult(E_INVALIDARG);
    if (type == byName) {
        // The decoded name is dropped; the step only makes sure that the value is one complete
        // Name. The value of a key ID is stored as given.
        ASN1::CName name;
        name.decode(value);
    }
    m_keep = ASN1::MakeBuffer(value);
    m_value = CBytes(m_keep->data(), m_keep->size());
}

// Builds the ID that a responder with this certificate would use, so that it can be compared with
// the one in a response. The key form is always SHA-1 over the public key, as OCSP fixes it,
// whatever hash the CertIDs use.
void CResponderID::fromCert(Type type, CBytes certDer)
{
    X509::CertificateFields cert;
    X509::ParseCertificate(certDer, cert);
    if (type == byName)
        *this = CResponderID(byName, cert.subject);
    else if (type == byKey)
        *this = CResponderID(byKey, Crypt::Hash(Crypt::kOidSha1, cert.publicKey).span());
    else
        ThrowHResult(E_INVALIDARG);
}

CBlob CResponderID::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    // The stored value differs by type: a name is kept as a whole element and written raw, while a
    // key hash is kept as bare contents and needs its OCTET STRING header added.
    if (m_type == byName)
        w.Add(kTag1, [&] { w.AddRaw(m_value); });
    else
        w.Add(kTag2, [&] { w.AddOctetString(m_value); });
    return CBlob(std::move(out));
}

void CResponderID::decode(CBytes der) { decode(nullptr, der); }

void CResponderID::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("ResponderID", der);
    Reader r(der);
    DER::Tag tag;
    Reader inner(r.ReadAny(tag));
    // Nothing may follow the tagged element; inner is checked for leftovers of its own after the
    // value is read.
    r.ExpectEnd();
    CBytes value;
    Type type;
    if (tag == kTag1) {
        type = byName;
        field.At("byName");
        value = X509::ReadName(inner);
    } else if (tag == kTag2) {
        type = byKey;
        field.At("byKey");
        value = inner.Read(DER::kOctetString);
    } else {
        DER::ThrowBadTag(der.data());
    }
    inner.ExpectEnd();
    m_type = type;
    m_value = value;
    m_keep = std::move(buf);
}

// Names are compared byte for byte, so the same name written with another string type, such as
// UTF8String for PrintableString, does not match.
bool operator==(const CResponderID& a, const CResponderID& b) noexcept
{
    return a.m_type == b.m_type && Same(a.m_value, b.m_value);
}

// --- CBasicResponse ---------------------------------------------------------

bool CBasicResponse::verify(CBytes signerCertDer) const
{
    // An object that was never decoded has nothing to judge, so this throws instead of returning
    // false, which is kept for a signature that does not fit.
    if (m_der.empty())
        ThrowHResult(OLE_E_BLANK);
    return VerifyWith(m_sigAlg, m_tbs, m_signature, signerCertDer);
}

void CBasicResponse::decode(CBytes der) { decode(nullptr, der); }

void CBasicResponse::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    CBasicResponse b;
    DER::Field field("BasicOCSPResponse", der);
    Reader outer = DER::ReadSingle(der);
    field.At("tbsResponseData");
    // Captured whole, with tag and length, since verify passes exactly these bytes as the signed
    // data.
    Reader tbs(outer.Read(DER::kSequence, b.m_tbs));
    {
        DER::Field tbsField("ResponseData");
        tbsField.At("version");
        b.m_version = ReadVersion(tbs);
        DER::Tag tag;
        CBytes tlv;
        tbsField.At("responderID");
        tbs.ReadAny(tag, &tlv);
        b.m_responderID.decode(buf, tlv);
        tbsField.At("producedAt");
        b.m_producedAt = CDateTime::FromTicks(tbs.ReadGeneralizedTime());
        tbsField.At("responses");
        Reader list(tbs.Read(DER::kSequence));
        while (!list.empty()) {
            list.Read(DER::kSequence, tlv);
            b.m_responses.emplace_back().decode(buf, tlv);
        }
        tbsField.At("responseExtensions");
        // Extensions have the tag [1] here, where a request uses [2].
        ReadOptionalExtensions(tbs, kTag1, buf, b.m_exts);
        tbsField.At(nullptr);
        tbs.ExpectEnd();
    }
    // The signature fields follow directly in the outer sequence, so the outer reader is passed
    // on. The call also makes sure that nothing comes after them, which is why there is no
    // ExpectEnd here.
    ReadSignatureFields(outer, buf, b.m_sigAlg, b.m_signature, b.m_certs, b.m_hasCerts, field);
    b.m_der = der;
    b.m_keep = std::move(buf);
    *this = std::move(b);
}

}  // namespace Velkaro::PKI::OCSP
