// Why a server start failed. Each kind has one message; the error it wraps is its cause,
// except for the certificate, endpoint and database failures, which show the wrapped error
// itself (its message and its cause) with nothing in front.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace vossik_server::handle {

class StartError final : public vossik_core::Error {
 public:
  enum class Kind { Database, Cert, Identities, Endpoint, Mods, MaterialMismatch, Thread, Stopped };

  // `error` is the world-open failure, whose message already names the database file.
  static StartError database(vossik_core::ErrorPtr error);
  static StartError cert(vossik_core::ErrorPtr error);
  static StartError identities(vossik_core::ErrorPtr error);
  static StartError endpoint(vossik_core::ErrorPtr error);
  static StartError mods(vossik_core::ErrorPtr error);
  static StartError material_mismatch(std::string name, std::uint16_t engine, std::uint16_t vm);
  // `name` is "network runtime", "network" or "simulation".
  static StartError thread(std::string_view name, std::error_code error);
  // A thread that started and cannot do its work, such as a "simulation" thread that does not
  // keep subnormal floats.
  static StartError thread(std::string_view name, vossik_core::ErrorPtr error);
  // A stop was asked for before the world was opened for play: not a failure of the start,
  // which ends with nothing of the world run or saved.
  static StartError stopped();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] const vossik_core::Error* source() const override;

 private:
  StartError(Kind kind, std::string text, vossik_core::ErrorPtr wrapped)
      : kind_(kind), text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  // The wrapped error stands in for this one's own message.
  [[nodiscard]] bool transparent() const;

  Kind kind_;
  std::string text_;
  vossik_core::ErrorPtr wrapped_;
};

}  // namespace vossik_server::handle
