#pragma once
// Layout of the table that tools/embed_assets generates. Every path text is stored directly followed
// by its compressed bytes in one contiguous blob; entries refer to it by offsets, in slot order.
#include <cstddef>
#include <cstdint>

#include "assets/phf.hpp"

namespace tulor::assets {

struct BlobEntry {
  std::uint32_t path_offset;
  std::uint32_t path_size;
  std::uint32_t data_offset;  // one brotli stream
  std::uint32_t data_size;
  std::uint32_t original_size;
};

enum class HashKind : std::uint8_t { Script, Style };

struct HashSourceData {
  HashKind kind;
  const char* source;  // "'sha256-...'"
};

struct PageHashesEntry {
  const char* path;
  const HashSourceData* hashes;
  std::size_t hash_count;
};

struct EmbeddedAssetTable {
  std::uint64_t key;  // shared by both maps
  const unsigned char* blob;
  std::size_t blob_size;
  const Displacement* disps;
  std::size_t disp_count;
  const BlobEntry* entries;
  std::size_t entry_count;
  const HashSourceData* global_hashes;
  std::size_t global_hash_count;
  const Displacement* page_disps;
  std::size_t page_disp_count;
  const PageHashesEntry* pages;
  std::size_t page_count;
};

/// The application's table, defined by the generated source.
extern const EmbeddedAssetTable kEmbeddedAssetTable;

}  // namespace tulor::assets
