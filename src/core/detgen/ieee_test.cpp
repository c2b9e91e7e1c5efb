/*
 * Checks the FPU mode guard three ways: a default thread passes, the error text carries both bit
 * patterns, and, on x86 builds, turning on the MXCSR flush bits makes the check fail with a result
 * of zero.
 */
#include "core/detgen/ieee.hpp"

#include <gtest/gtest.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
// The flag marks builds where xmmintrin.h was included, so the MXCSR test below is compiled only
// there.
#define VOSSIK_HAVE_MXCSR 1
#endif

namespace vossik_core::detgen {
namespace {

TEST(IeeeMode, DefaultThreadKeepsSubnormals) { EXPECT_TRUE(check_ieee_mode().has_value()); }

TEST(IeeeMode, MessageNamesBothBitPatterns) {
  const NotIeeeMode error(0);
  EXPECT_EQ(error.message(),
            "this thread's FPU is in flush-to-zero or denormals-are-zero mode: halving the "
            "smallest normal f32 gave 0x00000000, expected 0x00400000. Subnormal results are "
            "being silently replaced with zero, so simulation on this thread will NOT match "
            "other machines. Audio backends and GPU drivers set this mode process-wide; "
            "simulation must never run on a thread owned by one. See "
            "docs/float-determinism.md.");
  // The {:#010x} format gives lowercase hex with a 0x prefix, padded to ten characters.
  EXPECT_NE(NotIeeeMode(0xABCDEF12u).message().find("gave 0xabcdef12,"), std::string::npos);
}

#ifdef VOSSIK_HAVE_MXCSR
TEST(IeeeMode, FlushToZeroIsReported) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);  // flush-to-zero and denormals-are-zero
  const auto result = check_ieee_mode();
  // The saved control word is put back before any assertion, because a failing ASSERT would return
  // early and leave the thread flushing subnormals for later tests.
  _mm_setcsr(saved);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().got, 0u);
}
#endif

}  // namespace
}  // namespace vossik_core::detgen
