/*
 * Makes throwaway Ed25519 keys and writes public keys and signatures in minisign's text format, so
 * that tests can sign data themselves. A key from generate() feeds the other methods.
 */
#include "fakes/minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>

#include "core/text.hpp"

namespace tulor::fakes {

namespace {
std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
}  // namespace

TestSigningKey TestSigningKey::generate() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is an
  // error.
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  TestSigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.key_id.data(), k.key_id.size());
  return k;
}

std::string TestSigningKey::public_key_file() const {
  // Algorithm tag, key id and key make 2 + 8 + 32 = 42 bytes before encoding.
  std::string raw = "Ed" + bytes(key_id.data(), 8) + bytes(public_key.data(), 32);
  return "untrusted comment: minisign public key " + text::hex_lower(bytes(key_id.data(), 8)) + "\n" +
         text::base64_encode(raw) + "\n";
}

// The whole two-line file is encoded again, so the key inside ends up in base64 twice.
std::string TestSigningKey::configured_pubkey() const { return text::base64_encode(public_key_file()); }

std::string TestSigningKey::sign(std::string_view message, bool prehashed, std::string trusted_comment) const {
  unsigned char sig[64];
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_key.data());
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key.data());
  }
  // The second signature covers the first one plus the trusted comment, so changing either breaks
  // it.
  std::string global_msg = bytes(sig, 64) + trusted_comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       secret_key.data());
  // The tag tells the verifier whether to hash first: "ED" for the 64-byte BLAKE2b digest, "Ed"
  // for the message itself.
  std::string raw = std::string(prehashed ? "ED" : "Ed") + bytes(key_id.data(), 8) + bytes(sig, 64);
  return "untrusted comment: signature from minisign secret key\n" + text::base64_encode(raw) + "\ntrusted comment: " +
         trusted_comment + "\n" + text::base64_encode(bytes(global, 64)) + "\n";
}

}  // namespace tulor::fakes
