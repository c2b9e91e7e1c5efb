/*
 * Writes and reads SettingDef by hand, because its wire form has a choice byte that repeats
 * whether options is empty. Also copies a script sky keyframe into a SkyFrame.
 */
#include "core/proto/records.hpp"

namespace vossik_core::proto {

void SettingDef::encode(compact::Writer& w) const {
  compact::put(w, std::tie(mod_id, id, name, description));
  // The choice byte comes before the options list, so a reader knows choice or toggle before
  // reading the list.
  w.u8(options.empty() ? 0 : 1);
  compact::put(w, options);
  w.u32(default_value);
}

compact::Result<SettingDef> SettingDef::decode(compact::Reader& r) {
  SettingDef v;
  VOSSIK_TRY_VOID(compact::get_fields(r, std::tie(v.mod_id, v.id, v.name, v.description)));
  const auto choice = VOSSIK_TRY(r.u8());
  VOSSIK_TRY_VOID(compact::get_fields(r, std::tie(v.options, v.default_value)));
  // The byte only restates whether there are options; a writer that disagrees is broken.
  if (choice != (v.options.empty() ? 0 : 1)) {
    // The error carries the byte that was read.
    return std::unexpected(compact::DecodeError{compact::DecodeError::Kind::OutOfRange, choice});
  }
  return v;
}

// The values are passed in the same order as SkyFrame declares its fields.
SkyFrame SkyFrame::from(const script::vm::SkyKeyframe& k) {
  return SkyFrame{k.time,   k.sky,      k.sun,        k.intensity, k.exposure, k.tint,
                  k.offset, k.contrast, k.saturation, k.gamma,     k.stars};
}

}  // namespace vossik_core::proto
