/*
 * Filtering, formatting and writing of log lines all go through one process-wide State guarded by
 * a shared mutex. set_filter parses a directive spec into directives sorted longest target first
 * and caches the highest level any of them allows. enabled reads those directives under a shared
 * lock. emit formats a line, hands it to the optional capture callback, then writes it to a spdlog
 * logger on standard output. The logger is built lazily with colours on unless init_from_env has
 * installed one, which it does honouring NO_COLOR. Message and field text is escaped before
 * writing.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace vossik_core::log {
namespace {

// An empty target matches every target, so the empty-target directive acts as the fallback and is
// kept last.
struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

// Directives always end with an empty-target entry: the initial list is just that entry, and
// parse_filter appends one. max_level is the highest level of any directive, used to reject early.
// capture is atomic so emit can read it without the mutex.
struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", Level::Info}};
  std::shared_ptr<spdlog::logger> logger;
  std::atomic<Capture> capture{nullptr};
  Level max_level = Level::Info;
};

// A function-local static, built on first use with thread-safe initialisation.
State& state() {
  static State s;
  return s;
}

// All-blank input gives an empty string, which parse_filter skips as an empty item.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Case-insensitive, so "DEBUG" parses. `out` is left untouched when nothing matches.
bool parse_level(std::string_view text, Level& out) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (auto [name, level] : kLevels) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

// Padded to five characters so messages line up, e.g. " WARN". Off is never emitted, since enabled
// rejects it.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

// A target matches a directive when it equals it or continues it with "::".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // "vossik_core::persister" does not match "vossik_core::persist": the remainder "er" does not
  // start with "::".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// The logger passes everything from trace up, because filtering is done by enabled. Warnings and
// errors flush at once. The pattern prefixes a UTC timestamp, and %^…%$ marks the coloured range.
std::shared_ptr<spdlog::logger> make_logger(bool colour) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                           : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("vossik", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%v%$", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

// Double-checked creation: a shared-lock fast path, then a unique lock and a recheck, because
// another thread may have made the logger between the two locks.
std::shared_ptr<spdlog::logger> logger() {
  State& s = state();
  {
    std::shared_lock lock(s.mutex);
    if (s.logger) return s.logger;
  }
  std::unique_lock lock(s.mutex);
  if (!s.logger) s.logger = make_logger(true);
  return s.logger;
}

}  // namespace

namespace {

// The directives of `spec`, most specific target first, ending with the default level; none
// when any directive is malformed.
std::optional<std::vector<Directive>> parse_filter(std::string_view spec) {
  std::vector<Directive> directives;
  Level fallback = Level::Info;
  bool have_fallback = false;
  size_t start = 0;
  // `<=` lets the item after the last comma be read; an empty spec yields one empty item, which is
  // skipped.
  while (start <= spec.size()) {
    size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    std::string item = trim(spec.substr(start, end - start));
    start = end + 1;
    // Empty items from "a,,b" or a trailing comma are skipped, not refused.
    if (item.empty()) continue;
    auto eq = item.find('=');
    Level level{};
    if (eq == std::string::npos) {
      if (parse_level(item, level)) {
        fallback = level;
        have_fallback = true;
      } else {
        // A bare word that is not a level is a target at trace, e.g. "vossik_core".
        directives.push_back({item, Level::Trace});
      }
      continue;
    }
    std::string target = trim(std::string_view(item).substr(0, eq));
    // "=trace", "vossik_core=" and "x = verbose" all refuse the whole spec. For example,
    // "warn,vossik_core::persist=debug" parses to {vossik_core::persist, Debug} then {"", Warn}.
    if (target.empty() || !parse_level(trim(std::string_view(item).substr(eq + 1)), level)) return std::nullopt;
    directives.push_back({target, level});
  }
  // With only target directives, everything else is filtered at ERROR (as RUST_LOG does).
  if (!have_fallback && !directives.empty()) fallback = Level::Error;
  // Longest target first, so the first match is the most specific.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The fallback goes last; its empty target matches any target.
  directives.push_back({"", fallback});
  return directives;
}

}  // namespace

// Parsing happens before locking, so a refused spec never touches State. max_level starts at Off
// (0): "off" alone leaves Off, and enabled then rejects every level early.
bool set_filter(std::string_view spec) {
  auto directives = parse_filter(spec);
  if (!directives) return false;
  Level max_level = Level::Off;
  for (const auto& d : *directives) max_level = std::max(max_level, d.level);

  State& s = state();
  std::unique_lock lock(s.mutex);
  s.directives = std::move(*directives);
  s.max_level = max_level;
  return true;
}

void set_filter_from_env(const char* rust_log) {
  // A value that is not UTF-8 or has one malformed directive is ignored whole.
  if (rust_log != nullptr && *rust_log != '\0' && text::is_valid_utf8(rust_log) && set_filter(rust_log)) return;
  set_filter("info");
}

// Any non-empty valid UTF-8 value turns colours off, "0" included.
bool colours_wanted(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !text::is_valid_utf8(no_color);
}

// Each call builds a new logger. set_filter takes the lock itself, so it runs before this lock is
// taken.
void init_from_env() {
  set_filter_from_env(std::getenv("RUST_LOG"));
  const bool colour = colours_wanted(std::getenv("NO_COLOR"));
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.logger = make_logger(colour);
}

// The first matching directive decides, which is the longest target because of the sort. For
// "debug,vossik_core=off" and target vossik_core::x, Error (1) ≤ Off (0) fails. Off is rejected
// first because, as the lowest value, it would pass every comparison.
bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  State& s = state();
  std::shared_lock lock(s.mutex);
  if (level > s.max_level) return false;
  for (const auto& d : s.directives) {
    if (target_matches(target, d.target)) return level <= d.level;
  }
  return false;
}

namespace {

// Appends `text` with control characters escaped, so that text from a mod or a client can
// never start a line of its own in the log.
void append_escaped(std::string& line, std::string_view text) { line += text::escape_controls(text); }

}  // namespace

// Only the message and the field values are escaped; the target and keys go in as given.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(message.size() + target.size() + 16);
  line += level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_escaped(line, f.value);
  }
  return line;
}

// The shared lock in enabled is released before formatting. The capture callback sees the line
// before the sink gets it with its timestamp.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line = format_line(level, target, message, fields);
  if (Capture capture = state().capture.load(); capture != nullptr) capture(level, line);
  logger()->log(to_spdlog(level), "{}", line);
}

void flush() { logger()->flush(); }

// An atomic store, so it can run while other threads emit; nullptr stops capturing.
void set_capture(Capture capture) { state().capture.store(capture); }

}  // namespace vossik_core::log
