/*
 * Encodes, decodes and prices mod storage values. The index written first is the variant's own
 * index, so decode's switch maps it straight back to the factory of the same alternative.
 */
#include "core/storage.hpp"

namespace vossik_core::storage {

void Value::encode(compact::Writer& w) const {
  w.variant(static_cast<std::uint32_t>(data.index()));
  if (const auto* s = as_text()) {
    w.str(*s);
  } else if (const auto* n = as_number()) {
    w.f64(*n);
  } else {
    w.boolean(*as_bool());
  }
}

std::vector<std::uint8_t> Value::encoded() const {
  compact::Writer w;
  encode(w);
  return std::move(w).take();
}

compact::Result<Value> Value::decode(compact::Reader& r) {
  // The reader is told there are 3 alternatives and refuses an index of 3 or more, so the default
  // branch meets only index 2.
  switch (VOSSIK_TRY(r.variant(3))) {
    case 0: return Value::text(VOSSIK_TRY(r.str()));
    case 1: return Value::number(VOSSIK_TRY(r.f64()));
    default: return Value::boolean(VOSSIK_TRY(r.boolean()));
  }
}

std::size_t entry_bytes(std::string_view key, const Value& value) {
  std::size_t bytes = ENTRY_OVERHEAD + key.size();
  if (const std::string* text = value.as_text()) return bytes + text->size();
  // A key "ab" holding a number costs 64 + 2 + 8 = 74; a boolean costs 67.
  return bytes + (value.as_number() != nullptr ? sizeof(double) : 1);
}

}  // namespace vossik_core::storage
