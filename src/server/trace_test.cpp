/*
 * Checks the trace end to end: number and row formatting, the header waiting in the buffer until
 * the first row, truncation of an old file, the row limit, the file mode, and how from_environment
 * treats an unset, empty, unmakeable or quoted path. Files go into a TempDir, and LogCapture
 * collects the lines logged meanwhile.
 */
#include "server/trace.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_support/log_capture.hpp"
#include "core/test_support/temp_dir.hpp"

namespace vossik_server::trace {
namespace {

using vossik_core::test_support::LogCapture;
using vossik_core::test_support::TempDir;

// The whole file as raw bytes; a file that does not exist reads as an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TraceFormat, FixedPointKeepsItsDigitsAndSign) {
  struct Row {
    float value;
    int decimals;
    const char* text;
  };
  // Each row pairs a value and a digit count with the exact text expected, covering signed zeros,
  // rounding carries and non-finite values.
  const std::vector<Row> rows = {
      {0.5f, 4, "0.5000"},
      {-1.25f, 3, "-1.250"},
      {-0.0f, 4, "-0.0000"},
      {0.0f, 4, "0.0000"},
      {-0.00001f, 4, "-0.0000"},                // a negative value that rounds to zero keeps its sign
      {47.99996f, 4, "48.0000"},                // rounding carries into the whole part
      {1e20f, 3, "100000002004087734272.000"},  // never an exponent
      {std::numeric_limits<float>::quiet_NaN(), 4, "NaN"},
      {-std::numeric_limits<float>::infinity(), 4, "-inf"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fixed(row.value, row.decimals), row.text) << row.value;
  }
}

TEST(TraceFormat, RowHoldsTheSeventeenColumnsInOrder) {
  TraceSample s;
  s.tick = 42;
  s.chunks_cached = 913;
  s.origin = {-3, 0, 7};
  s.before.pos = {10.0f, 20.0f, 30.0f};
  s.after.pos = {11.2f, 20.5f, 30.0f};  // 1.2 along x and a rise of 0.5
  s.after.velocity = {0.25f, -0.0f, -1.5f};
  s.after.on_ground = true;
  s.walk_x = -0.7071f;
  s.walk_z = 0.5f;
  s.jump = true;
  s.touched_absent = false;
  // moved is sqrt(1.2² + 0.5²) = 1.3, walk_x -0.7071 rounds to -0.707 at three digits, and the -0
  // vertical velocity keeps its minus sign.
  EXPECT_EQ(format_row(s), "42,-3,0,7,11.2000,20.5000,30.0000,0.2500,-0.0000,-1.5000,1,1.3000,-0.707,0.500,1,0,913\n");

  TraceSample rest;
  rest.before.pos = rest.after.pos = {1.5f, 2.5f, 47.9f};
  EXPECT_EQ(fixed(moved(rest), 4), "0.0000");
  // 111 bytes with 16 commas means the header names exactly the seventeen columns format_row
  // writes.
  EXPECT_EQ(std::string(HEADER).size(), 111u);
  EXPECT_EQ(std::count(HEADER.begin(), HEADER.end(), ','), 16);
}

TEST(Trace, HeaderWaitsInTheBufferAndRowsAreWrittenAtOnce) {
  TempDir dir;
  const auto path = dir.file("trace.csv");
  {
    auto trace = Trace::create(path);
    ASSERT_NE(trace, nullptr);
    // Nothing is on disk yet: the constructor only put the header into the buffer.
    EXPECT_EQ(read(path), "") << "the header goes out with the first row";
    TraceSample s;
    s.tick = 7;
    trace->tick(s);
    s.tick = 7;
    trace->tick(s);
    const auto row = format_row(s);
    EXPECT_EQ(read(path), std::string(HEADER) + row + row) << "two bodies in one tick give two rows";
  }
}

TEST(Trace, ATraceWithoutRowsLeavesTheHeaderAndTruncatesAnOldFile) {
  TempDir dir;
  // The old file is far longer than the header, so any of it left after the header would show that
  // the file was not truncated.
  const auto path = dir.write("trace.csv", std::string(20'000, 'x'));
  Trace::create(path.string()).reset();
  EXPECT_EQ(read(path.string()), HEADER);
}

TEST(Trace, RowsStopAtTheLimitButCallsAreStillTaken) {
  TempDir dir;
  const auto path = dir.file("trace.csv");
  auto trace = Trace::create(path);
  ASSERT_NE(trace, nullptr);
  TraceSample s;
  // MAX_ROWS + 1 calls: the last, with tick 20000, is counted but finds the limit reached.
  for (std::uint64_t i = 0; i <= MAX_ROWS; ++i) {
    s.tick = i;
    trace->tick(s);
  }
  trace.reset();
  std::istringstream lines(read(path));
  std::string line;
  std::uint64_t count = 0;
  std::string last;
  while (std::getline(lines, line)) {
    ++count;
    last = line;
  }
  // The header plus MAX_ROWS rows; the last row has tick 19999, from the last call below the
  // limit.
  EXPECT_EQ(count, MAX_ROWS + 1);
  EXPECT_EQ(last.substr(0, last.find(',')), "19999");
}

TEST(Trace, FileIsCreatedWithModeReadWriteForAllBeforeTheUmask) {
  TempDir dir;
  const auto path = dir.file("trace.csv");
  // A zero umask lets the requested 0666 show unchanged in the file's mode; the old mask is
  // restored right after create.
  const mode_t old = ::umask(0);
  auto trace = Trace::create(path);
  ::umask(old);
  ASSERT_NE(trace, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Sets or unsets VOSSIK_TRACE_SERVER for one test.
class TraceEnv {
 public:
  explicit TraceEnv(const char* value) {
    if (value != nullptr) {
      ::setenv(ENV_VAR.data(), value, 1);
    } else {
      ::unsetenv(ENV_VAR.data());
    }
  }
  // Always unsets the variable, whatever it held before the test.
  ~TraceEnv() { ::unsetenv(ENV_VAR.data()); }
  TraceEnv(const TraceEnv&) = delete;
  TraceEnv& operator=(const TraceEnv&) = delete;
};

TEST(Trace, FromEnvironmentTracesOnlyANamedFileThatCanBeMade) {
  TempDir dir;
  {
    LogCapture capture;
    // An unset variable, then an empty one, then a path in a directory that does not exist: each
    // gives no trace and logs nothing.
    TraceEnv env(nullptr);
    EXPECT_EQ(Trace::from_environment(), nullptr);
    TraceEnv empty("");
    EXPECT_EQ(Trace::from_environment(), nullptr);
    const auto impossible = dir.file("missing/trace.csv");
    TraceEnv missing(impossible.c_str());
    EXPECT_EQ(Trace::from_environment(), nullptr);
    EXPECT_TRUE(capture.lines().empty());
  }
  // None of the refused attempts left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(Trace::create(std::string_view("trace\0.csv", 10)), nullptr) << "a NUL byte cannot name a file";

  // The quotes in the name show how the logged path is quoted, each inner quote escaped with a
  // backslash.
  const auto path = dir.file("tick \"trace\".csv");
  LogCapture capture;
  TraceEnv named(path.c_str());
  auto trace = Trace::from_environment();
  ASSERT_NE(trace, nullptr);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], " INFO vossik_server::trace: tracing the server's player bodies per tick path=\"" +
                                    dir.path().string() + "/tick \\\"trace\\\".csv\"");
}

}  // namespace
}  // namespace vossik_server::trace
