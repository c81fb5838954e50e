#pragma once
// The perfect-hash index of the embedded tables (compress-hash-displace over SipHash-1-3/128):
// one displacement pair per bucket of about five keys, every key in a slot of its own. The lookup
// is one hash, one displacement read and one key comparison.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulor::assets {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

/// The slot a key would occupy, or nullopt for an empty table.
std::optional<std::size_t> phf_slot(std::string_view key, std::uint64_t hash_key, const Displacement* disps,
                                    std::size_t n_disps, std::size_t n_entries);

/// Number of buckets for `n` keys: ceil(n / 5), at least 1.
std::size_t phf_bucket_count(std::size_t n);

struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> disps;
  /// order[slot] = index of the key (in the input list) placed in that slot.
  std::vector<std::size_t> order;
};

/// Builds the layout for distinct `keys` under `hash_key`; nullopt when some bucket finds no pair.
std::optional<PhfLayout> phf_build(const std::vector<std::string>& keys, std::uint64_t hash_key);

/// Builds the layouts of several key sets under one shared hash key, trying keys drawn
/// deterministically from `seed` until every set fits. Throws after many failures (duplicate keys).
std::vector<PhfLayout> phf_build_shared(const std::vector<std::vector<std::string>>& key_sets, std::uint64_t seed);

}  // namespace tulor::assets
