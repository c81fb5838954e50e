/*
 * Reads environment variables and turns them into text, switches or bounded numbers, falling back
 * to a default instead of reporting an error.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace tulor::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer getenv
  // returned.
  return std::string(v);
}

std::optional<std::string> get_trimmed(const char* name) {
  auto v = get(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool switch_value_on(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string v = text::to_lower(text::trim(*value));
  // An empty value counts as on, just like an unset variable.
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool switch_on(const char* name) {
  auto v = get(name);
  if (!v) return true;
  return switch_value_on(std::string_view(*v));
}

std::uint64_t number(const char* name, std::uint64_t def, std::uint64_t max) {
  auto v = get(name);
  if (!v) return def;
  auto n = text::parse_decimal(*v, {.trim_space = true});
  if (!n) return def;
  // With a max of 100, "250" gives 100, while "abc" gives def, which is not itself clamped.
  return *n > max ? max : *n;
}

}  // namespace tulor::env
