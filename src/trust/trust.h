// The publisher's public key and the check of a detached Ed25519 signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace velmorine::trust {

inline const Err ErrBadSignature = NewError("trust: bad signature");

class Key {
 public:
  Key() = default;
  explicit Key(const std::array<uint8_t, 32>& pub) : pub_(pub) {}

  // Null when signature (base64 text, white space around allowed) is a valid
  // Ed25519 signature of data; ErrBadSignature otherwise.
  [[nodiscard]] Err Verify(std::string_view data, std::string_view signature) const;

  const std::array<uint8_t, 32>& pub() const { return pub_; }

 private:
  std::array<uint8_t, 32> pub_{};
};

// A key from its standard base64 text (white space around it trimmed).
[[nodiscard]] Result<Key> ParseKey(std::string_view text);
// The key compiled into the program.
[[nodiscard]] Result<Key> Embedded();

// Standard base64 with padding; line breaks inside are skipped.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace velmorine::trust
