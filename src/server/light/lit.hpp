// The light passes' view of one domain for the length of one lighting call: its resident
// chunks, its fluid and the Lighting's layers.
//
// The layer of the call's current chunk is taken out of the Lighting while the Lit lives and
// put back when it ends, on every path. The 27 chunks around the current one are looked up once
// each and remembered, with the face masks of their blocks as they are asked and whether
// anything in them can emit; a chunk farther away goes through a one-entry cache. No chunk
// changes and no layer is added or removed during a call, so what is remembered stays valid.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

#include "core/fluid/layer.hpp"
#include "core/light/permeability.hpp"
#include "core/light/propagate.hpp"
#include "server/light/lighting.hpp"

namespace vossik_server::light {

class Lit {
 public:
  Lit(Lighting& lighting, const Chunks* chunks, ChunkPos current, Touched& touched, const Glowing& glowing)
      : lighting_(lighting), chunks_(chunks), glowing_(glowing), touched_(touched), current_(current),
        any_fluid_falloff_(glowing.any_falloff()) {
    auto it = lighting.layers_.find(current);
    if (it != lighting.layers_.end()) {
      home_ = &it->second;
      layer_ = std::move(it->second);
    }
    Slot& own = near_[13];
    fill_near(own, current);
    own.layer = home_ ? &layer_ : nullptr;
  }
  Lit(const Lit&) = delete;
  Lit& operator=(const Lit&) = delete;
  ~Lit() {
    if (home_) *home_ = std::move(layer_);
  }

  // The resident chunk, or none.
  [[nodiscard]] const Chunk* blocks(ChunkPos chunk) { return slot(chunk).chunk; }
  [[nodiscard]] bool has_layer() const { return home_ != nullptr; }
  // Makes the current chunk's layer darkness everywhere.
  void clear_current() {
    if (home_ && !(layer_.is_uniform() && layer_.uniform_value() == 0)) {
      layer_ = LightLayer::uniform(0);
      touch(current_);
    }
  }

  // Gives every block of the current chunk the same value.
  void fill_current(std::uint16_t value) {
    if (home_ && !(layer_.is_uniform() && layer_.uniform_value() == value)) {
      layer_ = LightLayer::uniform(value);
      touch(current_);
    }
  }

  // Gives the blocks of the current chunk in `blocks` the light `value` and every other block
  // darkness; nothing when the chunk has no layer.
  void light_only(const std::bitset<4096>& blocks, std::uint16_t value) {
    if (!home_) return;
    if (blocks.none() || value == 0) {
      clear_current();
      return;
    }
    layer_ = LightLayer::uniform(0);
    const auto values = layer_.full_values();
    for (std::size_t i = blocks._Find_first(); i < 4096; i = blocks._Find_next(i)) values[i] = value;
    touch_current();
  }

  [[gnu::always_inline]] [[nodiscard]] std::uint16_t light(BlockPos p) {
    const Slot& s = slot(p.chunk());
    return s.layer ? s.layer->get(p.local_index()) : 0;
  }

  [[gnu::always_inline]] [[nodiscard]] std::optional<std::uint8_t> faces(BlockPos p) {
    Slot& s = slot(p.chunk());
    if (!s.chunk) return std::nullopt;
    const std::uint16_t index = p.local_index();
    if (s.faces) {
      std::uint8_t& known = (*s.faces)[index];
      if (known == UNKNOWN) known = faces_of(*s.chunk, index);
      return known;
    }
    return faces_of(*s.chunk, index);
  }

  [[gnu::always_inline]] [[nodiscard]] std::uint8_t falloff(BlockPos p) {
    if (!any_fluid_falloff_ && !lighting_.any_falloff_) return 0;
    return falloff_in(slot(p.chunk()), p.chunk(), p.local_index());
  }

  // The face mask and the falloff of a block of the current chunk by its index; the chunk is
  // resident.
  [[gnu::always_inline]] [[nodiscard]] std::uint8_t own_faces(std::uint16_t index) {
    return face_within(near_[13], index);
  }
  // Whether every block of the current chunk is of one kind, open upward and downward, and dims
  // nothing: sun 15 entering a column at its top falls through all of it.
  [[nodiscard]] bool open_throughout() {
    Slot& own = near_[13];
    if (!own.chunk || own.chunk->live() != 1) return false;
    const std::uint8_t m = face_within(own, 0);
    constexpr std::uint8_t UP_AND_DOWN = (1u << 2) | (1u << 3);
    if ((m & UP_AND_DOWN) != UP_AND_DOWN) return false;
    // One kind throughout, so its material dims every block alike; fluid may differ by block.
    if (any_fluid_falloff_) {
      (void)fluid_state(own, current_, 0);
      if (own.fluid) return false;
    }
    return own_falloff(0) == 0;
  }

  [[gnu::always_inline]] [[nodiscard]] std::uint8_t own_falloff(std::uint16_t index) {
    if (!any_fluid_falloff_ && !lighting_.any_falloff_) return 0;
    return falloff_in(near_[13], current_, index);
  }

  [[gnu::always_inline]] [[nodiscard]] std::uint16_t emission(BlockPos p) {
    if (!lighting_.any_emits_) return 0;
    Slot& s = slot(p.chunk());
    if (!s.chunk || !may_emit(s, p.chunk())) return 0;
    return emission_at(s, p.chunk(), p.local_index());
  }

  // Spreads light from every queued block until the queue is empty, exactly as
  // `propagate::flood` does and in the same order, with the blocks of the chunks around the
  // current one read and written straight from their layers and face masks.
  void flood(vossik_core::light::propagate::FloodQueue& queue) {
    while (!queue.empty()) {
      const BlockPos p = queue.pop_front();
      Slot& s = slot(p.chunk());
      if (s.chunk && s.layer && s.faces) {
        spread_within(s, p, queue);
      } else {
        spread(p, queue);
      }
    }
  }

  // Takes away one channel of the light that came from `start` exactly as `propagate::remove`
  // does, step for step and in the same order, with the blocks of the chunks around the current
  // one read by index. Where something may emit, `propagate::remove` itself runs.
  void remove(BlockPos start, std::size_t channel, std::uint8_t level,
              vossik_core::light::propagate::FloodQueue& border) {
    namespace propagate = vossik_core::light::propagate;
    if (lighting_.any_emits_) {
      propagate::remove(*this, start, channel, level, border);
      return;
    }
    const unsigned shift = static_cast<unsigned>(12 - 4 * (channel & 3));
    const bool dims = any_fluid_falloff_ || lighting_.any_falloff_;
    static constexpr int STEP[6] = {-1, 1, -16, 16, -256, 256};
    propagate::Ring<std::pair<BlockPos, std::uint8_t>> queue(64);
    queue.push_back({start, level});
    while (!queue.empty()) {
      const auto [p, l] = queue.pop_front();
      Slot& s = slot(p.chunk());
      const bool by_index = s.chunk && s.faces;  // a near slot: it stays put while its neighbours are read
      const std::uint16_t index = p.local_index();
      const unsigned x = index & 15u;
      const unsigned y = (index >> 4) & 15u;
      const unsigned z = index >> 8;
      const bool inside[6] = {x > 0, x<15, y> 0, y<15, z> 0, z < 15};
      for (std::size_t i = 0; i < 6; ++i) {
        const BlockPos n = propagate::neighbour(p, i);
        Slot* ns = &s;
        std::uint16_t ni = 0;
        if (by_index && inside[i]) {
          ni = static_cast<std::uint16_t>(index + STEP[i]);
        } else {
          ns = &slot(n.chunk());
          ni = n.local_index();
        }
        if (!ns->chunk) continue;
        const std::uint8_t m = ns->faces ? face_within(*ns, ni) : faces_of(*ns->chunk, ni);
        if (((m >> (i ^ 1)) & 1u) == 0) continue;
        const std::uint16_t v = ns->layer ? ns->layer->get(ni) : 0;
        const unsigned c = (v >> shift) & 15u;
        if (c == 0) continue;
        const std::uint8_t f = dims ? falloff_in(*ns, n.chunk(), ni) : std::uint8_t{0};
        unsigned expected = 0;
        if (l == 15 && i == propagate::DOWN && channel == vossik_core::light::SUN && f == 0) {
          expected = 15;
        } else {
          const unsigned loss = f > 1 ? f : 1u;
          expected = l > loss ? l - loss : 0u;
        }
        if (c > expected) {
          border.push_back(n);
          continue;
        }
        set_light(n, static_cast<std::uint16_t>(v & ~(15u << shift)));
        queue.push_back({n, static_cast<std::uint8_t>(c)});
      }
    }
  }

  // The light and the face mask of a block of a chunk next to the current one or of the current
  // one itself, by the chunk's offset (each -1, 0 or 1) and the block's local index.
  [[gnu::always_inline]] [[nodiscard]] std::uint16_t light_near(int dx, int dy, int dz, std::uint16_t index) {
    const Slot& s = near(dx, dy, dz);
    return s.layer ? s.layer->get(index) : 0;
  }
  [[gnu::always_inline]] [[nodiscard]] std::optional<std::uint8_t> faces_near(int dx, int dy, int dz,
                                                                              std::uint16_t index) {
    Slot& s = near(dx, dy, dz);
    if (!s.chunk) return std::nullopt;
    return face_within(s, index);
  }

  // Adds to `marks` each block of `from`, blocks of the current chunk on its face `d`, whose
  // light would raise the block across that face even at the smallest loss, that block being
  // resident and open toward it.
  void mark_raising_across(std::size_t d, const std::bitset<4096>& from, std::bitset<4096>& marks) {
    using vossik_core::light::propagate::reach;
    const std::size_t axis = d / 2;
    const std::int32_t step = (d & 1) != 0 ? 1 : -1;
    Slot& s = slot({axis == 0 ? wrap(current_.x, step) : current_.x, axis == 1 ? wrap(current_.y, step) : current_.y,
                    axis == 2 ? wrap(current_.z, step) : current_.z});
    if (!s.chunk) return;
    const LightLayer* own = near_[13].layer;
    // Both chunks of one value each, the light across the face at least what comes through.
    if (own && s.layer && own->is_uniform() && s.layer->is_uniform() &&
        reach(s.layer->uniform_value(), own->uniform_value(), d, 0) == s.layer->uniform_value()) {
      return;
    }
    static constexpr int UNIT[3] = {1, 16, 256};
    // From a block on the face to the one across it: the coordinate along the axis goes from 15
    // to 0, or from 0 to 15.
    const int across = (d & 1) != 0 ? -15 * UNIT[axis] : 15 * UNIT[axis];
    const std::size_t inward = d ^ 1;
    for (std::size_t i = from._Find_first(); i < 4096; i = from._Find_next(i)) {
      const auto ni = static_cast<std::uint16_t>(static_cast<int>(i) + across);
      const std::uint8_t m = s.faces ? face_within(s, ni) : faces_of(*s.chunk, ni);
      if (((m >> inward) & 1u) == 0) continue;
      const std::uint16_t before = s.layer ? s.layer->get(ni) : 0;
      const std::uint16_t v = own ? own->get(i) : 0;
      if (reach(before, v, d, 0) != before) marks.set(i);
    }
  }

  // Queues each block across face `d` of the current chunk (0 -x, 1 +x, 2 -y, 3 +y, 4 -z, 5 +z)
  // whose light would raise the block of the current chunk beside it even at the smallest loss,
  // both being open toward each other. Flooding from the other blocks across the face changes
  // nothing when the light around the current chunk already agrees with itself, as every call
  // leaves it, and their light can only lose to the current chunk's as that rises.
  void queue_inflow(std::size_t d, vossik_core::light::propagate::FloodQueue& queue) {
    using vossik_core::light::propagate::reach;
    Slot& own = near_[13];
    if (!own.chunk || !own.layer) return;
    const std::size_t axis = d / 2;
    const std::int32_t step = (d & 1) != 0 ? 1 : -1;
    const ChunkPos across{axis == 0 ? wrap(current_.x, step) : current_.x,
                          axis == 1 ? wrap(current_.y, step) : current_.y,
                          axis == 2 ? wrap(current_.z, step) : current_.z};
    Slot& s = slot(across);
    if (!s.chunk || !s.layer || !s.faces) return;
    if (s.layer->is_uniform() && s.layer->uniform_value() == 0) return;
    // Both chunks of one value each, the current one at least what comes through the face.
    if (s.layer->is_uniform() && own.layer->is_uniform() &&
        reach(own.layer->uniform_value(), s.layer->uniform_value(), d ^ 1, 0) == own.layer->uniform_value()) {
      return;
    }
    // Local indices on the face: the inside block at `in`, the one across at `out`; `a` and `b`
    // step along the two other axes.
    static constexpr unsigned UNIT[3] = {1, 16, 256};
    const unsigned a = UNIT[(axis + 1) % 3];
    const unsigned b = UNIT[(axis + 2) % 3];
    const unsigned in0 = (d & 1) != 0 ? 15 * UNIT[axis] : 0;
    const unsigned out0 = (d & 1) != 0 ? 0 : 15 * UNIT[axis];
    const std::size_t inward = d ^ 1;
    for (unsigned i = 0; i < 16; ++i) {
      for (unsigned j = 0; j < 16; ++j) {
        const auto out = static_cast<std::uint16_t>(out0 + i * a + j * b);
        const std::uint16_t v = s.layer->get(out);
        if (v == 0) continue;
        const auto in = static_cast<std::uint16_t>(in0 + i * a + j * b);
        const std::uint16_t before = own.layer->get(in);
        if (reach(before, v, inward, 0) == before) continue;
        if (((face_within(s, out) >> inward) & 1u) == 0 || ((face_within(own, in) >> d) & 1u) == 0) continue;
        queue.push_back(across.block_at(out));
      }
    }
  }

  [[gnu::always_inline]] void set_light(BlockPos p, std::uint16_t value) {
    const ChunkPos c = p.chunk();
    Slot& s = slot(c);
    if (!s.layer) return;
    const std::uint16_t index = p.local_index();
    if (s.layer->get(index) == value) return;
    s.layer->set_at(index, value);
    if (!s.touched) {
      touched_.insert(c);
      s.touched = true;
    }
  }

 private:
  static constexpr std::uint8_t UNKNOWN = 0xFF;
  // Whether something in a chunk may emit: not asked yet, no, yes.
  enum class Emits : std::uint8_t { Unknown, No, Yes };

  struct Slot {
    bool known = false;
    bool fluid_known = false;
    bool touched = false;
    Emits emits = Emits::Unknown;
    const Chunk* chunk = nullptr;
    LightLayer* layer = nullptr;
    const vossik_core::fluid::layer::FluidLayer* fluid = nullptr;
    // Face masks of the blocks asked so far, UNKNOWN for the others; near slots only.
    std::array<std::uint8_t, 4096>* faces = nullptr;
  };

  // What the block dims: the larger of its fluid's falloff and its whole material's.
  std::uint8_t falloff_in(Slot& s, ChunkPos c, std::uint16_t index) {
    std::uint8_t f = 0;
    if (any_fluid_falloff_) {
      const vossik_core::fluid::Fluid state = fluid_state(s, c, index);
      if (vossik_core::fluid::has_volume(state) && vossik_core::fluid::has_id(state)) {
        f = glowing_.falloff(vossik_core::fluid::state_id(state));
      }
    }
    if (lighting_.any_falloff_ && s.chunk) {
      const auto& e = entry(*s.chunk, index);
      if (e.kind() == vossik_core::chunk::PaletteEntry::Kind::Whole)
        f = std::max(f, lighting_.falloff_of(e.material()));
    }
    return f;
  }

  [[gnu::noinline]] std::uint8_t faces_of(const Chunk& chunk, std::uint16_t index) const {
    const auto& e = entry(chunk, index);
    if (lighting_.any_passes_ && e.kind() == vossik_core::chunk::PaletteEntry::Kind::Whole &&
        lighting_.passes_of(e.material())) {
      return vossik_core::light::ALL_FACES_OPEN;
    }
    return e.permeability();
  }

  // False only when no block of the chunk can emit: no palette entry in use emits and no
  // fluid of the chunk glows.
  [[gnu::noinline]] std::uint16_t emission_at(Slot& s, ChunkPos c, std::uint16_t index) {
    const auto& e = entry(*s.chunk, index);
    std::uint16_t own = 0;
    if (e.kind() == vossik_core::chunk::PaletteEntry::Kind::Mixed) {
      for (const auto m : s.chunk->get_block_index(index).cells()) {
        own = vossik_core::light::propagate::brighter(own, lighting_.emission_of(m));
      }
    } else {
      own = lighting_.emission_of(e.material());
    }
    const vossik_core::fluid::Fluid state = fluid_state(s, c, index);
    if (vossik_core::fluid::has_volume(state) && vossik_core::fluid::has_id(state)) {
      if (const auto m = glowing_.material(vossik_core::fluid::state_id(state))) {
        own = vossik_core::light::propagate::brighter(own, lighting_.emission_of(*m));
      }
    }
    return own;
  }

  [[gnu::noinline]] bool may_emit(Slot& s, ChunkPos c) {
    if (s.emits == Emits::Unknown) {
      bool any = false;
      for (const auto& e : s.chunk->palette()) {
        if (e.count() == 0) continue;
        if (e.kind() == vossik_core::chunk::PaletteEntry::Kind::Mixed || lighting_.emission_of(e.material()) != 0) {
          any = true;
          break;
        }
      }
      if (!any) {
        // Only fluids drawn as an emitting material glow.
        fluid_state(s, c, 0);
        any = s.fluid != nullptr;
      }
      s.emits = any ? Emits::Yes : Emits::No;
    }
    return s.emits == Emits::Yes;
  }

  // One step of the flood from a block outside the current chunk, through the general reads.
  void spread(BlockPos p, vossik_core::light::propagate::FloodQueue& queue) {
    const std::uint16_t v = light(p);
    if (v == 0) return;
    const std::optional<std::uint8_t> own = faces(p);
    if (!own) return;
    for (std::size_t i = 0; i < 6; ++i) {
      if (((*own >> i) & 1u) == 0) continue;
      spread_to(vossik_core::light::propagate::neighbour(p, i), v, i, queue);
    }
  }

  [[gnu::always_inline]] void spread_to(BlockPos n, std::uint16_t v, std::size_t i,
                                        vossik_core::light::propagate::FloodQueue& queue) {
    using vossik_core::light::propagate::reach;
    const std::uint16_t before = light(n);
    const std::uint16_t lossless = reach(before, v, i, 0);
    if (lossless == before) return;
    const std::optional<std::uint8_t> m = faces(n);
    if (!m || ((*m >> (i ^ 1)) & 1u) == 0) return;
    const std::uint8_t f = falloff(n);
    const std::uint16_t after = f == 0 ? lossless : reach(before, v, i, f);
    if (after != before) {
      set_light(n, after);
      queue.push_back(n);
    }
  }

  // One step of the flood from a block of a resident chunk near the current one that has a
  // layer: neighbours in the same chunk are reached by index.
  void spread_within(Slot& s, BlockPos p, vossik_core::light::propagate::FloodQueue& queue) {
    using vossik_core::light::propagate::reach;
    const std::uint16_t index = p.local_index();
    const std::uint16_t v = s.layer->get(index);
    if (v == 0) return;
    const std::uint8_t own = face_within(s, index);
    const unsigned x = index & 15u;
    const unsigned y = (index >> 4) & 15u;
    const unsigned z = index >> 8;
    const bool inside[6] = {x > 0, x<15, y> 0, y<15, z> 0, z < 15};
    static constexpr int STEP[6] = {-1, 1, -16, 16, -256, 256};
    const bool dims = any_fluid_falloff_ || lighting_.any_falloff_;
    for (std::size_t i = 0; i < 6; ++i) {
      if (((own >> i) & 1u) == 0) continue;
      const BlockPos n = vossik_core::light::propagate::neighbour(p, i);
      if (!inside[i]) {
        spread_to(n, v, i, queue);
        continue;
      }
      const auto ni = static_cast<std::uint16_t>(index + STEP[i]);
      const std::uint16_t before = s.layer->get(ni);
      const std::uint16_t lossless = reach(before, v, i, 0);
      if (lossless == before) continue;
      if (((face_within(s, ni) >> (i ^ 1)) & 1u) == 0) continue;
      const std::uint8_t f = dims ? falloff_in(s, p.chunk(), ni) : std::uint8_t{0};
      const std::uint16_t after = f == 0 ? lossless : reach(before, v, i, f);
      if (after != before) {
        s.layer->set_at(ni, after);
        if (!s.touched) {
          touched_.insert(p.chunk());
          s.touched = true;
        }
        queue.push_back(n);
      }
    }
  }

  // The face mask of a block of a resident chunk whose masks are remembered.
  [[gnu::always_inline]] std::uint8_t face_within(Slot& s, std::uint16_t index) {
    std::uint8_t& known = (*s.faces)[index];
    if (known == UNKNOWN) known = faces_of(*s.chunk, index);
    return known;
  }

  void touch_current() {
    Slot& s = near_[13];
    if (s.touched) return;
    touched_.insert(current_);
    s.touched = true;
  }

  static const vossik_core::chunk::PaletteEntry& entry(const Chunk& chunk, std::uint16_t index) {
    return chunk.palette()[chunk.index().get(index)];
  }

  [[nodiscard]] const Chunk* find_chunk(ChunkPos c) const {
    if (!chunks_) return nullptr;
    auto it = chunks_->find(c);
    return it == chunks_->end() ? nullptr : &it->second;
  }

  void fill(Slot& s, ChunkPos c) {
    s = Slot{};
    s.known = true;
    s.chunk = find_chunk(c);
    auto it = lighting_.layers_.find(c);
    if (it != lighting_.layers_.end()) s.layer = &it->second;
  }

  [[gnu::always_inline]] Slot& slot(ChunkPos c) {
    const std::uint32_t ux = static_cast<std::uint32_t>(c.x) - static_cast<std::uint32_t>(current_.x) + 1;
    const std::uint32_t uy = static_cast<std::uint32_t>(c.y) - static_cast<std::uint32_t>(current_.y) + 1;
    const std::uint32_t uz = static_cast<std::uint32_t>(c.z) - static_cast<std::uint32_t>(current_.z) + 1;
    if (ux < 3 && uy < 3 && uz < 3) [[likely]] {
      Slot& s = near_[ux + 3 * uy + 9 * uz];
      if (!s.known) [[unlikely]]
        fill_near(s, c);
      return s;
    }
    return far(c);
  }

  [[gnu::always_inline]] Slot& near(int dx, int dy, int dz) {
    Slot& s = near_[static_cast<std::size_t>((dx + 1) + 3 * (dy + 1) + 9 * (dz + 1))];
    if (!s.known) [[unlikely]]
      fill_near(s, {wrap(current_.x, dx), wrap(current_.y, dy), wrap(current_.z, dz)});
    return s;
  }

  [[gnu::noinline]] void fill_near(Slot& s, ChunkPos c) {
    fill(s, c);
    if (s.chunk) {
      s.faces = &lighting_.face_cache(used_caches_++);
      // A chunk of one block kind throughout has one mask for all its blocks.
      std::uint8_t all = UNKNOWN;
      if (s.chunk->live() == 1) {
        for (std::size_t i = 0; i < s.chunk->palette().size(); ++i) {
          if (s.chunk->palette()[i].count() == 0) continue;
          all = faces_of(*s.chunk, first_block_of(*s.chunk, i));
          break;
        }
      }
      s.faces->fill(all);
    }
  }

  // A block of the chunk whose palette entry is `entry`; the entry is in use.
  static std::uint16_t first_block_of(const Chunk& chunk, std::size_t entry) {
    std::uint16_t i = 0;
    while (chunk.index().get(i) != entry) ++i;
    return i;
  }

  [[gnu::noinline]] Slot& far(ChunkPos c) {
    if (!far_.known || far_pos_ != c) {
      fill(far_, c);
      far_pos_ = c;
    }
    return far_;
  }

  vossik_core::fluid::Fluid fluid_state(Slot& s, ChunkPos c, std::uint16_t index) {
    if (!s.fluid_known) {
      s.fluid_known = true;
      const auto* f = glowing_.layer(c);
      s.fluid = f && !f->is_dry() ? f : nullptr;
    }
    return s.fluid ? s.fluid->get(index) : vossik_core::fluid::Fluid{0};
  }

  static std::int32_t wrap(std::int32_t a, std::int32_t d) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(d));
  }

  void touch(ChunkPos c) {
    Slot& s = slot(c);
    if (s.touched) return;
    touched_.insert(c);
    s.touched = true;
  }

  Lighting& lighting_;
  const Chunks* chunks_;
  const Glowing& glowing_;
  Touched& touched_;
  ChunkPos current_;
  bool any_fluid_falloff_;
  LightLayer* home_ = nullptr;  // the current chunk's entry in the Lighting, while taken out
  LightLayer layer_;
  std::array<Slot, 27> near_{};
  Slot far_;
  ChunkPos far_pos_{};
  std::size_t used_caches_ = 0;
};
static_assert(vossik_core::light::propagate::Neighbourhood<Lit>);

}  // namespace vossik_server::light
