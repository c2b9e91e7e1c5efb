// Structured logging: one event per line with level, target (module path), a lower-case
// message and named fields, filtered by a RUST_LOG-style directive list.
//
//   log::info("vossik_core::persist", "world opened", {{"path", path}, {"chunks", n}});
//
// Filter syntax (as RUST_LOG): comma-separated directives, each `level` or
// `target=level` (or a bare target, meaning trace); the longest matching target prefix
// wins; levels are off, error, warn, info, debug, trace.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace vossik_core::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field; the value is formatted when the field is built.
struct Field {
  std::string_view key;
  std::string value;

  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

// Installs the sink (standard output) and the filter from RUST_LOG; colours are off when
// NO_COLOR is set, not empty and valid UTF-8. Safe to call more than once.
void init_from_env();
// Replaces the filter when every directive of `spec` parses; otherwise answers false and
// keeps the filter it had. A malformed directive has an empty target before "=" or a
// level after "=" that is none of off, error, warn, info, debug, trace.
bool set_filter(std::string_view spec);
// The filter RUST_LOG asks for: its value when it is set, valid UTF-8 and parses whole,
// else "info". `rust_log` is the raw value or nullptr when unset.
void set_filter_from_env(const char* rust_log);
// Whether log lines are coloured, given NO_COLOR's raw value (nullptr when unset).
[[nodiscard]] bool colours_wanted(const char* no_color);
[[nodiscard]] bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void flush();

// The line as it is written, without timestamp: "LEVEL target: message key=value ...".
[[nodiscard]] std::string format_line(Level level, std::string_view target, std::string_view message,
                                      std::initializer_list<Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

// Test support: every emitted line (as format_line gives it) goes to this callback as
// well as to the sink, until it is reset with nullptr.
using Capture = void (*)(Level, const std::string& line);
void set_capture(Capture capture);

}  // namespace vossik_core::log
