// Verification of detached minisign signatures (Ed25519).
//
// A public key is the two-line minisign key file:
//     untrusted comment: <text>
//     Base64( "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes) )
// It is accepted as that text, as the Base64 of that text (the form kept in
// the build settings) or as the bare key line.
//
// A signature is the four-line minisign signature file:
//     untrusted comment: <text>
//     Base64( algorithm "Ed" or "ED" | key id (8 bytes) | signature (64 bytes) )
//     trusted comment: <text>
//     Base64( global signature (64 bytes) )
// "Ed" signs the file's bytes, "ED" signs the BLAKE2b-512 digest of them. The
// global signature covers the signature bytes followed by the trusted
// comment, so the trusted comment cannot be changed without the key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mx::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the data's BLAKE2b-512 digest was signed
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Key id as minisign prints it: the 8 bytes read as a little-endian integer,
// written as 16 upper-case hexadecimal digits.
std::string key_id_hex(const KeyId& id);

Result<PublicKey> parse_public_key(std::string_view text);
Result<Signature> parse_signature(std::string_view text);

// Checks key id, the trusted comment's global signature and the signature of
// `data`. The error text says which check failed.
Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// Same as verify() on a file's contents; a prehashed signature is checked by
// streaming the file through BLAKE2b-512.
Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

// The value of the `version:` field of a trusted comment ("timestamp:..\tversion:1.2.3"),
// or empty when the comment names no version.
std::string trusted_comment_version(std::string_view trusted_comment);

}  // namespace mx::minisign
