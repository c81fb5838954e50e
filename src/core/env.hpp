#pragma once
// Environment rules shared by every switch and number the application reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulor::env {

/// The variable's value, or nullopt when unset.
std::optional<std::string> get(const char* name);
/// Trimmed value; nullopt when unset, not valid UTF-8, or blank.
std::optional<std::string> get_trimmed(const char* name);

/// A switch: trimmed and lower-cased, "0", "no", "off" or "false" turn the feature off; anything
/// else, or no value, leaves it on.
bool switch_on(const char* name);
bool switch_value_on(std::optional<std::string_view> value);

/// A decimal number with an optional leading "+", white space around it ignored. Invalid (or
/// absent) gives `def`; values above `max` are clamped to `max`.
std::uint64_t number(const char* name, std::uint64_t def, std::uint64_t max = UINT64_MAX);

}  // namespace tulor::env
