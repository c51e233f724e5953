/*
 * Builds a key pair and a certificate signed with that same key in memory, turns both into PEM
 * text, and writes the texts to a fresh temporary directory. The constructor does all the work in
 * one pass, and its order matters: the key and names go in before the extensions, and the
 * signature comes last. A step that is checked and fails ends the process through Fail, so no
 * half-made object reaches a test.
 */
#include "support/test_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace pravellix::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

// The free function is a template argument, so the deleter holds no state. unique_ptr does not
// call it for a null pointer, which lets the constructor test the result after wrapping it.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The memory belongs to the BIO, so the text is copied out before the BIO is freed; it has no
// terminating zero, hence the explicit length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. "hash" for the key identifier is computed
  // from the subject's public key, so the key must already be set.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Fail("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy (-1 appends it), so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Fail("writing a PEM file");
}

}  // namespace

TestCertificate::TestCertificate(const TestCertificateOptions& options) {
  const std::string& subject_alt_names = options.subject_alt_names;
  // P-256 keys are generated in microseconds, unlike RSA, which keeps test start-up fast.
  KeyPtr key(options.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) Fail(options.rsa ? "EVP_RSA_gen" : "EVP_EC_gen");

  CertPtr cert(X509_new());
  if (!cert) Fail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random serial, so that certificates of concurrent test runs never collide in a client cache.
  unsigned char serial_bytes[8];
  std::FILE* urandom = std::fopen("/dev/urandom", "rb");
  if (!urandom || std::fread(serial_bytes, 1, sizeof serial_bytes, urandom) != sizeof serial_bytes) {
    Fail("reading /dev/urandom");
  }
  std::fclose(urandom);
  // Clearing the top bit (0xff becomes 0x7f) keeps the serial's DER form within eight bytes,
  // without a leading zero byte.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, for 604800 seconds from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string common_name = options.common_name;
  if (common_name.empty()) {
    common_name = "test";
    if (subject_alt_names.rfind("DNS:", 0) == 0) {
      common_name = subject_alt_names.substr(4, subject_alt_names.find(',') - 4);
    }
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // The issuer name is copied, so this must follow the adding of the common name; equal names mark
  // the certificate as self-issued.
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_subject_alt_name, subject_alt_names.c_str());
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers everything set above; a later change to the certificate would make it
  // invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("X509_sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get())) Fail("PEM_write_bio_X509");
  if (!PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    Fail("PEM_write_bio_PrivateKey");
  }
  cert_pem_ = BioText(cert_bio.get());
  key_pem_ = BioText(key_bio.get());

  std::string pattern = (std::filesystem::temp_directory_path() / "pravellix-cert-XXXXXX").string();
  if (!mkdtemp(pattern.data())) Fail("mkdtemp");
  // mkdtemp has replaced the X's in place, so `pattern` now holds the real directory name.
  dir_ = pattern;
  cert_path_ = dir_ + "/cert.pem";
  key_path_ = dir_ + "/key.pem";
  WriteFile(cert_path_, cert_pem_);
  WriteFile(key_path_, key_pem_);
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace pravellix::testing
