/*
 * Makes a P-256 key and a certificate signed with that same key, and returns both as PEM text. The
 * names are checked first, then the identity fields and the extensions are filled in; the
 * signature comes last because it covers everything set before it. The OpenSSL objects that live
 * across these steps sit in owning pointers, so an early return frees them. The first Error a
 * helper reports ends the work and comes back beside an empty PemCertificate.
 */
#include "common/tls_cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace pravellix {
namespace {

// The free function is a template argument, so the deleter holds no state and each alias below is
// tied to the one function that matches its type.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest error in this thread's OpenSSL queue and clears the rest, so that a later
// failure is not described by a leftover entry. With an empty queue the text is, for example,
// "signing: unknown error".
Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(std::string(what) + ": " + text);
}

// The data pointer refers to the BIO's own buffer, so the bytes are copied out before the caller
// frees the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Sixteen bytes hold an IPv6 address, the larger of the two forms; only the success of the parse
// matters, not the parsed address.
bool IsIpLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Adds one X.509v3 extension given in OpenSSL's configuration syntax.
Error AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, as befits a self-signed one.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return OpenSslError("certificate extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so the extension is freed here
  // whether or not the call succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSslError("certificate extension");
  return {};
}

// Names end up inside OpenSSL's configuration syntax: they keep to host-name characters.
Error CheckNames(const std::vector<std::string>& names) {
  if (names.empty()) return Error("certificate needs at least one name");
  for (const auto& name : names) {
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == ':' || c == '*';
      if (!ok || name.size() > 253) return Error("invalid certificate name: " + name);
    }
  }
  return {};
}

// A random positive serial, the validity, the key, and the first name as subject and issuer.
Error SetIdentity(X509* cert, EVP_PKEY* key, const std::string& name, int valid_days) {
  X509_set_version(cert, 2);  // v3
  // Sixteen bytes with the top bit cleared give up to 127 random bits, within the 20 octets X.509
  // allows a serial.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return OpenSslError("serial");
  serial_bytes[0] &= 0x7f;  // a positive serial
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  // Writes into the certificate's own serial field, so the returned pointer is not a new object to
  // free.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr)
    return OpenSslError("serial");

  // Backdated by an hour so that a client whose clock is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Counted from now, not from the backdated start. The cast comes before the multiplication: as
  // an int product, more than 24855 days of seconds would overflow.
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(valid_days) * 24 * 3600);
  X509_set_pubkey(cert, key);

  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pravellix"),
                             -1, -1, 0);
  // Copies the subject as it stands, so both entries must have been added before this call.
  X509_set_issuer_name(cert, subject);
  return {};
}

// A CA that serves TLS under every one of `names` (DNS names and IP literals).
Error AddServerExtensions(X509* cert, const std::vector<std::string>& names) {
  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (IsIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  if (Error e = AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE")) return e;
  if (Error e = AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"))
    return e;
  if (Error e = AddExtension(cert, NID_ext_key_usage, "serverAuth")) return e;
  // "hash" derives the identifier from the certificate's public key, so SetIdentity must have set
  // the key by now.
  if (Error e = AddExtension(cert, NID_subject_key_identifier, "hash")) return e;
  return AddExtension(cert, NID_subject_alt_name, alt_names);
}

// No cipher or passphrase is passed for the key, so its PEM text is unencrypted.
std::pair<PemCertificate, Error> ToPem(X509* cert, EVP_PKEY* key) {
  PemCertificate pem;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {{}, OpenSslError("writing PEM")};
  pem.certificate_pem = BioText(cert_bio.get());
  pem.private_key_pem = BioText(key_bio.get());
  return {std::move(pem), Error()};
}

}  // namespace

std::vector<std::string> LoopbackCertificateNames() {
  return {"localhost", "127.0.0.1", "::1"};
}

std::pair<PemCertificate, Error> MakeSelfSignedCertificate(const std::vector<std::string>& names,
                                                           int valid_days) {
  if (Error e = CheckNames(names)) return {{}, e};
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return {{}, OpenSslError("generating key")};
  X509Ptr cert(X509_new());
  if (!cert) return {{}, OpenSslError("creating certificate")};
  if (Error e = SetIdentity(cert.get(), key.get(), names[0], valid_days)) return {{}, e};
  if (Error e = AddServerExtensions(cert.get(), names)) return {{}, e};
  // X509_sign returns the signature's size, with 0 for failure, hence the test against 0 and not
  // 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {{}, OpenSslError("signing")};
  return ToPem(cert.get(), key.get());
}

}  // namespace pravellix
