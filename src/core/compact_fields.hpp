// Records of the compact encoding written and read field by field from their C++ types.
//
// A record lists its fields once with VOSSIK_COMPACT_FIELDS; compact::put and compact::get
// then write and read them in that order. Each field type has one encoding:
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
//   a type with compact_fields()              its fields in order
//   a type with encode/decode members         its own form
// Reading is as strict as compact::Reader; a list reserves room only for the count that
// Reader::len has checked against the bytes left.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/compact.hpp"
#include "core/fatal.hpp"

namespace vossik_core::compact {

namespace fields_detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class>
inline constexpr bool always_false = false;

template <class T>
inline constexpr bool is_float_array = false;
template <class F, std::size_t N>
requires std::is_floating_point_v<F>
inline constexpr bool is_float_array<std::array<F, N>> = true;

template <class F>
using FloatBits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;

// A fixed array of floats as one run of little-endian bytes.
template <class F, std::size_t N>
void put_floats(Writer& w, const std::array<F, N>& v) {
  std::array<std::uint8_t, N * sizeof(F)> b{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto bits = std::bit_cast<FloatBits<F>>(v[i]);
    for (std::size_t k = 0; k < sizeof(F); ++k) b[i * sizeof(F) + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  w.raw(b);
}

template <class A>
Result<A> get_floats(Reader& r) {
  using F = typename A::value_type;
  constexpr std::size_t n = std::tuple_size_v<A>;
  auto s = r.raw(n * sizeof(F));
  if (!s) return std::unexpected(s.error());
  A out{};
  for (std::size_t i = 0; i < n; ++i) {
    FloatBits<F> bits = 0;
    for (std::size_t k = 0; k < sizeof(F); ++k) {
      bits |= static_cast<FloatBits<F>>(static_cast<FloatBits<F>>((*s)[i * sizeof(F) + k]) << (8 * k));
    }
    out[i] = std::bit_cast<F>(bits);
  }
  return out;
}

constexpr std::size_t varint_size(std::uint64_t v) {
  return v < 0x80 ? 1 : static_cast<std::size_t>((std::bit_width(v) + 6) / 7);
}
constexpr std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
}  // namespace fields_detail

// A type that writes and reads itself.
template <class T>
concept SelfCoded = requires(const T& v, Writer& w, Reader& r) {
  v.encode(w);
  { T::decode(r) } -> std::same_as<Result<T>>;
};

// A record whose fields were listed with VOSSIK_COMPACT_FIELDS.
template <class T>
concept FieldRecord = requires(const T& v) {
  v.compact_fields();
};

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
  if constexpr (FieldRecord<T>) {
    put(w, v.compact_fields());
  } else if constexpr (SelfCoded<T>) {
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
    } else if constexpr (is_float_array<T>) {
      put_floats(w, v);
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

namespace fields_detail {

// The failure of a read, kept aside so that each field is read in place without wrapping
// every value in a Result.
using Failure = std::optional<DecodeError>;

template <class T>
bool take(Result<T>&& result, T& out, Failure& failure) {
  if (!result) {
    failure.emplace(std::move(result.error()));
    return false;
  }
  out = std::move(*result);
  return true;
}

template <class T>
bool read(Reader& r, T& out, Failure& failure);

// The most bytes a value of T takes on the wire, or 0 when it has no bound (a value led by
// a length or a variant index).
template <class T>
constexpr std::size_t max_size() {
  if constexpr (FieldRecord<T>) {
    using Tuple = decltype(std::declval<const T&>().compact_fields());
    return []<std::size_t... I>(std::index_sequence<I...>) {
      constexpr std::size_t sizes[] = {std::size_t{1},
                                       max_size<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>()...};
      std::size_t sum = 0;
      for (std::size_t k = 1; k < std::size(sizes); ++k) {
        if (sizes[k] == 0) return std::size_t{0};
        sum += sizes[k];
      }
      return sum;
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  } else if constexpr (SelfCoded<T>) {
    return 0;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    return 1;
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T) == 2 ? 3 : sizeof(T) == 4 ? 5 : 10;
  } else if constexpr (std::is_enum_v<T>) {
    return sizeof(std::underlying_type_t<T>) == 1 ? 1 : 5;
  } else if constexpr (is_array<T>::value) {
    return std::tuple_size_v<T> * max_size<typename T::value_type>();
  } else if constexpr (is_optional<T>::value) {
    return max_size<typename T::value_type>() == 0 ? 0 : 1 + max_size<typename T::value_type>();
  } else if constexpr (is_pair<T>::value) {
    constexpr std::size_t a = max_size<typename T::first_type>();
    constexpr std::size_t b = max_size<typename T::second_type>();
    return a == 0 || b == 0 ? 0 : a + b;
  } else {
    return 0;
  }
}

// A varint of at most `max_bytes` bytes, the last at most `last_max`, read from [p, end):
// true with its value and p past it, false at anything else.
inline bool plain_varint(const std::uint8_t*& p, const std::uint8_t* end, unsigned max_bytes, std::uint8_t last_max,
                         std::uint64_t& out) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes && p != end; ++i) {
    const std::uint8_t byte = *p++;
    if (i + 1 == max_bytes && byte > last_max) return false;
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// Values read_plain reads: those with a bound (max_size<T>() > 0), byte strings, and
// records, options, pairs and arrays made of them.
template <class T>
constexpr bool plain_readable() {
  if constexpr (max_size<T>() > 0 || std::is_same_v<T, std::vector<std::uint8_t>>) {
    return true;
  } else if constexpr (FieldRecord<T>) {
    using Tuple = decltype(std::declval<const T&>().compact_fields());
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (true && ... && plain_readable<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>());
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  } else if constexpr (is_optional<T>::value || is_array<T>::value) {
    return plain_readable<typename T::value_type>();
  } else if constexpr (is_pair<T>::value) {
    return plain_readable<typename T::first_type>() && plain_readable<typename T::second_type>();
  } else {
    return false;
  }
}

// Reads a plain_readable value from [p, end) without a Result or a Reader: true with p
// past it; false, with p and `out` anywhere, at the end of the input or at anything a
// strict read refuses. The caller then reads the value again on the checked path, which
// gives the error.
template <class T>
bool read_plain(const std::uint8_t*& p, const std::uint8_t* end, T& out) {
  if constexpr (FieldRecord<T>) {
    return std::apply([&](auto&... f) { return (read_plain(p, end, f) && ...); }, out.compact_fields());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (p == end || *p > 1) return false;
    out = *p++ == 1;
    return true;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    if (p == end) return false;
    out = static_cast<T>(*p++);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (static_cast<std::size_t>(end - p) < sizeof(T)) return false;
    FloatBits<T> bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&bits, p, sizeof(T));
    } else {
      for (std::size_t k = 0; k < sizeof(T); ++k)
        bits |= static_cast<FloatBits<T>>(static_cast<FloatBits<T>>(p[k]) << (8 * k));
    }
    p += sizeof(T);
    out = std::bit_cast<T>(bits);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t wide = 0;
    if (p != end && *p < 0x80) {
      wide = *p++;
    } else {
      constexpr unsigned max_bytes = sizeof(T) == 2 ? 3 : sizeof(T) == 4 ? 5 : 10;
      constexpr std::uint8_t last_max = sizeof(T) == 2 ? 0x03 : sizeof(T) == 4 ? 0x0F : 0x01;
      if (!plain_varint(p, end, max_bytes, last_max, wide)) return false;
    }
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(static_cast<std::int64_t>(wide >> 1) ^ -static_cast<std::int64_t>(wide & 1));
    } else {
      out = static_cast<T>(wide);
    }
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    constexpr std::uint32_t count = compact_variant_count(T{});
    std::uint64_t index = 0;
    if constexpr (sizeof(std::underlying_type_t<T>) == 1) {
      if (p == end) return false;
      index = *p++;
    } else if (!plain_varint(p, end, 5, 0x0F, index)) {
      return false;
    }
    if (index >= count) return false;
    out = static_cast<T>(index);
    return true;
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t> ||
                  (is_float_array<T> && std::endian::native == std::endian::little)) {
      if (static_cast<std::size_t>(end - p) < sizeof(T)) return false;
      std::memcpy(out.data(), p, sizeof(T));
      p += sizeof(T);
      return true;
    } else {
      for (auto& e : out) {
        if (!read_plain(p, end, e)) return false;
      }
      return true;
    }
  } else if constexpr (is_optional<T>::value) {
    if (p == end || *p > 1) return false;
    if (*p++ == 0) {
      out.reset();
      return true;
    }
    return read_plain(p, end, out.emplace());
  } else if constexpr (is_pair<T>::value) {
    return read_plain(p, end, out.first) && read_plain(p, end, out.second);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    // A length that fits in the bytes left, then the bytes: one copy, from where they lie.
    std::uint64_t n = 0;
    if (p != end && *p < 0x80) {
      n = *p++;
    } else if (!plain_varint(p, end, 10, 0x01, n)) {
      return false;
    }
    if (n > static_cast<std::size_t>(end - p)) return false;
    out.assign(p, p + n);
    p += n;
    return true;
  } else {
    static_assert(always_false<T>, "no plain reading for this type");
  }
}

// Values read on the plain path first: records, options, pairs and arrays of values, when
// read_plain reads them. Numbers, byte arrays and float arrays have fast paths of their own.
template <class T>
inline constexpr bool is_value_array = false;
template <class E, std::size_t N>
inline constexpr bool is_value_array<std::array<E, N>> =
    !std::is_same_v<E, std::uint8_t> && !std::is_floating_point_v<E>;

template <class T>
inline constexpr bool reads_plain_first = plain_readable<T>() && (FieldRecord<T> || is_optional<T>::value ||
                                                                  is_pair<T>::value || is_value_array<T>);

template <class... T>
bool read_all(Reader& r, std::tuple<T&...> fields, Failure& failure) {
  return std::apply([&](auto&... f) { return (read(r, f, failure) && ...); }, fields);
}

template <class V, std::size_t I>
bool read_alternative(Reader& r, V& out, Failure& failure) {
  return read(r, out.template emplace<I>(), failure);
}

template <class V, std::size_t... I>
bool read_variant(Reader& r, std::size_t index, V& out, Failure& failure, std::index_sequence<I...>) {
  using Fn = bool (*)(Reader&, V&, Failure&);
  static constexpr Fn table[] = {&read_alternative<V, I>...};
  return table[index](r, out, failure);
}

template <class T>
bool read(Reader& r, T& out, Failure& failure) {
  if constexpr (reads_plain_first<T>) {
    if (const std::uint8_t* p = r.cursor(); read_plain(p, r.end(), out)) {
      r.skip_to(p);
      return true;
    }
  }
  if constexpr (FieldRecord<T>) {
    return read_all(r, out.compact_fields(), failure);
  } else if constexpr (SelfCoded<T>) {
    return take(T::decode(r), out, failure);
  } else if constexpr (std::is_same_v<T, bool>) {
    return take(r.boolean(), out, failure);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return take(r.u8(), out, failure);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return take(r.i8(), out, failure);
  } else if constexpr (std::is_integral_v<T> && sizeof(T) > 1) {
    // Most numbers on the wire are one byte, and nearly all the rest well-formed: both are
    // read without a Result; only a malformed or cut one takes the checked path, for its
    // error.
    std::uint8_t small = 0;
    if (r.small_varint(small)) {
      if constexpr (std::is_signed_v<T>) {
        out = static_cast<T>((small >> 1) ^ -(small & 1));
      } else {
        out = small;
      }
      return true;
    }
    constexpr unsigned max_bytes = sizeof(T) == 2 ? 3 : sizeof(T) == 4 ? 5 : 10;
    constexpr std::uint8_t last_max = sizeof(T) == 2 ? 0x03 : sizeof(T) == 4 ? 0x0F : 0x01;
    if (std::uint64_t wide = 0; r.plain_varint(max_bytes, last_max, wide)) {
      if constexpr (std::is_signed_v<T>) {
        out = static_cast<T>(static_cast<std::int64_t>(wide >> 1) ^ -static_cast<std::int64_t>(wide & 1));
      } else {
        out = static_cast<T>(wide);
      }
      return true;
    }
    if constexpr (std::is_same_v<T, std::uint16_t>) {
      return take(r.u16(), out, failure);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return take(r.u32(), out, failure);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return take(r.u64(), out, failure);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      return take(r.i16(), out, failure);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return take(r.i32(), out, failure);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return take(r.i64(), out, failure);
    } else {
      static_assert(always_false<T>, "no compact decoding for this integer type");
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return take(r.f32(), out, failure);
  } else if constexpr (std::is_same_v<T, double>) {
    return take(r.f64(), out, failure);
  } else if constexpr (std::is_enum_v<T>) {
    constexpr std::uint32_t count = compact_variant_count(T{});
    std::uint32_t index = 0;
    if constexpr (sizeof(std::underlying_type_t<T>) == 1) {
      std::uint8_t b = 0;
      if (!take(r.u8(), b, failure)) return false;
      if (b >= count) {
        failure.emplace(DecodeError::Kind::UnknownVariant, b);
        return false;
      }
      index = b;
    } else {
      if (!take(r.variant(count), index, failure)) return false;
    }
    out = static_cast<T>(index);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return take(r.str(), out, failure);
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t> ||
                  (is_float_array<T> && std::endian::native == std::endian::little)) {
      // Bytes, or the wire's little-endian floats that are the host's: one copy for the
      // whole array.
      auto bytes = r.raw(sizeof(T));
      if (!bytes) {
        failure.emplace(std::move(bytes.error()));
        return false;
      }
      std::memcpy(out.data(), bytes->data(), sizeof(T));
      return true;
    } else if constexpr (is_float_array<T>) {
      return take(get_floats<T>(r), out, failure);
    } else {
      for (auto& e : out) {
        if (!read(r, e, failure)) return false;
      }
      return true;
    }
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, std::uint8_t>) {
      std::size_t n = 0;
      if (!take(r.len(1), n, failure)) return false;
      auto bytes = r.raw(n);
      if (!bytes) {
        failure.emplace(std::move(bytes.error()));
        return false;
      }
      out.assign(bytes->begin(), bytes->end());
      return true;
    } else {
      static_assert(min_size<E>() > 0, "a list of values that take no bytes could claim any count");
      std::size_t n = 0;
      if (!take(r.len(min_size<E>()), n, failure)) return false;
      out.clear();
      out.resize(n);
      for (auto& e : out) {
        if (!read(r, e, failure)) return false;
      }
      return true;
    }
  } else if constexpr (is_optional<T>::value) {
    bool present = false;
    if (!take(r.option(), present, failure)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    return read(r, out.emplace(), failure);
  } else if constexpr (is_variant<T>::value) {
    constexpr auto count = std::variant_size_v<T>;
    std::uint32_t index = 0;
    if (!take(r.variant(static_cast<std::uint32_t>(count)), index, failure)) return false;
    return read_variant(r, index, out, failure, std::make_index_sequence<count>{});
  } else if constexpr (is_pair<T>::value) {
    return read(r, out.first, failure) && read(r, out.second, failure);
  } else {
    static_assert(always_false<T>, "no compact decoding for this type");
  }
}

}  // namespace fields_detail

// Reads `out` in place (no moves of a finished value), stopping at the first failure.
template <class T>
Result<void> read_into(Reader& r, T& out) {
  fields_detail::Failure failure;
  if (!fields_detail::read(r, out, failure)) return std::unexpected(std::move(*failure));
  return {};
}

template <class T>
Result<T> get(Reader& r) {
  // Every path returns `out`, so it is built in the caller's place.
  Result<T> out{std::in_place};
  fields_detail::Failure failure;
  if (!fields_detail::read(r, *out, failure)) out = std::unexpected(std::move(*failure));
  return out;
}

// Reads fields listed as a tuple of references, in order, stopping at the first failure.
template <class... T>
Result<void> get_fields(Reader& r, std::tuple<T&...> fields) {
  fields_detail::Failure failure;
  if (!fields_detail::read_all(r, fields, failure)) return std::unexpected(std::move(*failure));
  return {};
}

namespace fields_detail {

// Byte strings at least this long are appended to the output straight from where they are
// held: the room for them is not zeroed first only to be overwritten.
inline constexpr std::size_t BULK_BYTES = 256;

// The exact number of bytes `v` takes on the wire. `bulk` becomes the length of the first
// byte string of at least BULK_BYTES, when it is still 0 and there is one.
template <class T>
std::size_t encoded_size(const T& v, std::size_t& bulk) {
  if constexpr (FieldRecord<T>) {
    return std::apply([&bulk](const auto&... f) { return (std::size_t{0} + ... + encoded_size(f, bulk)); },
                      v.compact_fields());
  } else if constexpr (SelfCoded<T>) {
    Writer w;
    v.encode(w);
    return w.size();
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    return 1;
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_unsigned_v<T>) {
    return varint_size(v);
  } else if constexpr (std::is_signed_v<T>) {
    return varint_size(zigzag(v));
  } else if constexpr (std::is_enum_v<T>) {
    return sizeof(std::underlying_type_t<T>) == 1 ? 1 : varint_size(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return varint_size(v.size()) + v.size();
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t> || is_float_array<T>) {
      return sizeof(T);
    } else {
      std::size_t n = 0;
      for (const auto& e : v) n += encoded_size(e, bulk);
      return n;
    }
  } else if constexpr (is_vector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      if (bulk == 0 && v.size() >= BULK_BYTES) bulk = v.size();
      return varint_size(v.size()) + v.size();
    } else {
      std::size_t n = varint_size(v.size());
      for (const auto& e : v) n += encoded_size(e, bulk);
      return n;
    }
  } else if constexpr (is_optional<T>::value) {
    return 1 + (v ? encoded_size(*v, bulk) : 0);
  } else if constexpr (is_variant<T>::value) {
    return varint_size(v.index()) + std::visit([&bulk](const auto& alt) { return encoded_size(alt, bulk); }, v);
  } else if constexpr (is_pair<T>::value) {
    return encoded_size(v.first, bulk) + encoded_size(v.second, bulk);
  } else {
    static_assert(always_false<T>, "no compact encoding for this type");
  }
}

// The bytes to make room for before writing `v`: its bound when it has one (taken without
// looking at the value, at most a few bytes over what it takes), else its exact size.
// `bulk` as for encoded_size; a value with a bound holds no byte string.
template <class T>
std::size_t room(const T& v, std::size_t& bulk) {
  if constexpr (max_size<T>() > 0) {
    return max_size<T>();
  } else if constexpr (FieldRecord<T>) {
    return std::apply([&bulk](const auto&... f) { return (std::size_t{0} + ... + room(f, bulk)); }, v.compact_fields());
  } else if constexpr (is_optional<T>::value) {
    return 1 + (v ? room(*v, bulk) : 0);
  } else if constexpr (is_pair<T>::value) {
    return room(v.first, bulk) + room(v.second, bulk);
  } else {
    return encoded_size(v, bulk);
  }
}

inline std::uint8_t* write_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

template <class U>
std::uint8_t* write_le(std::uint8_t* p, U bits) {
  for (std::size_t i = 0; i < sizeof(U); ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
  return p;
}

inline std::uint8_t* write_bytes(std::uint8_t* p, const void* data, std::size_t n) {
  if (n > 0) std::memcpy(p, data, n);
  return p + n;
}

// Where a one-pass write goes: its bytes are staged in a small buffer and appended to the
// vector, whose capacity holds the whole encoding, around the bytes of the first bulk byte
// string, which are appended once, straight from the value. Without a stage the write goes
// straight into the vector's room.
struct BulkTail {
  std::vector<std::uint8_t>* out = nullptr;  // null when there is no stage or once the bulk string is written
  std::uint8_t* stage = nullptr;
};

// Appends what is staged up to `p`, then the bulk string's `n` bytes; answers the start of
// the stage again for the rest.
inline std::uint8_t* append_bulk(std::uint8_t* p, const std::uint8_t* data, std::size_t n, BulkTail& tail) {
  std::vector<std::uint8_t>& out = *tail.out;
  tail.out = nullptr;
  out.insert(out.end(), tail.stage, p);
  out.insert(out.end(), data, data + n);
  return tail.stage;
}

// Writes `v` at `p`, which has room(v) bytes (less the first bulk string's, appended
// through `tail` while `tail.out` is set); answers the end of what it wrote. The same
// bytes as put.
template <class T>
std::uint8_t* write(std::uint8_t* p, const T& v, BulkTail& tail) {
  if constexpr (FieldRecord<T>) {
    std::apply([&p, &tail](const auto&... f) { ((p = write(p, f, tail)), ...); }, v.compact_fields());
    return p;
  } else if constexpr (SelfCoded<T>) {
    Writer w;
    v.encode(w);
    return write_bytes(p, w.data().data(), w.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    *p = v ? 1 : 0;
    return p + 1;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    *p = static_cast<std::uint8_t>(v);
    return p + 1;
  } else if constexpr (std::is_same_v<T, float>) {
    return write_le(p, std::bit_cast<std::uint32_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return write_le(p, std::bit_cast<std::uint64_t>(v));
  } else if constexpr (std::is_unsigned_v<T>) {
    return write_varint(p, v);
  } else if constexpr (std::is_signed_v<T>) {
    return write_varint(p, zigzag(v));
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (sizeof(std::underlying_type_t<T>) == 1) {
      *p = static_cast<std::uint8_t>(v);
      return p + 1;
    } else {
      return write_varint(p, static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return write_bytes(write_varint(p, v.size()), v.data(), v.size());
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t> ||
                  (is_float_array<T> && std::endian::native == std::endian::little)) {
      return write_bytes(p, v.data(), sizeof(T));
    } else {
      for (const auto& e : v) p = write(p, e, tail);
      return p;
    }
  } else if constexpr (is_vector<T>::value) {
    p = write_varint(p, v.size());
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      if (tail.out != nullptr && v.size() >= BULK_BYTES) return append_bulk(p, v.data(), v.size(), tail);
      return write_bytes(p, v.data(), v.size());
    } else {
      for (const auto& e : v) p = write(p, e, tail);
      return p;
    }
  } else if constexpr (is_optional<T>::value) {
    *p++ = v ? 1 : 0;
    return v ? write(p, *v, tail) : p;
  } else if constexpr (is_variant<T>::value) {
    p = write_varint(p, v.index());
    return std::visit([p, &tail](const auto& alt) { return write(p, alt, tail); }, v);
  } else if constexpr (is_pair<T>::value) {
    return write(write(p, v.first, tail), v.second, tail);
  } else {
    static_assert(always_false<T>, "no compact encoding for this type");
  }
}

}  // namespace fields_detail

// The encoding of `v...` one after another, after `head` zero bytes left for the caller
// (a frame's length prefix), written in one pass into a buffer allocated once: its room is
// the exact size of lists, strings and byte strings and the bound of fixed-size records and
// numbers, so it holds at most a few dozen bytes more than the encoding. When all but the
// first long byte string (a chunk blob, say) fits in a small stage, the bytes are written
// there and appended, so no byte of the buffer is written twice, and the long string's
// bytes are copied once, straight from the value.
template <class... T>
std::vector<std::uint8_t> encode_all_to_vector_after(std::size_t head, const T&... v) {
  constexpr std::size_t STAGE = 256;
  std::size_t bulk = 0;
  const std::size_t size = head + (std::size_t{0} + ... + fields_detail::room(v, bulk));
  std::vector<std::uint8_t> out;
  if (size - bulk <= STAGE) {
    std::array<std::uint8_t, STAGE> stage;
    std::fill_n(stage.begin(), head, std::uint8_t{0});
    std::uint8_t* end = stage.data() + head;
    if (bulk == 0) {
      fields_detail::BulkTail none;
      ((end = fields_detail::write(end, v, none)), ...);
      if (end > stage.data() + STAGE) fatal("compact encoding wrote past its room");
      out.assign(stage.data(), end);
      return out;
    }
    out.reserve(size);
    fields_detail::BulkTail tail{&out, stage.data()};
    ((end = fields_detail::write(end, v, tail)), ...);
    if (tail.out != nullptr || end > stage.data() + STAGE) fatal("compact encoding wrote past its room");
    out.insert(out.end(), stage.data(), end);
    if (out.size() > size) fatal("compact encoding wrote past its room");
    return out;
  }
  // Too much besides the bulk string to stage: the whole room, zeroed, then written.
  out.resize(size);
  fields_detail::BulkTail tail;
  std::uint8_t* end = out.data() + head;
  ((end = fields_detail::write(end, v, tail)), ...);
  if (end > out.data() + size) fatal("compact encoding wrote past its room");
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// The encoding of `v...` one after another (see encode_all_to_vector_after).
template <class... T>
std::vector<std::uint8_t> encode_all_to_vector(const T&... v) {
  return encode_all_to_vector_after(0, v...);
}

// The encoding of `v` (see encode_all_to_vector_after).
template <class T>
std::vector<std::uint8_t> encode_to_vector(const T& v) {
  return encode_all_to_vector(v);
}

}  // namespace vossik_core::compact

// Inside a record: lists its fields in wire order and gives it member-wise equality. The
// record has no encode/decode members of its own: compact::put and compact::get reach its
// fields. compact_fields is a template so that the tuple of references behind it is built
// only in the files that write or read the record, not in every file that sees its type.
#define VOSSIK_COMPACT_FIELDS(Type, ...) \
  template <int = 0>                     \
  auto compact_fields() const {          \
    return std::tie(__VA_ARGS__);        \
  }                                      \
  template <int = 0>                     \
  auto compact_fields() {                \
    return std::tie(__VA_ARGS__);        \
  }                                      \
  friend bool operator==(const Type&, const Type&) = default
