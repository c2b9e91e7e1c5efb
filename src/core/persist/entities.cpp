/*
 * Writes and reads an entity's stored fields in one fixed order through the compact encoder, with
 * each optional component preceded by a presence flag. read takes a Layout, so older records that
 * lack the speed, the item or the item's cells go through the same code. write emits every field
 * of the current layout, and decode reads that layout from a whole record.
 */
#include "core/persist/entities.hpp"

namespace vossik_core::persist::entities {

namespace {

void write_f32s(compact::Writer& w, std::span<const float> v) {
  for (float f : v) w.f32(f);
}

compact::Result<void> read_f32s(compact::Reader& r, std::span<float> v) {
  for (float& f : v) f = VOSSIK_TRY(r.f32());
  return {};
}

void write_item(compact::Writer& w, const inventory::Stack& s) {
  w.u16(s.material);
  w.u32(s.units);
  w.option(s.shape.has_value());
  if (s.shape) w.u32(*s.shape);
  // The cells come before the detail here, as a fixed run of 27 ids without a count.
  w.option(s.cells.has_value());
  if (s.cells) {
    for (auto c : *s.cells) w.u16(c);
  }
  w.option(s.detail.has_value());
  if (s.detail) w.str(*s.detail);
}

compact::Result<inventory::Stack> read_item(compact::Reader& r, bool with_cells) {
  inventory::Stack s;
  s.material = VOSSIK_TRY(r.u16());
  s.units = VOSSIK_TRY(r.u32());
  if (VOSSIK_TRY(r.option())) s.shape = VOSSIK_TRY(r.u32());
  // When the layout has no cells, no presence flag is read for them, so the next flag read belongs
  // to the detail.
  if (with_cells && VOSSIK_TRY(r.option())) {
    inventory::Cells cells{};
    for (auto& c : cells) c = VOSSIK_TRY(r.u16());
    s.cells = cells;
  }
  if (VOSSIK_TRY(r.option())) s.detail = VOSSIK_TRY(r.str());
  return s;
}

}  // namespace

void write(compact::Writer& w, const ent::Entity& e) {
  // Fields go out in exactly the order read consumes them; adding or moving one changes the layout
  // that read and existing records depend on.
  e.transform.chunk.encode(w);
  write_f32s(w, e.transform.local);
  w.f32(e.transform.yaw);
  w.f32(e.transform.pitch);
  write_f32s(w, e.velocity);
  w.f32(e.speed);
  w.option(e.collider.has_value());
  if (e.collider) {
    w.f32(e.collider->width);
    w.f32(e.collider->height);
  }
  w.option(e.model.has_value());
  if (e.model) w.str(*e.model);
  w.option(e.item.has_value());
  if (e.item) write_item(w, *e.item);
  w.option(e.health.has_value());
  if (e.health) {
    w.u32(e.health->current);
    w.u32(e.health->max);
  }
  w.option(e.nametag.has_value());
  if (e.nametag) {
    // read treats index 0 as text and any other accepted index as a player id, so the order of the
    // nametag variant's alternatives is part of the format.
    w.variant(static_cast<std::uint32_t>(e.nametag->value.index()));
    if (const auto* text = std::get_if<std::string>(&e.nametag->value)) {
      w.str(*text);
    } else {
      std::get<identity::PlayerUuid>(e.nametag->value).encode(w);
    }
  }
  w.option(e.owner.has_value());
  if (e.owner) e.owner->player.encode(w);
  // The source string is written unconditionally, with no presence flag, and read always expects
  // it.
  w.str(e.source);
  w.option(e.data.has_value());
  if (e.data) w.bytes(*e.data);
}

std::vector<std::uint8_t> encode(const ent::Entity& e) {
  compact::Writer w;
  write(w, e);
  return std::move(w).take();
}

compact::Result<ent::Entity> read(compact::Reader& r, Layout layout) {
  ent::Entity e;
  e.transform.chunk = VOSSIK_TRY(coords::ChunkPos::decode(r));
  VOSSIK_TRY_VOID(read_f32s(r, e.transform.local));
  e.transform.yaw = VOSSIK_TRY(r.f32());
  e.transform.pitch = VOSSIK_TRY(r.f32());
  VOSSIK_TRY_VOID(read_f32s(r, e.velocity));
  e.speed = layout.speed ? VOSSIK_TRY(r.f32()) : 1.0f;
  if (VOSSIK_TRY(r.option())) {
    phys::Shape shape;
    shape.width = VOSSIK_TRY(r.f32());
    shape.height = VOSSIK_TRY(r.f32());
    e.collider = shape;
  }
  if (VOSSIK_TRY(r.option())) e.model = VOSSIK_TRY(r.str());
  // Without an item in the layout, neither the flag nor the item is read and e.item stays empty;
  // item ids are kept as stored, not translated.
  if (layout.item && VOSSIK_TRY(r.option())) e.item = VOSSIK_TRY(read_item(r, layout.item_cells));
  if (VOSSIK_TRY(r.option())) {
    ent::component::Health h;
    h.current = VOSSIK_TRY(r.u32());
    h.max = VOSSIK_TRY(r.u32());
    e.health = h;
  }
  if (VOSSIK_TRY(r.option())) {
    if (VOSSIK_TRY(r.variant(2)) == 0) {
      e.nametag = ent::component::Nametag::text(VOSSIK_TRY(r.str()));
    } else {
      e.nametag = ent::component::Nametag::player(VOSSIK_TRY(identity::PlayerUuid::decode(r)));
    }
  }
  if (VOSSIK_TRY(r.option())) e.owner = ent::component::Owner{VOSSIK_TRY(identity::PlayerUuid::decode(r))};
  e.source = VOSSIK_TRY(r.str());
  if (VOSSIK_TRY(r.option())) e.data = VOSSIK_TRY(r.bytes());
  return e;
}

compact::Result<ent::Entity> decode(std::span<const std::uint8_t> record) {
  compact::Reader r(record);
  // CURRENT is the full layout write produces, so this suits records written by this build; bytes
  // after the record are not checked.
  return read(r, CURRENT);
}

}  // namespace vossik_core::persist::entities
