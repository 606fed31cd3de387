/*
 * Builds X.509 certificates in memory through OpenSSL. The constructor makes a self-signed root,
 * and Issue() makes a new key and a certificate signed with the root's key. Both follow the same
 * order: NewCertificate() fills in the common fields, then come issuer name and extensions, and
 * the signature is last because it covers everything before it. Every OpenSSL result goes through
 * Check(), so a failed step ends in an exception and not in a half-built certificate.
 */
#include "test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace zelvor::testutil {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context supplies what some values are computed from: "hash" needs the subject's public key,
// "keyid:always" the issuer's key identifier. For the root, both arguments are the same
// certificate.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so the extension is still ours to free. Freeing it before the
  // check avoids a leak when the check throws.
  X509_EXTENSION_free(extension);
  Check(added == 1, "X509_add_ext");
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day. Issuer and
// signature are set by the caller.
CertificatePtr NewCertificate(EVP_PKEY* key, const char* common_name, long serial) {
  CertificatePtr certificate(X509_new());
  Check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  Check(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1, "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "notAfter");
  Check(X509_set_pubkey(cert, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) == 1,
        "subject");
  return certificate;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() : key_(NewKey()) {
  certificate_ = NewCertificate(key_.get(), "zelvor test root", 1);
  X509* cert = certificate_.get();
  Check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to be present on the root before Issue() runs, since "keyid:always" there copies this
  // identifier and fails without it.
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, so success is any positive value.
  Check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "X509_sign root");
}

ServerIdentity TestCertificateAuthority::Issue(const std::string& subject_alt_name) const {
  ServerIdentity identity{NewKey(), nullptr};
  identity.certificate = NewCertificate(identity.key.get(), "zelvor test server", 2);
  X509* cert = identity.certificate.get();
  Check(X509_set_issuer_name(cert, X509_get_subject_name(certificate_.get())) == 1, "issuer");
  AddExtension(cert, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, certificate_.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert, certificate_.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert, certificate_.get(), NID_authority_key_identifier, "keyid:always");
  AddExtension(cert, certificate_.get(), NID_subject_alt_name, subject_alt_name.c_str());
  Check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "X509_sign server");
  return identity;
}

void TestCertificateAuthority::WriteBundle(const std::filesystem::path& path) const {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "fopen CA bundle");
  const int written = PEM_write_X509(file, certificate_.get());
  // Closed before the result is checked, so that a failed write does not leak the handle.
  std::fclose(file);
  Check(written == 1, "PEM_write_X509");
}

}  // namespace zelvor::testutil
