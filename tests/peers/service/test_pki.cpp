/*
 * Generates a throwaway OpenSSL certificate set for TLS tests. It contains a self-signed CA, a
 * CA-signed server certificate for local names, a CA-signed certificate for another name, and a
 * self-signed certificate with the local names that the CA does not vouch for. make_test_pki()
 * fills the paths in TestPki, makes four P-256 keys, builds each certificate with make_cert() and
 * writes them all as PEM. Any failure prints one line to stderr and returns false.
 */
#include "tests/peers/service/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace peer {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Incremented for each certificate made, so the certificates from one process get distinct serial
// numbers.
long g_serial = 1;

// Giving the context both issuer and subject lets values such as "hash" and "keyid:always" be
// computed from their keys. A self-signed certificate is passed as its own issuer.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, named cn, signed by issuer_key (self-signed when
// issuer is null).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const char* san) {
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    // Version value 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), g_serial++);
    // Valid from one hour before now until two days after.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    bool ok = true;
    if (ca) {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Only issued certificates get an authority key identifier, taken from the issuer's subject
    // key identifier.
    if (issuer)
        ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Signs with SHA-256 using the issuer's key, or with the certificate's own key when
    // self-signed.
    if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

bool write_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = PEM_write_X509(f, cert) == 1;
    // The fclose result counts too, so a failed final flush also reports false.
    return std::fclose(f) == 0 && ok;
}

bool write_key(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    // With no cipher and no password, the key is written unencrypted.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

bool make_test_pki(const std::string& dir, TestPki& pki, const std::string& extra_san) {
    // A slash is added only when needed: "pki" gives "pki/test-ca.pem", "pki/" is used as is, and
    // an empty dir puts the files in the current directory.
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    pki.dir = dir;
    pki.ca_cert = base + "test-ca.pem";
    pki.server_cert = base + "server.pem";
    pki.server_key = base + "server.key";
    pki.other_name_cert = base + "other-name.pem";
    pki.other_name_key = base + "other-name.key";
    pki.untrusted_cert = base + "untrusted.pem";
    pki.untrusted_key = base + "untrusted.key";

    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    Key other_key(EVP_EC_gen("P-256"));
    Key untrusted_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key || !other_key || !untrusted_key) {
        std::fprintf(stderr, "test pki: key generation failed\n");
        return false;
    }
    const char* local_san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    const std::string server_san =
        extra_san.empty() ? std::string(local_san) : std::string(local_san) + "," + extra_san;
    Cert ca = make_cert(ca_key.get(), "Vestorila Test CA", nullptr, nullptr, true, nullptr);
    if (!ca) {
        std::fprintf(stderr, "test pki: CA certificate failed\n");
        return false;
    }
    Cert server =
        make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, server_san.c_str());
    Cert other = make_cert(other_key.get(), "other.invalid", ca.get(), ca_key.get(), false,
                           "DNS:other.invalid");
    // Same names as the server certificate but self-signed, so only the trust in it differs.
    Cert untrusted =
        make_cert(untrusted_key.get(), "localhost", nullptr, nullptr, false, local_san);
    if (!server || !other || !untrusted) {
        std::fprintf(stderr, "test pki: server certificate failed\n");
        return false;
    }
    // Nothing is written until every certificate is made, but a failing write can leave earlier
    // files already written.
    if (!write_cert(pki.ca_cert, ca.get()) || !write_cert(pki.server_cert, server.get()) ||
        !write_key(pki.server_key, server_key.get()) ||
        !write_cert(pki.other_name_cert, other.get()) ||
        !write_key(pki.other_name_key, other_key.get()) ||
        !write_cert(pki.untrusted_cert, untrusted.get()) ||
        !write_key(pki.untrusted_key, untrusted_key.get())) {
        std::fprintf(stderr, "test pki: cannot write into %s\n", dir.c_str());
        return false;
    }
    return true;
}

}  // namespace peer
