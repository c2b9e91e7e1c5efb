#pragma once

// Forced inlining, for the hot paths whose speed in Release depends on it. The sanitizer
// build defines VOSSIK_NO_FORCED_INLINE: there the attributes are empty and the compiler
// inlines as it sees fit, as a flattened function instrumented for the sanitizers can take
// gigabytes and minutes to compile.
//
//   template <std::size_t I>
//   [[VOSSIK_FLATTEN]] std::vector<std::uint8_t> encode_as(...);
//   [[VOSSIK_ALWAYS_INLINE]] std::uint16_t light(BlockPos p);

#if defined(VOSSIK_NO_FORCED_INLINE)
#define VOSSIK_FLATTEN
#define VOSSIK_ALWAYS_INLINE
#else
#define VOSSIK_FLATTEN gnu::flatten
#define VOSSIK_ALWAYS_INLINE gnu::always_inline
#endif
