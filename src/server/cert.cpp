#include "server/cert.hpp"

#include "core/text.hpp"
#include "core/blake3.hpp"
#include "core/compact.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

namespace vossik_server::cert {

namespace {

constexpr std::string_view kFingerprintTag = "vossik:server-cert:v1";
constexpr std::string_view kSubjectName = "vossik-server";
// 1975-01-01 00:00:00 UTC and 4096-01-01 00:00:00 UTC.
constexpr time_t kNotBefore = 157766400;
constexpr time_t kNotAfter = 67090118400;

std::string pem_path_text(const std::filesystem::path& p) { return p.string(); }

// Reads a whole file as UTF-8 text.
std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::string text = std::move(ss).str();
  if (!vossik_core::text::is_valid_utf8(text)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

// Creates or replaces `path` with `text`. The file has `mode` before any byte is written,
// also when it already existed with wider permissions.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view text,
                                                std::optional<mode_t> mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  auto fail = [fd] {
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::error_code(e, std::generic_category()));
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  [[nodiscard]] std::vector<std::uint8_t> bytes() const { return {d.data, d.data + d.size}; }
  [[nodiscard]] std::string text() const { return {reinterpret_cast<const char*>(d.data), d.size}; }
};

struct Generated {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;
};

std::expected<Generated, std::string> generate_pair() {
  auto check = [](int rc, const char* what) -> std::optional<std::string> {
    if (rc < 0) return fmt::format("{}: {}", what, gnutls_strerror(rc));
    return std::nullopt;
  };
#define VOSSIK_GNUTLS(call)                                        \
  do {                                                             \
    if (auto e = check((call), #call)) return std::unexpected(*e); \
  } while (false)

  gnutls_x509_privkey_t key = nullptr;
  VOSSIK_GNUTLS(gnutls_x509_privkey_init(&key));
  std::unique_ptr<gnutls_x509_privkey_int, decltype(&gnutls_x509_privkey_deinit)> key_guard(key,
                                                                                            gnutls_x509_privkey_deinit);
  VOSSIK_GNUTLS(
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));

  gnutls_x509_crt_t crt = nullptr;
  VOSSIK_GNUTLS(gnutls_x509_crt_init(&crt));
  std::unique_ptr<gnutls_x509_crt_int, decltype(&gnutls_x509_crt_deinit)> crt_guard(crt, gnutls_x509_crt_deinit);

  // Serial: the first 20 bytes of SHA-256 over the public point (0x04 || x || y), top bit
  // cleared so that it reads as a positive number.
  {
    gnutls_ecc_curve_t curve{};
    Datum x, y, k;
    VOSSIK_GNUTLS(gnutls_x509_privkey_export_ecc_raw(key, &curve, &x.d, &y.d, &k.d));
    std::vector<std::uint8_t> point{0x04};
    for (const Datum* c : {&x, &y}) {
      auto v = c->bytes();
      while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
      if (v.size() > 32) return std::unexpected(std::string("unexpected public point size"));
      point.insert(point.end(), 32 - v.size(), 0);
      point.insert(point.end(), v.begin(), v.end());
    }
    std::array<std::uint8_t, 32> digest{};
    VOSSIK_GNUTLS(gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest.data()));
    digest[0] &= 0x7F;
    VOSSIK_GNUTLS(gnutls_x509_crt_set_serial(crt, digest.data(), 20));
  }
  VOSSIK_GNUTLS(gnutls_x509_crt_set_version(crt, 3));
  VOSSIK_GNUTLS(gnutls_x509_crt_set_activation_time(crt, kNotBefore));
  VOSSIK_GNUTLS(gnutls_x509_crt_set_expiration_time(crt, kNotAfter));
  VOSSIK_GNUTLS(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kSubjectName.data(),
                                              static_cast<unsigned>(kSubjectName.size())));
  VOSSIK_GNUTLS(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, kSubjectName.data(),
                                                     static_cast<unsigned>(kSubjectName.size()), GNUTLS_FSAN_SET));
  VOSSIK_GNUTLS(gnutls_x509_crt_set_basic_constraints(crt, 0, -1));
  VOSSIK_GNUTLS(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE));
  VOSSIK_GNUTLS(gnutls_x509_crt_set_key(crt, key));
  VOSSIK_GNUTLS(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0));

  Generated out;
  Datum cert_pem, cert_der, key_pem, key_der;
  VOSSIK_GNUTLS(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem.d));
  VOSSIK_GNUTLS(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert_der.d));
  VOSSIK_GNUTLS(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_pem.d));
  VOSSIK_GNUTLS(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d));
#undef VOSSIK_GNUTLS
  out.cert_pem = cert_pem.text();
  out.key_pem = key_pem.text();
  out.cert_der = cert_der.bytes();
  out.key_der = key_der.bytes();
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

CertError CertError::access(std::filesystem::path path, std::error_code ec) {
  CertError e(Kind::Access, std::move(path), {});
  e.set_cause(std::make_shared<const vossik_core::MessageError>(ec.message()));
  return e;
}

CertError CertError::generate(std::string generator_error) {
  CertError e(Kind::Generate, {}, {});
  e.set_cause(std::make_shared<const vossik_core::MessageError>(std::move(generator_error)));
  return e;
}

CertError CertError::unreadable(std::filesystem::path path, std::string reason) {
  return CertError(Kind::Unreadable, std::move(path), std::move(reason));
}

std::string CertError::message() const {
  switch (kind_) {
    case Kind::Access: return fmt::format("could not access `{}`", pem_path_text(path_));
    case Kind::Generate: return "could not generate a server certificate";
    case Kind::Unreadable:
      return fmt::format(
          "the stored server certificate at `{}` is unreadable: {}. Delete it and the matching key to "
          "generate a new one — every client will have to re-pin the server's fingerprint, which looks "
          "identical to an attack from their side, so say so publicly before doing it.",
          pem_path_text(path_), reason_);
  }
  return {};
}

std::expected<ServerCert, CertError> ServerCert::load_or_create(const std::filesystem::path& dir) {
  const auto key_path = dir / KEY_FILE;
  const auto cert_path = dir / CERT_FILE;

  std::error_code ec_key, ec_cert;
  const bool key_present = std::filesystem::exists(key_path, ec_key) && !ec_key;
  const bool cert_present = std::filesystem::exists(cert_path, ec_cert) && !ec_cert;
  if (key_present && cert_present) {
    auto cert_text = read_text(cert_path);
    if (!cert_text) return std::unexpected(CertError::access(cert_path, cert_text.error()));
    auto key_text = read_text(key_path);
    if (!key_text) return std::unexpected(CertError::access(key_path, key_text.error()));
    auto cert_der = pem_to_der(*cert_text, "CERTIFICATE");
    if (!cert_der) return std::unexpected(CertError::unreadable(cert_path, "no CERTIFICATE block found"));
    auto key_der = pem_to_der(*key_text, "PRIVATE KEY");
    if (!key_der) return std::unexpected(CertError::unreadable(key_path, "no PRIVATE KEY block found"));
    ServerCert out;
    out.fingerprint = fingerprint_of(*cert_der);
    out.chain.push_back(std::move(*cert_der));
    out.key = std::move(*key_der);
    return out;
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CertError::access(dir, ec));
  auto pair = generate_pair();
  if (!pair) return std::unexpected(CertError::generate(std::move(pair.error())));
  if (auto w = write_file(cert_path, pair->cert_pem, std::nullopt); !w) {
    return std::unexpected(CertError::access(cert_path, w.error()));
  }
  // The key file is owner-only from its creation on: it is never readable by others, not
  // even for a moment.
  if (auto w = write_file(key_path, pair->key_pem, mode_t{0600}); !w) {
    return std::unexpected(CertError::access(key_path, w.error()));
  }
  ServerCert out;
  out.fingerprint = fingerprint_of(pair->cert_der);
  out.chain.push_back(std::move(pair->cert_der));
  out.key = std::move(pair->key_der);
  return out;
}

std::string ServerCert::fingerprint_hex() const { return vossik_core::blake3::to_hex(fingerprint); }

std::optional<std::vector<std::uint8_t>> pem_to_der(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  const auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto body_start = b + begin.size();
  const auto e = text.find(end, body_start);
  if (e == std::string_view::npos) return std::nullopt;
  const auto body = text.substr(body_start, e - body_start);

  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : body) {
    if (is_space(c)) continue;
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> nbits));
      bits &= (1u << nbits) - 1;
    }
  }
  return out;
}

Fingerprint fingerprint_of(std::span<const std::uint8_t> der) {
  vossik_core::blake3::Hasher h;
  h.update(kFingerprintTag);
  h.update(der);
  return h.finalize();
}

}  // namespace vossik_server::cert
