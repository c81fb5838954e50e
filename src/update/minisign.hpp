#pragma once
// minisign public keys and signatures, verified with libsodium (Ed25519; "ED" signatures sign the
// BLAKE2b-512 digest of the file). Only the configured key is ever trusted: a signature made with
// another key id is refused before any cryptography runs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tulor::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512(file)
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // covers signature || trusted comment
};

/// Accepts the configured form (base64 of the whole public-key file), the file text itself, or
/// its bare key line.
Result<PublicKey, std::string> parse_public_key(std::string_view text);

/// Accepts a signature file's text or the base64 of it.
Result<Signature, std::string> parse_signature(std::string_view text);

/// Checks `message` against `sig` with `key`: key id, file signature, then the trusted comment's.
Result<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message);

}  // namespace tulor::update
