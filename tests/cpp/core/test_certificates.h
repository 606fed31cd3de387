// A throw-away certificate authority for TLS tests: an EC P-256 root made in memory, and
// server certificates it signs for a chosen subject alternative name.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelvor::testutil {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using CertificatePtr = std::unique_ptr<X509, X509Deleter>;

struct ServerIdentity {
  KeyPtr key;
  CertificatePtr certificate;
};

class TestCertificateAuthority {
 public:
  TestCertificateAuthority();

  // A server certificate valid for `subject_alt_name` ("IP:127.0.0.1", "DNS:host.invalid").
  ServerIdentity Issue(const std::string& subject_alt_name) const;

  // Writes the root certificate as PEM to `path`, for use as a CA bundle.
  void WriteBundle(const std::filesystem::path& path) const;

 private:
  KeyPtr key_;
  CertificatePtr certificate_;
};

}  // namespace zelvor::testutil
