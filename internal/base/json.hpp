#pragma once
// JSON answers and files.
//
// encodeJSON writes compact JSON the way every answer of the API is written:
// '<', '>' and '&' inside strings as \u003c \u003e \u0026 (so an answer can
// never be read as HTML), U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD, doubles in their shortest plain form. Objects keep the order of
// their members: build records in field order and maps through sortedObject.
//
// Records declared with BOOST_DESCRIBE_STRUCT convert both ways: toJSON keeps
// field order; fromJSON matches member names without regard to case, ignores
// unknown members, leaves absent members empty and refuses wrong types.

#include "internal/base/error.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace wm::json {

namespace bj = boost::json;

// Compact form with the escaping above, no trailing newline.
std::string encodeJSON(const bj::value& v);
// The same, appended to out.
void appendJSON(std::string& out, const bj::value& v);
// Two-space indented form (per-mailbox files), same escaping, no trailing newline.
std::string prettyJSON(const bj::value& v);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string validUTF8(std::string_view s);

// Parses a whole text; errors are Boost.JSON's own texts.
Result<bj::value> parse(std::string_view text);

// Object with members sorted by name (map-shaped answers).
bj::object sortedObject(const bj::object& o);

// Case-insensitive member lookup (ASCII folding, as the request records need).
const bj::value* findMember(const bj::object& o, std::string_view name);

// ---- described records ------------------------------------------------------

template <class T> bj::value toJSON(const T& v);
template <class T> Result<void> fromJSON(const bj::value& jv, T& out);

namespace detail {

template <class T> struct isVector : std::false_type {};
template <class U, class A> struct isVector<std::vector<U, A>> : std::true_type {};
template <class T> struct isOptional : std::false_type {};
template <class U> struct isOptional<std::optional<U>> : std::true_type {};
template <class T> struct isStringMap : std::false_type {};
template <class U> struct isStringMap<std::map<std::string, U>> : std::true_type {};

inline Error wrongType(std::string_view what) {
  return makeError("wrong type for " + std::string(what));
}

}  // namespace detail

template <class T>
bj::value toJSON(const T& v) {
  if constexpr (std::is_same_v<T, bj::value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return bj::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return bj::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return bj::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bj::value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return bj::value(bj::string_view(std::string_view(v)));
  } else if constexpr (detail::isOptional<T>::value) {
    if (!v) return bj::value(nullptr);
    return toJSON(*v);
  } else if constexpr (detail::isVector<T>::value) {
    bj::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(toJSON(e));
    return a;
  } else if constexpr (detail::isStringMap<T>::value) {
    bj::object o;  // std::map iterates in name order
    for (const auto& [k, e] : v) o.emplace(k, toJSON(e));
    return o;
  } else {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "toJSON needs a described record");
    bj::object o;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto D) { o.emplace(D.name, toJSON(v.*D.pointer)); });
    return o;
  }
}

template <class T>
Result<void> fromJSON(const bj::value& jv, T& out) {
  if constexpr (std::is_same_v<T, bj::value>) {
    out = jv;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (jv.is_null()) { out = false; return {}; }
    if (!jv.is_bool()) return detail::wrongType("boolean");
    out = jv.get_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (jv.is_null()) { out = 0; return {}; }
    // Accept integral doubles (JavaScript numbers) within range.
    if (jv.is_double()) {
      // Range first: converting a double outside T (1e300) is undefined.
      // lo and hi are powers of two, exact as doubles; T's range is [lo, hi).
      const double d = jv.get_double();
      constexpr double hi = [] {
        double v = 1.0;
        for (int i = 0; i < std::numeric_limits<T>::digits; ++i) v *= 2.0;
        return v;
      }();
      constexpr double lo = std::is_signed_v<T> ? -hi : 0.0;
      if (!(d >= lo && d < hi) || std::trunc(d) != d) return detail::wrongType("integer");
      out = static_cast<T>(d);
      return {};
    }
    if (jv.is_int64()) {
      auto x = jv.get_int64();
      if constexpr (std::is_unsigned_v<T>) {
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
          return detail::wrongType("integer");
      } else {
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
          return detail::wrongType("integer");
      }
      out = static_cast<T>(x);
      return {};
    }
    if (jv.is_uint64()) {
      auto x = jv.get_uint64();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return detail::wrongType("integer");
      out = static_cast<T>(x);
      return {};
    }
    return detail::wrongType("integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (jv.is_null()) { out = 0; return {}; }
    if (!jv.is_number()) return detail::wrongType("number");
    const double d = jv.to_number<double>();
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
      return detail::wrongType("number");
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (jv.is_null()) { out.clear(); return {}; }
    if (!jv.is_string()) return detail::wrongType("string");
    out.assign(jv.get_string().data(), jv.get_string().size());
    return {};
  } else if constexpr (detail::isOptional<T>::value) {
    if (jv.is_null()) { out.reset(); return {}; }
    typename T::value_type inner{};
    auto r = fromJSON(jv, inner);
    if (!r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::isVector<T>::value) {
    out.clear();
    if (jv.is_null()) return {};
    if (!jv.is_array()) return detail::wrongType("array");
    for (const auto& e : jv.get_array()) {
      typename T::value_type item{};
      auto r = fromJSON(e, item);
      if (!r) return r;
      out.push_back(std::move(item));
    }
    return {};
  } else if constexpr (detail::isStringMap<T>::value) {
    out.clear();
    if (jv.is_null()) return {};
    if (!jv.is_object()) return detail::wrongType("object");
    for (const auto& kv : jv.get_object()) {
      typename T::mapped_type item{};
      auto r = fromJSON(kv.value(), item);
      if (!r) return r;
      out[std::string(kv.key())] = std::move(item);
    }
    return {};
  } else {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "fromJSON needs a described record");
    out = T{};
    if (jv.is_null()) return {};
    if (!jv.is_object()) return detail::wrongType("object");
    const auto& o = jv.get_object();
    Result<void> res;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
      if (!res) return;
      if (const bj::value* m = findMember(o, D.name)) {
        auto r = fromJSON(*m, out.*D.pointer);
        if (!r) res = r;
      }
    });
    return res;
  }
}

// Decodes a request body into a described record. Any failure (syntax, wrong
// type, not an object) is one error: the handler answers 400 "bad request".
template <class T>
Result<T> decodeBody(std::string_view body) {
  auto v = parse(body);
  if (!v) return v.error();
  if (!v->is_object()) return makeError("bad request");
  T out{};
  auto r = fromJSON(*v, out);
  if (!r) return r.error();
  return out;
}

}  // namespace wm::json
