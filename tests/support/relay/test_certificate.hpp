#pragma once
// A self-signed certificate for a test or benchmark relay, shared by the scripted relay and the relay
// benchmarks. Header-only and free of the test framework, so benchmarks can use it too.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::test_support {

// A P-256 key and a self-signed certificate for "localhost" and 127.0.0.1, valid for a day, written as
// PEM files. The host trusts it when SSL_CERT_FILE names `cert_file`. Throws on any failure.
inline void make_certificate(const std::string& cert_file, const std::string& key_file, long serial) {
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
  };
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key, "key");
  X509* cert = X509_new();
  if (!cert) EVP_PKEY_free(key);
  check(cert, "new");
  auto free_both = [&] {
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  try {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                                       {NID_basic_constraints, "critical,CA:TRUE"},
                                                       {NID_ext_key_usage, "serverAuth"}};
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      check(ext, "extension");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
    auto write = [&](const std::string& file, auto&& pem) {
      FILE* f = std::fopen(file.c_str(), "w");
      check(f, ("cannot open " + file).c_str());
      bool written = pem(f) == 1;
      written = std::fclose(f) == 0 && written;
      check(written, ("cannot write " + file).c_str());
    };
    write(cert_file, [&](FILE* f) { return PEM_write_X509(f, cert); });
    write(key_file, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  } catch (...) {
    free_both();
    throw;
  }
  free_both();
}

}  // namespace velmora::test_support
