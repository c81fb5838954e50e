#pragma once
// JSON helpers: strict decoding by field name (required and optional fields, exact types, unsigned
// widths, duplicate keys) and compact output. `Json` sorts object keys (ascending byte order);
// `OJson` keeps declaration order.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tulor {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace json {

/// A decoding failure; the text names the field and what was wrong.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
  DecodeError(const std::string& what, std::size_t at) : std::runtime_error(what), byte(at) {}
  std::size_t byte = 0;  // 1-based offset in the parsed text where it went wrong; 0 when not known
};

/// Arrays and objects nested deeper than this are refused: copying, dumping and destroying a value
/// recurse once per level, so outside input must not choose the depth.
inline constexpr std::size_t MAX_NESTING = 256;

/// Parses `text`; throws DecodeError on malformed JSON, a number out of range, nesting deeper than
/// MAX_NESTING or (when asked) a duplicate key in any object. Every JSON text from a page, the
/// network or a file is read through these two.
Json parse(std::string_view text, bool reject_duplicates = false);
OJson parse_ordered(std::string_view text, bool reject_duplicates = false);

/// Compact text (no white space).
std::string dump(const Json& j);
std::string dump(const OJson& j);

std::string type_name(const Json& j);

namespace detail {
template <class T>
T convert(const Json& v, std::string_view key) {
  auto bad = [&](const char* want) {
    return DecodeError("invalid type for `" + std::string(key) + "`: expected " + want + ", got " + type_name(v));
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw bad("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw bad("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // Values built in code (not parsed) hold non-negative numbers as signed integers.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      const auto n = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (n > std::numeric_limits<T>::max())
        throw DecodeError("invalid value for `" + std::string(key) + "`: " + std::to_string(n) + " is out of range");
      return static_cast<T>(n);
    }
    if (v.is_number_integer())
      throw DecodeError("invalid value for `" + std::string(key) + "`: negative number for an unsigned integer");
    throw bad("an unsigned integer");
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) throw bad("an integer");
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw DecodeError("invalid value for `" + std::string(key) + "`: out of range");
      return static_cast<T>(n);
    }
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
      throw DecodeError("invalid value for `" + std::string(key) + "`: out of range");
    return static_cast<T>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) throw bad("a number");
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else {
    return T::from_json(v);  // records decode themselves
  }
}
}  // namespace detail

/// A required field: missing, null or of another type fails.
template <class T>
T required(const Json& obj, std::string_view key) {
  if (!obj.is_object()) throw DecodeError("invalid type: expected an object, got " + type_name(obj));
  auto it = obj.find(std::string(key));
  if (it == obj.end()) throw DecodeError("missing field `" + std::string(key) + "`");
  if constexpr (!std::is_same_v<T, Json>) {
    if (it->is_null()) throw DecodeError("missing field `" + std::string(key) + "`");
  }
  return detail::convert<T>(*it, key);
}

/// An optional field: missing or null gives nullopt; another type fails.
template <class T>
std::optional<T> optional(const Json& obj, std::string_view key) {
  if (!obj.is_object()) throw DecodeError("invalid type: expected an object, got " + type_name(obj));
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return detail::convert<T>(*it, key);
}

/// A field with a default when missing or null.
template <class T>
T value_or(const Json& obj, std::string_view key, T def) {
  auto v = optional<T>(obj, key);
  return v ? std::move(*v) : std::move(def);
}

}  // namespace json
}  // namespace tulor
