/*
 * Builds and queries a two-level perfect hash. Each key is hashed once into three 32-bit parts:
 * one picks a bucket, the other two combine with that bucket's displacement pair to give a slot.
 * The builder searches for pairs that leave no two keys in one slot, and the lookup repeats the
 * same arithmetic with the stored pairs, so hash key, bucket count and entry count must match
 * between the two.
 */
#include "assets/phf.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "assets/siphash.hpp"

namespace tulor::assets {

namespace {

struct Parts {
  std::uint32_t g, f1, f2;
};

Parts split(std::string_view key, std::uint64_t hash_key) {
  Hash128 h = siphash128(key, 0, hash_key, 1, 3);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

inline std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;  // wraps in 32 bits on purpose
}

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// Rounds up: 11 keys give (11 + 4) / 5 = 3 buckets, and 0 keys still give 1.
std::size_t phf_bucket_count(std::size_t n) { return std::max<std::size_t>(1, (n + 4) / 5); }

// A key absent from the table also gets a slot, so the caller must compare the key stored there.
std::optional<std::size_t> phf_slot(std::string_view key, std::uint64_t hash_key, const Displacement* disps,
                                    std::size_t n_disps, std::size_t n_entries) {
  if (n_entries == 0 || n_disps == 0) return std::nullopt;
  Parts p = split(key, hash_key);
  const Displacement& d = disps[p.g % n_disps];
  return displace(p.f1, p.f2, d.d1, d.d2) % n_entries;
}

std::optional<PhfLayout> phf_build(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  PhfLayout out;
  out.hash_key = hash_key;
  if (n == 0) return out;
  const std::size_t nb = phf_bucket_count(n);
  std::vector<Parts> parts;
  parts.reserve(n);
  for (const auto& k : keys) parts.push_back(split(k, hash_key));

  std::vector<std::vector<std::size_t>> buckets(nb);
  for (std::size_t i = 0; i < n; ++i) buckets[parts[i].g % nb].push_back(i);
  std::vector<std::size_t> bucket_order(nb);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  // Largest buckets go first, while many slots are still free, because they are the hardest to
  // fit.
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  out.disps.assign(nb, Displacement{});
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  out.order.assign(n, kFree);
  // Per-try marks avoid clearing a scratch array for every candidate pair.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::size_t> placed;

  for (std::size_t b : bucket_order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++generation;
        placed.clear();
        bool ok = true;
        for (std::size_t m : members) {
          std::size_t slot = displace(parts[m].f1, parts[m].f2, d1, d2) % n;
          // The slot is taken by an earlier bucket, or by another member within this same try.
          if (out.order[slot] != kFree || tried[slot] == generation) {
            ok = false;
            break;
          }
          tried[slot] = generation;
          placed.push_back(slot);
        }
        if (!ok) continue;
        // Slots are claimed only once the whole bucket fits, so a failed pair leaves no trace in
        // the order.
        for (std::size_t i = 0; i < members.size(); ++i) out.order[placed[i]] = members[i];
        out.disps[b] = {d1, d2};
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  return out;
}

std::vector<PhfLayout> phf_build_shared(const std::vector<std::vector<std::string>>& key_sets, std::uint64_t seed) {
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < 256; ++attempt) {
    std::uint64_t key = splitmix64(state);
    std::vector<PhfLayout> layouts;
    bool ok = true;
    for (const auto& keys : key_sets) {
      auto l = phf_build(keys, key);
      if (!l) {
        ok = false;
        break;
      }
      layouts.push_back(std::move(*l));
    }
    if (ok) return layouts;
  }
  // Duplicate keys have equal parts and collide under every pair, so no hash key helps and all 256
  // attempts fail.
  throw std::runtime_error("no perfect-hash key found (duplicate paths?)");
}

}  // namespace tulor::assets
