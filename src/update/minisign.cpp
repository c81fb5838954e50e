/*
 * Parses minisign key and signature texts into fixed-size fields and checks a message against them
 * with libsodium. Both parsers first undo an optional outer base64 layer, then work on trimmed,
 * non-blank lines and check each decoded length before copying bytes out. verify relies on those
 * parsed fields and succeeds only if the key id matches and both signatures hold, one over the
 * message and one over the comment.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "core/text.hpp"

namespace tulor::update {

using namespace tulor::text;

namespace {

bool sodium_ready() {
  // The static makes initialisation run once, even with concurrent first calls. sodium_init
  // returns 1 when the library was already initialised, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Blank lines are dropped so that a trailing newline does not change the line count, which
// parse_signature requires to be exactly four.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : split(text, '\n')) {
    std::string_view t = trim(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A text that is not a minisign file may be the base64 of one.
std::string unwrap_base64(std::string_view text) {
  std::string_view t = trim(text);
  if (t.find('\n') != std::string_view::npos || starts_with(t, "untrusted comment:")) return std::string(text);
  std::string decoded;
  if (base64_decode_strict(t, decoded) && starts_with(decoded, "untrusted comment:")) return decoded;
  return std::string(text);
}

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  std::string file = unwrap_base64(text);
  auto lines = lines_of(file);
  if (lines.empty()) return unexpected(std::string("the update public key is empty"));
  // A comment line with nothing after it yields an empty key line, which then fails the length
  // check. The conditional produces a temporary string, and binding it to the const reference
  // keeps it alive to the end of the function.
  const std::string& key_line = starts_with(lines[0], "untrusted comment:") ? (lines.size() > 1 ? lines[1] : "") : lines[0];
  std::string raw;
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 in the
  // copies below.
  if (!base64_decode_strict(key_line, raw) || raw.size() != 42)
    return unexpected(std::string("the update public key is not a minisign public key"));
  if (raw.compare(0, 2, "Ed") != 0) return unexpected(std::string("the update public key is not an Ed25519 key"));
  PublicKey k;
  std::memcpy(k.key_id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

Result<Signature, std::string> parse_signature(std::string_view text) {
  std::string file = unwrap_base64(text);
  auto lines = lines_of(file);
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
    return unexpected(std::string("malformed signature"));
  std::string raw, global;
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!base64_decode_strict(lines[1], raw) || raw.size() != 74) return unexpected(std::string("malformed signature"));
  if (!base64_decode_strict(lines[3], global) || global.size() != 64)
    return unexpected(std::string("malformed signature"));
  Signature s;
  if (raw.compare(0, 2, "Ed") == 0)
    s.prehashed = false;
  else if (raw.compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else
    return unexpected(std::string("unsupported signature algorithm"));
  std::memcpy(s.key_id.data(), raw.data() + 2, 8);
  std::memcpy(s.signature.data(), raw.data() + 10, 64);
  s.trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  std::memcpy(s.global_signature.data(), global.data(), 64);
  return s;
}

Result<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!sodium_ready()) return unexpected(std::string("libsodium could not be initialised"));
  if (sig.key_id != key.key_id)
    return unexpected(std::string("the package was signed with another key (key id ") +
                      hex_lower(std::string_view(reinterpret_cast<const char*>(sig.key_id.data()), 8)) + ")");
  int rc;
  if (sig.prehashed) {
    // BYTES_MAX is 64, which selects the 512-bit digest; the null key makes it a plain, unkeyed
    // hash.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (rc != 0) return unexpected(std::string("signature verification failed"));
  // The signed text is the 64 raw signature bytes followed directly by the comment, so a comment
  // taken from another signature fails here. The explicit length matters because the raw bytes may
  // include zeros.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return unexpected(std::string("the trusted comment's signature does not verify"));
  return {};
}

}  // namespace tulor::update
