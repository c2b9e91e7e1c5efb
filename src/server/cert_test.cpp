#include "server/cert.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/test_support/temp_dir.hpp"

namespace vossik_server::cert {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class CertDir : public ::testing::Test {
 protected:
  vossik_core::test_support::TempDir tmp_{"vossik-cert"};
  const fs::path root_ = tmp_.path();
};

TEST_F(CertDir, CreatesAPairInAMissingDirectoryWithAnOwnerOnlyKey) {
  const auto dir = root_ / "a" / "world";
  auto cert = ServerCert::load_or_create(dir);
  ASSERT_TRUE(cert.has_value()) << vossik_core::display_chain(cert.error());
  EXPECT_EQ(mode_of(dir / "server-key.pem"), 0600u);
  EXPECT_TRUE(slurp(dir / "server-cert.pem").starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(slurp(dir / "server-key.pem").starts_with("-----BEGIN PRIVATE KEY-----"));
  ASSERT_EQ(cert->chain.size(), 1u);
  EXPECT_EQ(cert->fingerprint, fingerprint_of(cert->chain[0]));
  EXPECT_EQ(pem_to_der(slurp(dir / "server-cert.pem"), "CERTIFICATE"), cert->chain[0]);
  EXPECT_EQ(pem_to_der(slurp(dir / "server-key.pem"), "PRIVATE KEY"), cert->key);

  // What the certificate says about itself.
  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  const gnutls_datum_t der{const_cast<unsigned char*>(cert->chain[0].data()),
                           static_cast<unsigned>(cert->chain[0].size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
  char san[64] = {};
  size_t san_size = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_size, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_STREQ(san, "vossik-server");
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned char serial[40] = {};
  size_t serial_size = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serial_size), 0);
  // The serial is the first 20 bytes of SHA-256 over the public point, top bit cleared; as a
  // DER integer it loses the leading zero bytes it does not need (one key in 128 or so starts
  // with one).
  {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
    std::vector<unsigned char> point{0x04};
    for (const gnutls_datum_t* c : {&x, &y}) {
      std::vector<unsigned char> v(c->data, c->data + c->size);
      while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
      point.insert(point.end(), 32 - v.size(), 0);
      point.insert(point.end(), v.begin(), v.end());
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
    unsigned char digest[32] = {};
    ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest), 0);
    digest[0] &= 0x7F;
    std::vector<unsigned char> expected(digest, digest + 20);
    // A zero byte stays where the next one has its top bit set, so the integer stays positive.
    while (expected.size() > 1 && expected[0] == 0 && (expected[1] & 0x80) == 0) expected.erase(expected.begin());
    EXPECT_EQ(std::vector<unsigned char>(serial, serial + serial_size), expected);
  }
  EXPECT_EQ(serial[0] & 0x80, 0);
  unsigned ca = 1;
  EXPECT_GE(gnutls_x509_crt_get_basic_constraints(crt, nullptr, &ca, nullptr), 0);
  EXPECT_EQ(ca, 0u);
  gnutls_x509_crt_deinit(crt);

  // The key belongs to the certificate: TLS accepts the pair.
  gnutls_certificate_credentials_t creds = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&creds), 0);
  const gnutls_datum_t key{cert->key.data(), static_cast<unsigned>(cert->key.size())};
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(creds, &der, &key, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
  gnutls_certificate_free_credentials(creds);
}

TEST_F(CertDir, ReloadsTheSamePairWithoutRewritingIt) {
  auto first = ServerCert::load_or_create(root_);
  ASSERT_TRUE(first.has_value());
  const auto cert_text = slurp(root_ / "server-cert.pem");
  const auto key_text = slurp(root_ / "server-key.pem");
  const auto mtime = fs::last_write_time(root_ / "server-key.pem");
  auto again = ServerCert::load_or_create(root_);
  ASSERT_TRUE(again.has_value()) << vossik_core::display_chain(again.error());
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(again->fingerprint_hex(), first->fingerprint_hex());
  EXPECT_EQ(again->key, first->key);
  EXPECT_EQ(slurp(root_ / "server-cert.pem"), cert_text);
  EXPECT_EQ(slurp(root_ / "server-key.pem"), key_text);
  EXPECT_EQ(fs::last_write_time(root_ / "server-key.pem"), mtime);
}

TEST_F(CertDir, ALoneSurvivingFileNeverPairsWithANewOne) {
  for (std::string_view survivor : {KEY_FILE, CERT_FILE}) {
    fs::remove_all(root_);
    auto old = ServerCert::load_or_create(root_);
    ASSERT_TRUE(old.has_value());
    const auto old_cert = slurp(root_ / "server-cert.pem");
    const auto old_key = slurp(root_ / "server-key.pem");
    fs::remove(root_ / (survivor == KEY_FILE ? CERT_FILE : KEY_FILE));
    // A surviving key file with wide permissions is narrowed before the new key goes in.
    if (survivor == KEY_FILE) fs::permissions(root_ / KEY_FILE, fs::perms(0644));
    auto fresh = ServerCert::load_or_create(root_);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh->fingerprint, old->fingerprint) << survivor;
    EXPECT_NE(slurp(root_ / "server-cert.pem"), old_cert) << survivor;
    EXPECT_NE(slurp(root_ / "server-key.pem"), old_key) << survivor;
    EXPECT_EQ(mode_of(root_ / "server-key.pem"), 0600u);
    EXPECT_EQ(fresh->fingerprint, fingerprint_of(pem_to_der(slurp(root_ / "server-cert.pem"), "CERTIFICATE").value()));
  }
}

TEST_F(CertDir, AnUnreadableStoredPairIsRefusedAndLeftAlone) {
  struct Case {
    std::string_view file;
    std::string replacement;
    std::string_view reason;
  };
  const Case cases[] = {
      {CERT_FILE, "not a certificate\n", "no CERTIFICATE block found"},
      {KEY_FILE, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "no PRIVATE KEY block found"},
      {CERT_FILE, "-----BEGIN CERTIFICATE-----\nMII-BAD\n-----END CERTIFICATE-----\n", "no CERTIFICATE block found"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    ASSERT_TRUE(ServerCert::load_or_create(root_).has_value());
    put(root_ / c.file, c.replacement);
    const auto cert_text = slurp(root_ / "server-cert.pem");
    const auto key_text = slurp(root_ / "server-key.pem");
    auto r = ServerCert::load_or_create(root_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CertError::Kind::Unreadable);
    EXPECT_EQ(r.error().path(), root_ / c.file);
    EXPECT_EQ(r.error().reason(), c.reason);
    EXPECT_EQ(r.error().message(),
              "the stored server certificate at `" + (root_ / c.file).string() +
                  "` is unreadable: " + std::string(c.reason) +
                  ". Delete it and the matching key to generate a new one — every client will have to "
                  "re-pin the server's fingerprint, which looks identical to an attack from their side, so "
                  "say so publicly before doing it.");
    EXPECT_EQ(slurp(root_ / "server-cert.pem"), cert_text);
    EXPECT_EQ(slurp(root_ / "server-key.pem"), key_text);
  }
}

TEST_F(CertDir, AccessFailuresNameThePath) {
  // A directory that cannot be created: its place is taken by a file.
  fs::create_directories(root_);
  put(root_ / "blocker", "x");
  auto r = ServerCert::load_or_create(root_ / "blocker" / "world");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CertError::Kind::Access);
  EXPECT_EQ(r.error().message(), "could not access `" + (root_ / "blocker" / "world").string() + "`");
  EXPECT_NE(r.error().source(), nullptr);

  // A stored certificate that is not text.
  ASSERT_TRUE(ServerCert::load_or_create(root_).has_value());
  put(root_ / "server-cert.pem", std::string("\xff\xfe\x00", 3));
  auto bad = ServerCert::load_or_create(root_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), CertError::Kind::Access);
  EXPECT_EQ(bad.error().path(), root_ / "server-cert.pem");
}

TEST(PemToDer, DecodesTheFirstBlockOfItsLabel) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> want;
  };
  using V = std::vector<std::uint8_t>;
  const Case cases[] = {
      {"-----BEGIN X-----\nAAEC\n-----END X-----\n", V{0, 1, 2}},
      {"lead\r\n-----BEGIN X-----\r\nAA\t E\r\n C\n-----END X-----trail", V{0, 1, 2}},  // blanks, CR LF, tabs
      {"-----BEGIN X-----\nAAE=garbage-here\n-----END X-----", V{0, 1}},                // nothing after '=' is read
      {"-----BEGIN X-----\nAA-EC\n-----END X-----", std::nullopt},                      // stray character
      {"-----BEGIN X-----\nProc-Type: 4\nAAEC\n-----END X-----", std::nullopt},         // header lines
      {"-----BEGIN X-----\n-----END X-----", V{}},
      {"-----BEGIN Y-----\nAAEC\n-----END Y-----", std::nullopt},
      {"-----BEGIN X-----\nAAEC\n", std::nullopt},
      {"-----BEGIN X-----\nAQ==\n-----END X-----\n-----BEGIN X-----\nAAEC\n-----END X-----", V{1}},
      {"-----BEGIN X-----\nAQI\n-----END X-----", V{1, 2}},  // leftover bits dropped
  };
  for (const auto& c : cases) EXPECT_EQ(pem_to_der(c.text, "X"), c.want) << c.text;
}

TEST(Fingerprint, IsTheTaggedBlake3OfTheDer) {
  // Checked with: printf 'vossik:server-cert:v1\x00\x01\x02' | b3sum
  const std::vector<std::uint8_t> der{0, 1, 2};
  ServerCert c;
  c.fingerprint = fingerprint_of(der);
  EXPECT_EQ(c.fingerprint_hex(), "ba1559ae8e8c70476e9e481a72fc09592a99a7c80d96d4287bffdbe238623ddc");
  c.fingerprint = fingerprint_of({});
  EXPECT_EQ(c.fingerprint_hex(), "2e2aaf1432b08326aa361888dc326430bc844026db61fcf8bb9f1165d51a643a");
  c.fingerprint.fill(0x0A);
  EXPECT_EQ(c.fingerprint_hex().size(), 64u);
  EXPECT_TRUE(c.fingerprint_hex().starts_with("0a0a"));
}

}  // namespace
}  // namespace vossik_server::cert
