// Records of the compact encoding written and read field by field from their C++ types.
//
// A record lists its fields once with VOSSIK_COMPACT_FIELDS; its encode/decode pair then
// writes and reads them in that order. Each field type has one encoding:
//   bool, std::uint8_t, std::int8_t          one byte (a bool 0 or 1)
//   std::uint16_t / 32 / 64                   unsigned varints
//   std::int16_t / 32 / 64                    zig-zag varints
//   float, double                             4 or 8 little-endian bytes
//   an enum with a one-byte underlying type   one byte, below compact_variant_count(E{})
//   any other enum                            a varint index, below compact_variant_count(E{})
//   std::string                               a length, then UTF-8 bytes
//   std::array<std::uint8_t, N>               N bytes, no length
//   std::array<T, N>                          N values, no length
//   std::vector<std::uint8_t>                 a byte string: a length, then the bytes
//   std::vector<T>                            a count, then the values
//   std::optional<T>                          a 0 or 1 byte, then the value when 1
//   std::variant<T...>                        the varint index of the alternative, then it
//   std::pair<A, B>                           A, then B
//   a type with encode/decode members         its own form
// Reading is as strict as compact::Reader; a list reserves room only for the count that
// Reader::len has checked against the bytes left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/compact.hpp"

namespace vossik_core::compact {

namespace fields_detail {
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class> inline constexpr bool always_false = false;
}  // namespace fields_detail

// A type that writes and reads itself.
template <class T>
concept SelfCoded = requires(const T& v, Writer& w, Reader& r) {
  v.encode(w);
  { T::decode(r) } -> std::same_as<Result<T>>;
};

// A record whose fields were listed with VOSSIK_COMPACT_FIELDS.
template <class T>
concept FieldRecord = requires(const T& v) { v.compact_fields(); };

template <class T>
void put(Writer& w, const T& v);
template <class T>
Result<T> get(Reader& r);

// The fewest bytes a value of T takes on the wire; a list checks its count against it.
template <class T>
constexpr std::size_t min_size();

namespace fields_detail {
template <class Tuple, std::size_t... I>
constexpr std::size_t sum_min_sizes(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + min_size<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>());
}

template <class V, std::size_t I>
Result<V> get_alternative(Reader& r) {
  auto a = get<std::variant_alternative_t<I, V>>(r);
  if (!a) return std::unexpected(a.error());
  return V{std::in_place_index<I>, std::move(*a)};
}

template <class V, std::size_t... I>
Result<V> get_variant(Reader& r, std::size_t index, std::index_sequence<I...>) {
  using Fn = Result<V> (*)(Reader&);
  static constexpr Fn table[] = {&get_alternative<V, I>...};
  return table[index](r);
}

template <class T>
Result<void> get_into(Reader& r, T& out) {
  auto v = get<T>(r);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

template <class... T>
Result<void> get_all(Reader& r, std::tuple<T&...> fields) {
  Result<void> status;
  std::apply([&](auto&... f) { (void)((status = get_into(r, f), status.has_value()) && ...); }, fields);
  return status;
}
}  // namespace fields_detail

template <class T>
constexpr std::size_t min_size() {
  if constexpr (FieldRecord<T>) {
    using Tuple = decltype(std::declval<const T&>().compact_fields());
    return fields_detail::sum_min_sizes<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  } else if constexpr (std::is_same_v<T, float>) {
    return 4;
  } else if constexpr (std::is_same_v<T, double>) {
    return 8;
  } else if constexpr (fields_detail::is_array<T>::value) {
    return std::tuple_size_v<T> * min_size<typename T::value_type>();
  } else if constexpr (fields_detail::is_pair<T>::value) {
    return min_size<typename T::first_type>() + min_size<typename T::second_type>();
  } else {
    // Every other value takes at least its one length, tag, index or byte.
    return 1;
  }
}

template <class T>
void put(Writer& w, const T& v) {
  using namespace fields_detail;
  if constexpr (SelfCoded<T>) {
    v.encode(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    w.i8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    w.u16(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    w.i16(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    w.i32(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (sizeof(std::underlying_type_t<T>) == 1) {
      w.u8(static_cast<std::uint8_t>(v));
    } else {
      w.variant(static_cast<std::uint32_t>(v));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(v);
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      w.raw(v);
    } else {
      for (const auto& e : v) put(w, e);
    }
  } else if constexpr (is_vector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      w.bytes(v);
    } else {
      w.len(v.size());
      for (const auto& e : v) put(w, e);
    }
  } else if constexpr (is_optional<T>::value) {
    w.option(v.has_value());
    if (v) put(w, *v);
  } else if constexpr (is_variant<T>::value) {
    w.variant(static_cast<std::uint32_t>(v.index()));
    std::visit([&w](const auto& alt) { put(w, alt); }, v);
  } else if constexpr (is_pair<T>::value) {
    put(w, v.first);
    put(w, v.second);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&w](const auto&... f) { (put(w, f), ...); }, v);
  } else {
    static_assert(always_false<T>, "no compact encoding for this type");
  }
}

template <class T>
Result<T> get(Reader& r) {
  using namespace fields_detail;
  if constexpr (SelfCoded<T>) {
    return T::decode(r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.boolean();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return r.u8();
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return r.i8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return r.u16();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return r.u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.u64();
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return r.i16();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return r.i32();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return r.i64();
  } else if constexpr (std::is_same_v<T, float>) {
    return r.f32();
  } else if constexpr (std::is_same_v<T, double>) {
    return r.f64();
  } else if constexpr (std::is_enum_v<T>) {
    constexpr std::uint32_t count = compact_variant_count(T{});
    if constexpr (sizeof(std::underlying_type_t<T>) == 1) {
      auto b = r.u8();
      if (!b) return std::unexpected(b.error());
      if (*b >= count) return std::unexpected(DecodeError{DecodeError::Kind::UnknownVariant, *b});
      return static_cast<T>(*b);
    } else {
      auto i = r.variant(count);
      if (!i) return std::unexpected(i.error());
      return static_cast<T>(*i);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.str();
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      return r.array<std::tuple_size_v<T>>();
    } else {
      T out{};
      for (auto& e : out) {
        if (auto s = get_into(r, e); !s) return std::unexpected(s.error());
      }
      return out;
    }
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, std::uint8_t>) {
      return r.bytes();
    } else {
      static_assert(min_size<E>() > 0, "a list of values that take no bytes could claim any count");
      auto n = r.len(min_size<E>());
      if (!n) return std::unexpected(n.error());
      T out;
      out.reserve(*n);
      for (std::size_t i = 0; i < *n; ++i) {
        auto e = get<E>(r);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
      }
      return out;
    }
  } else if constexpr (is_optional<T>::value) {
    auto present = r.option();
    if (!present) return std::unexpected(present.error());
    if (!*present) return T{};
    auto v = get<typename T::value_type>(r);
    if (!v) return std::unexpected(v.error());
    return T{std::move(*v)};
  } else if constexpr (is_variant<T>::value) {
    constexpr auto count = std::variant_size_v<T>;
    auto i = r.variant(static_cast<std::uint32_t>(count));
    if (!i) return std::unexpected(i.error());
    return get_variant<T>(r, *i, std::make_index_sequence<count>{});
  } else if constexpr (is_pair<T>::value) {
    T out;
    if (auto s = get_into(r, out.first); !s) return std::unexpected(s.error());
    if (auto s = get_into(r, out.second); !s) return std::unexpected(s.error());
    return out;
  } else {
    static_assert(always_false<T>, "no compact decoding for this type");
  }
}

// Reads fields listed as a tuple of references, in order, stopping at the first failure.
template <class... T>
Result<void> get_fields(Reader& r, std::tuple<T&...> fields) {
  return fields_detail::get_all(r, fields);
}

}  // namespace vossik_core::compact

// Inside a record: lists its fields in wire order and gives it the encode/decode pair and
// member-wise equality.
#define VOSSIK_COMPACT_FIELDS(Type, ...)                                                     \
  auto compact_fields() const { return std::tie(__VA_ARGS__); }                             \
  auto compact_fields() { return std::tie(__VA_ARGS__); }                                   \
  void encode(::vossik_core::compact::Writer& w) const {                                    \
    ::vossik_core::compact::put(w, compact_fields());                                       \
  }                                                                                         \
  static ::vossik_core::compact::Result<Type> decode(::vossik_core::compact::Reader& r) {   \
    Type v{};                                                                               \
    if (auto s = ::vossik_core::compact::get_fields(r, v.compact_fields()); !s)             \
      return std::unexpected(s.error());                                                    \
    return v;                                                                               \
  }                                                                                         \
  friend bool operator==(const Type&, const Type&) = default
