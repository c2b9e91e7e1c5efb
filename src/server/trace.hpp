// The tick trace: an opt-in CSV file of every traced player body per tick, for offline study
// of movement and physics.
//
// When VOSSIK_TRACE_SERVER names a file, the simulation thread makes one `Trace` when it
// starts and hands it one `TraceSample` per stepped player body per tick. The file holds a
// fixed header and at most MAX_ROWS rows; each row is written out as soon as it is formed, so
// the file is complete up to the last tick even when the process ends abruptly. Nothing
// about the file ever stops the server: a file that cannot be made means no trace, and a
// failed write loses its row.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/coords.hpp"
#include "core/phys.hpp"

namespace vossik_server::trace {

inline constexpr std::string_view ENV_VAR = "VOSSIK_TRACE_SERVER";
inline constexpr std::string_view HEADER =
    "tick,origin_x,origin_y,origin_z,x,y,z,vx,vy,vz,on_ground,moved,walk_x,walk_z,jump,touched_absent,chunks_cached\n";
// Rows after the header; later calls only count.
inline constexpr std::uint64_t MAX_ROWS = 20'000;
inline constexpr std::size_t BUFFER_BYTES = 8192;

// One body's step, as the simulation computed it this tick.
struct TraceSample {
  std::uint64_t tick = 0;
  std::uint64_t chunks_cached = 0;       // resident chunks over every domain
  vossik_core::phys::BodyState before;   // only its position is read
  vossik_core::phys::BodyState after;    // position, velocity and on-ground flag
  vossik_core::coords::ChunkPos origin;  // the chunk the positions are measured from
  float walk_x = 0;
  float walk_z = 0;
  bool jump = false;
  bool touched_absent = false;  // the step's lookups reached a chunk not resident
};

// `value` with exactly `decimals` digits after the point, rounded to nearest, a minus sign
// for every negative value including -0, never an exponent ("NaN", "inf" and "-inf" as such).
[[nodiscard]] std::string fixed(float value, int decimals);
// The straight-line distance between the positions before and after the step, in floats.
[[nodiscard]] float moved(const TraceSample& sample);
// The CSV row of `sample`, with its line feed.
[[nodiscard]] std::string format_row(const TraceSample& sample);

class Trace {
 public:
  // The trace VOSSIK_TRACE_SERVER asks for, or null when it is unset or its file cannot be
  // made. Logs at INFO when tracing.
  [[nodiscard]] static std::unique_ptr<Trace> from_environment();
  // A trace into the file `path` (raw bytes), created or truncated with mode 0666 before the
  // umask, or null when it cannot be made (a NUL byte included). Logs at INFO when tracing.
  [[nodiscard]] static std::unique_ptr<Trace> create(std::string_view path);

  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  // Writes out what the buffer still holds (the header when no row came) and closes the file.
  ~Trace();

  // Counts the call and, for the first MAX_ROWS calls, writes the sample's row out at once.
  // Errors are ignored. Safe to call from several threads.
  void tick(const TraceSample& sample);

 private:
  explicit Trace(int fd);
  // Puts `bytes` into the buffer, writing out first when they do not fit; false when they
  // still do not fit. Needs the mutex.
  bool put(std::string_view bytes);
  // Writes the buffer out, keeping what could not be written. Needs the mutex.
  void write_out();

  std::atomic<std::uint64_t> rows_{0};
  std::mutex mutex_;
  int fd_;
  std::array<char, BUFFER_BYTES> buffer_{};
  std::size_t buffered_ = 0;
};

}  // namespace vossik_server::trace
