// A self-signed certificate made at test time, so that tests speak real TLS without checked-in keys.
// The certificate names localhost, 127.0.0.1 and ::1, so clients that verify the host name accept it
// once they trust the certificate itself (e.g. through SSL_CERT_FILE pointing at CertPath()).
#pragma once

#include <string>

namespace pravellix::testing {

struct TestCertificateOptions {
  // The names the certificate is for, in OpenSSL's form ("DNS:tunnel.example,IP:10.0.0.1").
  std::string subject_alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  // The subject's common name; empty: the first DNS name, or "test". A client that trusts several
  // certificates finds each by its subject, so certificates trusted together need names of their own.
  std::string common_name = "";
  // An RSA key (2048 bits) instead of P-256: for servers of older protocol versions, whose key
  // exchange without a signature needs one.
  bool rsa = false;
};

class TestCertificate {
 public:
  // Generates a fresh key pair and certificate and writes them as PEM files into a new temporary
  // directory. Aborts the test program when OpenSSL fails: no test can run meaningfully without it.
  TestCertificate() : TestCertificate(TestCertificateOptions{}) {}
  explicit TestCertificate(const TestCertificateOptions& options);
  // The same for other names: `subject_alt_names` in OpenSSL's form.
  explicit TestCertificate(const std::string& subject_alt_names)
      : TestCertificate(TestCertificateOptions{.subject_alt_names = subject_alt_names}) {}
  // Removes the temporary directory and its files.
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& CertPath() const { return cert_path_; }  // PEM certificate
  const std::string& KeyPath() const { return key_path_; }    // PEM private key (unencrypted)
  const std::string& CertPem() const { return cert_pem_; }
  const std::string& KeyPem() const { return key_pem_; }
  const std::string& Directory() const { return dir_; }

 private:
  std::string dir_, cert_path_, key_path_, cert_pem_, key_pem_;
};

}  // namespace pravellix::testing
