// The server's certificate: one self-signed ECDSA P-256 certificate and its key, kept as
// two PEM files in a directory, created when missing and reused unchanged afterwards, so
// that clients can pin its fingerprint.
#pragma once

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vossik_server::cert {

inline constexpr std::string_view KEY_FILE = "server-key.pem";
inline constexpr std::string_view CERT_FILE = "server-cert.pem";

using Fingerprint = std::array<std::uint8_t, 32>;

class CertError : public vossik_core::ErrorWithSource {
 public:
  enum class Kind { Access, Generate, Unreadable };

  static CertError access(std::filesystem::path path, std::error_code ec);
  static CertError generate(std::string generator_error);
  static CertError unreadable(std::filesystem::path path, std::string reason);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] std::string message() const override;

 private:
  CertError(Kind kind, std::filesystem::path path, std::string reason)
      : kind_(kind), path_(std::move(path)), reason_(std::move(reason)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string reason_;
};

struct ServerCert {
  // The private key, PKCS#8 DER.
  std::vector<std::uint8_t> key;
  // The chain in DER: exactly one entry, the server's own certificate.
  std::vector<std::vector<std::uint8_t>> chain;
  Fingerprint fingerprint{};

  // Loads the pair stored in `dir`, or creates (and stores) a new one when either file is
  // missing. A stored pair that cannot be read is refused, never replaced.
  static std::expected<ServerCert, CertError> load_or_create(const std::filesystem::path& dir);

  // 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string fingerprint_hex() const;
};

// The bytes of the first PEM block labelled `label` in `text`, or nothing when there is
// no such block or its base64 is broken.
std::optional<std::vector<std::uint8_t>> pem_to_der(std::string_view text, std::string_view label);

// BLAKE3 over "vossik:server-cert:v1" followed by the certificate's DER.
Fingerprint fingerprint_of(std::span<const std::uint8_t> der);

}  // namespace vossik_server::cert
