#include "files/lan_certificate.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

[[noreturn]] void certificate_failure(const std::string& what) {
  throw Failure(FailureKind::io, "LAN transfer certificate: " + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether the key is the certificate's: the two are written one after the other, and a crash between
// the writes leaves a pair that TLS would refuse at every start.
bool pair_matches(const CertificateFiles& files) {
  try {
    auto cert_text = read_file(files.certificate);
    auto key_text = read_file(files.key);
    if (!cert_text || !key_text) return false;
    std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
    std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
    if (!cert_bio || !key_bio) return false;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    OPENSSL_cleanse(key_text->data(), key_text->size());  // the BIO reads it in place
    ERR_clear_error();
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace

void generate_lan_certificate(const fs::path& certificate, const fs::path& key_file) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) certificate_failure("key generation failed");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) certificate_failure("cannot build");

  // Random, positive, at most 20 bytes: 159 random bits, never zero.
  std::array<std::uint8_t, 20> serial_bytes{};
  do {
    random_bytes(serial_bytes);
    serial_bytes[0] &= 0x7F;
  } while (std::all_of(serial_bytes.begin(), serial_bytes.end(), [](std::uint8_t b) { return b == 0; }));
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    certificate_failure("cannot set the serial number");

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(LAN_COMMON_NAME);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    certificate_failure("cannot set the name");
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr))
    certificate_failure("cannot set the validity");
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    certificate_failure("cannot sign");

  std::unique_ptr<BIO, BioFree> key_pem(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> cert_pem(BIO_new(BIO_s_mem()));
  if (!key_pem || !cert_pem ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1)
    certificate_failure("cannot encode");
  std::string key_text = bio_text(key_pem.get());
  write_file_atomic(key_file, key_text);
  OPENSSL_cleanse(key_text.data(), key_text.size());
  write_file_atomic(certificate, bio_text(cert_pem.get()));
}

CertificateFiles lan_certificate(const HostPaths& paths) {
  CertificateFiles preferred{paths.base / "server.crt", paths.base / "server.key"};
  if (file_exists(preferred.certificate) && file_exists(preferred.key)) return preferred;
  std::error_code ec;
  if (!fs::is_directory(paths.host, ec)) {
    fs::create_directories(paths.host, ec);
    if (ec) throw Failure(FailureKind::io, "create " + paths.host.string() + ": " + ec.message());
    fs::permissions(paths.host, fs::perms::owner_all, ec);
  }
  CertificateFiles own{paths.host / "lan.crt", paths.host / "lan.key"};
  if (!file_exists(own.certificate) || !file_exists(own.key) || !pair_matches(own))
    generate_lan_certificate(own.certificate, own.key);
  return own;
}

std::string certificate_pin(const fs::path& certificate) {
  auto text = read_file(certificate);
  if (!text) certificate_failure(certificate.string() + " is missing");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) certificate_failure(certificate.string() + " holds no certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) certificate_failure("cannot encode " + certificate.string());
  std::string pin = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return pin;
}

}  // namespace velmora
