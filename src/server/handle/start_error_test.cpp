/*
 * Checks the printed chain of each start error kind, and that a database failure names the file
 * inside the world directory. Transparent kinds are compared with the display_chain of the very
 * error they wrap, so the test does not fix their wording.
 */
#include "server/handle/start_error.hpp"

#include <gtest/gtest.h>

#include "core/persist/open.hpp"
#include "server/cert.hpp"
#include "server/transport/endpoint.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::display_chain;
using vossik_core::MessageError;
using vossik_core::share_error;

TEST(StartErrorText, EachKindShowsItsMessageAndCauses) {
  const auto io = std::make_shared<const MessageError>("disk on fire");
  struct Case {
    const char* name;
    StartError error;
    std::string chain;
  };
  // Identities, mods and thread print their own text, then one "caused by" line for the wrapped
  // error. The thread case takes its cause text from the error code's own message, so it holds
  // whatever the platform wording is.
  const Case cases[] = {
      // The wrapped certificate and endpoint errors print with no text of their own in front.
      {"cert", StartError::cert(share_error(cert::CertError::generate("no entropy"))),
       display_chain(cert::CertError::generate("no entropy"))},
      {"endpoint",
       StartError::endpoint(share_error(
           transport::endpoint::EndpointError::bind("0.0.0.0:1", std::make_error_code(std::errc::address_in_use)))),
       display_chain(
           transport::endpoint::EndpointError::bind("0.0.0.0:1", std::make_error_code(std::errc::address_in_use)))},
      {"identities", StartError::identities(io), "could not load the identity registry\n  caused by: disk on fire"},
      {"mods", StartError::mods(io), "could not load mods\n  caused by: disk on fire"},
      // No cause line.
      {"mismatch", StartError::material_mismatch("m:stone", 7, 9),
       "material `m:stone` was assigned id 7 by the engine but 9 by the script VM \u2014 every block this mod places "
       "would be the wrong material"},
      {"thread", StartError::thread("network runtime", std::make_error_code(std::errc::resource_unavailable_try_again)),
       "could not start the network runtime thread\n  caused by: " +
           std::make_error_code(std::errc::resource_unavailable_try_again).message()},
  };
  for (const Case& c : cases) EXPECT_EQ(display_chain(c.error), c.chain) << c.name;
}

TEST(StartErrorText, DatabaseNamesTheDatabaseFileNotTheDirectory) {
  const std::filesystem::path file = std::filesystem::path("/srv/w") / vossik_core::persist::WORLD_FILE;
  const auto error = StartError::database(
      share_error(vossik_core::persist::WorldOpenError(file, std::make_shared<const MessageError>("locked"))));
  // Database is transparent, so the message is the world-open error's own. The path is the
  // directory joined with WORLD_FILE, and "locked" appears one level down as the source.
  EXPECT_EQ(error.message(), "world database at `/srv/w/world.sqlite`");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->message(), "locked");
}

}  // namespace
}  // namespace vossik_server::handle
