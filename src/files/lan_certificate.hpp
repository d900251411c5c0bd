#pragma once
// The LAN transfer server's self-signed certificate: which files it uses, their generation, and the
// pin the phone checks it by.
#include <filesystem>
#include <string>
#include <string_view>

#include "paths/host_paths.hpp"

namespace velmora {

inline constexpr std::string_view LAN_COMMON_NAME = "Velmora local transfer";

// The certificate and key the server presents: server.crt and server.key in the base folder when both
// exist, else lan.crt and lan.key in the host folder, generated (P-256, self-signed) when either is
// missing. Throws Failure(FailureKind::io) when the files cannot be written.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
CertificateFiles lan_certificate(const HostPaths& paths);

// Writes a new key (PKCS#8 PEM, first) and self-signed certificate (PEM), both mode 0600.
void generate_lan_certificate(const std::filesystem::path& certificate, const std::filesystem::path& key);

// SHA-256 of the DER encoding of the first certificate in a PEM file, 64 lowercase hex digits.
// Throws Failure(FailureKind::io) when the file cannot be read or holds no certificate.
std::string certificate_pin(const std::filesystem::path& certificate);

}  // namespace velmora
