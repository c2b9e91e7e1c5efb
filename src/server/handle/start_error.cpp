/*
 * Builds each kind of start failure and decides how it prints. Database, certificate and endpoint
 * failures carry no text of their own and are transparent, so their message and source pass
 * straight through to the wrapped error. Every other kind prints its own text and reports the
 * wrapped error, if there is one, as its cause.
 */
#include "server/handle/start_error.hpp"

#include <fmt/format.h>

namespace vossik_server::handle {

StartError StartError::database(vossik_core::ErrorPtr error) { return {Kind::Database, {}, std::move(error)}; }
StartError StartError::cert(vossik_core::ErrorPtr error) { return {Kind::Cert, {}, std::move(error)}; }
StartError StartError::endpoint(vossik_core::ErrorPtr error) { return {Kind::Endpoint, {}, std::move(error)}; }

StartError StartError::identities(vossik_core::ErrorPtr error) {
  return {Kind::Identities, "could not load the identity registry", std::move(error)};
}

StartError StartError::mods(vossik_core::ErrorPtr error) {
  return {Kind::Mods, "could not load mods", std::move(error)};
}

StartError StartError::material_mismatch(std::string name, std::uint16_t engine, std::uint16_t vm) {
  return {Kind::MaterialMismatch,
          fmt::format("material `{}` was assigned id {} by the engine but {} by the script VM \u2014 every block "
                      "this mod places would be the wrong material",
                      name, engine, vm),
          nullptr};
}

// The code's message is wrapped as a message error, so both overloads build the same Thread chain:
// "could not start the network thread", then the system message as the cause.
StartError StartError::thread(std::string_view name, std::error_code error) {
  return thread(name, std::make_shared<const vossik_core::MessageError>(error.message()));
}

StartError StartError::thread(std::string_view name, vossik_core::ErrorPtr error) {
  return {Kind::Thread, fmt::format("could not start the {} thread", name), std::move(error)};
}

StartError StartError::stopped() {
  return {Kind::Stopped, "stopped while starting; the world was not opened for play", nullptr};
}

bool StartError::transparent() const {
  return kind_ == Kind::Database || kind_ == Kind::Cert || kind_ == Kind::Endpoint;
}

std::string StartError::message() const {
  if (transparent()) return wrapped_ != nullptr ? wrapped_->message() : std::string();
  return text_;
}

const vossik_core::Error* StartError::source() const {
  // Skipping one level means a transparent error's cause is the wrapped error's cause, so the
  // wrapped message is never shown twice.
  if (transparent()) return wrapped_ != nullptr ? wrapped_->source() : nullptr;
  return wrapped_.get();
}

}  // namespace vossik_server::handle
