/*
 * Tests endpoint setup. A certificate generated in a temp dir yields a server config with its
 * timeouts. Certificates with a mismatched key, an unparsable key or no chain each fail as Tls
 * errors with a cause attached. Binding an address already in use fails with the address and port
 * in the message. An endpoint with no connections goes idle once closed, and accept then returns
 * nothing.
 */
#include "server/transport/endpoint.hpp"

#include "core/test_support/temp_dir.hpp"
#include "server/sync/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace vossik_server::transport::endpoint {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temp dir and a certificate created in it.
class EndpointSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cert::ServerCert::load_or_create(dir_);
    ASSERT_TRUE(c.has_value());
    cert_ = std::move(*c);
  }
  vossik_core::test_support::TempDir tmp_{"vossik-endpoint"};
  const std::filesystem::path dir_ = tmp_.path();
  cert::ServerCert cert_;
};

TEST_F(EndpointSetUp, ConfigAcceptsTheCertificateAndCarriesTheSettings) {
  auto cfg = server_config(cert_);
  ASSERT_TRUE(cfg.has_value()) << vossik_core::display_chain(cfg.error());
  EXPECT_NE(cfg->credentials, nullptr);
  // The config carries a 30 s idle timeout and a 10 s keep-alive interval.
  EXPECT_EQ(cfg->max_idle_timeout_ms, 30'000u);
  EXPECT_EQ(cfg->keep_alive_interval_ms, 10'000u);
}

TEST_F(EndpointSetUp, UnusableKeysAreTlsErrors) {
  auto other = cert::ServerCert::load_or_create(dir_ / "other");
  ASSERT_TRUE(other.has_value());
  struct Case {
    const char* name;
    cert::ServerCert cert;
  };
  // Each case is a copy of the valid certificate with exactly one part broken.
  cert::ServerCert mismatched = cert_;
  mismatched.key = other->key;  // a key of another certificate
  cert::ServerCert garbage = cert_;
  garbage.key = {1, 2, 3};
  cert::ServerCert no_chain = cert_;
  no_chain.chain.clear();
  for (const auto& c : {Case{"mismatched", mismatched}, Case{"garbage", garbage}, Case{"no chain", no_chain}}) {
    auto r = server_config(c.cert);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), EndpointError::Kind::Tls);
    EXPECT_EQ(r.error().message(), "could not configure TLS from the server certificate");
    // A non-null source means the TLS library's failure is chained under the fixed message.
    EXPECT_NE(r.error().source(), nullptr) << c.name;
  }
}

TEST_F(EndpointSetUp, BindFailureNamesTheAddress) {
  sync::Runtime rt(1);
  // Port 0 lets the system pick a free port; local_endpoint then reports the port actually bound.
  auto first = Endpoint::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, cert_);
  ASSERT_TRUE(first.has_value());
  const auto taken = first->local_endpoint();
  auto second = Endpoint::bind(rt.executor(), taken, cert_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), EndpointError::Kind::Bind);
  EXPECT_EQ(second.error().message(), "could not bind 127.0.0.1:" + std::to_string(taken.port()));
  // display_chain prints the chained cause under "caused by:", so finding it shows the bind error
  // kept its source.
  EXPECT_NE(vossik_core::display_chain(second.error()).find("caused by:"), std::string::npos);

  // An endpoint without connections closes and is idle at once.
  first->close(0, "server shutting down");
  // The 5 s waits keep a hanging coroutine from stalling the test.
  auto idle = asio::co_spawn(rt.task_executor(), first->wait_idle(), asio::use_future);
  EXPECT_EQ(idle.wait_for(5s), std::future_status::ready);
  auto none = asio::co_spawn(rt.task_executor(), first->accept(), asio::use_future);
  ASSERT_EQ(none.wait_for(5s), std::future_status::ready);
  // accept on a closed endpoint completes with no connection rather than waiting.
  EXPECT_FALSE(none.get().has_value());
  // The address found at bind outlives the socket.
  EXPECT_EQ(first->local_endpoint(), taken);
  rt.shutdown();
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
