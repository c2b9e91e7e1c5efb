#include "core/light/permeability.hpp"

#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vossik_core::light {

// Without a branch per face or per cell: which faces and cells of a palette's blocks are
// open follows no pattern a processor could predict.
std::uint8_t open_faces(std::uint32_t filled) {
#if defined(__SSE2__)
  // The six faces at once: a face is closed when its cells masked by `filled` are all of
  // them.
  const __m128i f = _mm_set1_epi32(static_cast<int>(filled));
  const __m128i first = _mm_setr_epi32(static_cast<int>(FACE_CELL_MASKS[0]), static_cast<int>(FACE_CELL_MASKS[1]),
                                       static_cast<int>(FACE_CELL_MASKS[2]), static_cast<int>(FACE_CELL_MASKS[3]));
  const __m128i last = _mm_setr_epi32(static_cast<int>(FACE_CELL_MASKS[4]), static_cast<int>(FACE_CELL_MASKS[5]),
                                      static_cast<int>(FACE_CELL_MASKS[4]), static_cast<int>(FACE_CELL_MASKS[5]));
  const __m128i closed_first = _mm_cmpeq_epi32(_mm_and_si128(f, first), first);
  const __m128i closed_last = _mm_cmpeq_epi32(_mm_and_si128(f, last), last);
  const auto closed = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(closed_first))) |
                      (static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(closed_last))) & 3u) << 4;
  return static_cast<std::uint8_t>(~closed & ALL_FACES_OPEN);
#else
  std::uint32_t out = 0;
#pragma GCC unroll 6
  for (std::size_t f = 0; f < FACE_CELL_MASKS.size(); ++f) {
    out |= static_cast<std::uint32_t>((filled & FACE_CELL_MASKS[f]) != FACE_CELL_MASKS[f]) << f;
  }
  return static_cast<std::uint8_t>(out);
#endif
}

std::uint32_t filled_cells(const block::Cells& cells) {
  static_assert(material::AIR == 0 && std::tuple_size_v<block::Cells> == 27);
  std::uint32_t filled = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Cells 0 to 23 eight at a time: the air ones compare equal to zero.
  {
    const auto* p = reinterpret_cast<const __m128i*>(cells.data());
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(p), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(p + 1), zero);
    const __m128i c = _mm_cmpeq_epi16(_mm_loadu_si128(p + 2), zero);
    const auto air = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))) |
                     (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(c, zero))) << 16);
    filled = ~air & 0xFFFFFFu;
    i = 24;
  }
#endif
  for (; i < cells.size(); ++i) {
    filled |= static_cast<std::uint32_t>(cells[i] != material::AIR) << i;
  }
  return filled;
}

std::uint8_t permeability(const block::BlockView& view) {
  if (const auto* w = std::get_if<block::Whole>(&view)) return whole_permeability(w->material);
  if (const auto* p = std::get_if<block::Partial>(&view))
    return p->material == material::AIR ? ALL_FACES_OPEN : open_faces(p->mask);
  return open_faces(filled_cells(*std::get<block::MixedView>(view).cells));
}

}  // namespace vossik_core::light
