#pragma once
// A minisign signing key made at test time, to sign update packages the way a release would.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulor::fakes {

struct TestSigningKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static TestSigningKey generate();
  /// The public-key file ("untrusted comment: ..." and the key line).
  std::string public_key_file() const;
  /// The configured form: base64 of the public-key file.
  std::string configured_pubkey() const;
  /// A signature file for `message` ("ED" = over its BLAKE2b-512 digest).
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1700000000\tfile:tulor-assistant.tulorpkg") const;
};

}  // namespace tulor::fakes
