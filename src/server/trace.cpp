/*
 * Turns each sample into one CSV row (fixed, moved, format_row) and appends it, under the mutex,
 * to a fixed buffer that is written to the file at once. The buffer starts with the header, so the
 * header reaches the file with the first row or, when no row comes, from the destructor.
 */
#include "server/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/script/vm.hpp"

namespace vossik_server::trace {

namespace {
constexpr std::string_view TARGET = "vossik_server::trace";
}  // namespace

std::string fixed(float value, int decimals) {
  // NaN and infinities are answered here, before fmt, with the exact texts the header promises.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // fmt keeps the sign of -0 and of values that round to zero.
  return fmt::format("{:.{}f}", value, decimals);
}

// Computed in floats from the position deltas: moving from (10,20,30) to (11.2,20.5,30) gives
// sqrt(1.44 + 0.25) = 1.3.
float moved(const TraceSample& sample) {
  const float dx = sample.after.pos[0] - sample.before.pos[0];
  const float dy = sample.after.pos[1] - sample.before.pos[1];
  const float dz = sample.after.pos[2] - sample.before.pos[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::string format_row(const TraceSample& s) {
  const auto& after = s.after;
  // The seventeen values must stay in HEADER's column order; flags are written as 0 or 1.
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", s.tick, s.origin.x, s.origin.y, s.origin.z,
                     fixed(after.pos[0], 4), fixed(after.pos[1], 4), fixed(after.pos[2], 4),
                     fixed(after.velocity[0], 4), fixed(after.velocity[1], 4), fixed(after.velocity[2], 4),
                     after.on_ground ? 1 : 0, fixed(moved(s), 4), fixed(s.walk_x, 3), fixed(s.walk_z, 3),
                     s.jump ? 1 : 0, s.touched_absent ? 1 : 0, s.chunks_cached);
}

std::unique_ptr<Trace> Trace::from_environment() {
  const char* value = std::getenv(ENV_VAR.data());
  if (value == nullptr) return nullptr;
  return create(value);
}

std::unique_ptr<Trace> Trace::create(std::string_view path) {
  // An empty path is refused here, and so is a NUL byte, since c_str() would cut the name short at
  // it.
  if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
  const std::string terminated(path);
  int fd = -1;
  do {
    fd = ::open(terminated.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  std::unique_ptr<Trace> trace(new Trace(fd));
  vossik_core::log::info(TARGET, "tracing the server's player bodies per tick",
                         {{"path", vossik_core::script::vm::debug_quote(path)}});
  return trace;
}

Trace::Trace(int fd) : fd_(fd) {
  std::memcpy(buffer_.data(), HEADER.data(), HEADER.size());
  buffered_ = HEADER.size();
}

Trace::~Trace() {
  {
    std::lock_guard lock(mutex_);
    write_out();
  }
  ::close(fd_);
}

void Trace::tick(const TraceSample& sample) {
  // Counted before the lock, so calls past the last row never wait for it.
  if (rows_.fetch_add(1, std::memory_order_relaxed) >= MAX_ROWS) return;
  std::lock_guard lock(mutex_);
  if (put(format_row(sample))) write_out();
}

bool Trace::put(std::string_view bytes) {
  if (bytes.size() > buffer_.size() - buffered_) write_out();
  // Still too big after writing out: the write failed or stalled, or the row exceeds the whole
  // buffer, and the row is dropped.
  if (bytes.size() > buffer_.size() - buffered_) return false;
  std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return true;
}

void Trace::write_out() {
  std::size_t done = 0;
  while (done < buffered_) {
    const auto wrote = ::write(fd_, buffer_.data() + done, buffered_ - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  // Whatever was not written moves to the front: with 300 bytes buffered and 200 written, 100
  // remain for the next write_out.
  std::memmove(buffer_.data(), buffer_.data() + done, buffered_ - done);
  buffered_ -= done;
}

}  // namespace vossik_server::trace
