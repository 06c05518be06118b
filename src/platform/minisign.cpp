/*
 * Parses minisign public keys and detached signatures, and checks data against them with
 * libsodium's Ed25519 and BLAKE2b. Key or signature text may be the file itself or the Base64 of
 * the file: file_text turns both into the text, and split_lines cuts it into lines. Fixed-size
 * Base64 payloads are split into algorithm tag, key id and key or signature bytes. Verification
 * checks the key id and the global signature over the trusted comment before the data signature,
 * so an altered trusted comment fails before any data is read. Parsing and verification first make
 * sure sodium_init has succeeded.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace mx::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

const char* const kBadKey = "Chave pública de atualização inválida.";
const char* const kBadSignature = "Assinatura do pacote de atualização malformada.";

bool sodium_ready() {
    // The function-local static runs sodium_init once, with thread-safe initialisation, and every
    // later call reuses the stored outcome.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Accepts LF or CRLF line ends and drops trailing blank lines, so a file ending in newlines still
// has its 2 or 4 lines. Blank lines in the middle are kept and change the count.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    return lines;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    // Decoded Base64 is never longer than its text, so a buffer of text.size() bytes always fits;
    // len then gives the real size.
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    // end must reach the end of the text, so characters the decoder stops at make the whole input
    // invalid. With no ignore set, whitespace inside the Base64 is not accepted either.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text of a key or signature file, given as itself or as the Base64 of
// itself; none for anything else.
std::optional<std::string> file_text(std::string_view text) {
    text = trim(text);
    // Plain text is recognised by its first line. Anything else must decode to text that starts
    // the same way, so a bare key line yields none here.
    if (starts_with(text, kUntrusted)) return std::string(text);
    auto decoded = base64_decode(text);
    if (!decoded) return std::nullopt;
    std::string s(decoded->begin(), decoded->end());
    if (!starts_with(s, kUntrusted)) return std::nullopt;
    return s;
}

Result<PublicKey> key_from_line(std::string_view line) {
    auto raw = base64_decode(line);
    // 42 bytes: the "Ed" tag, an 8-byte key id and a 32-byte Ed25519 key.
    if (!raw || raw->size() != 2 + 8 + 32) return Result<PublicKey>::err(kBadKey);
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return Result<PublicKey>::err("Algoritmo da chave pública de atualização não suportado.");
    }
    PublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return Result<PublicKey>::ok(key);
}

Status verify_global(const PublicKey& key, const Signature& sig) {
    if (!sodium_ready()) return Status::err("Falha ao iniciar a biblioteca criptográfica.");
    if (sig.key_id != key.key_id) {
        return Status::err("Assinatura do pacote feita com outra chave (id " + key_id_hex(sig.key_id) +
                           ", esperado " + key_id_hex(key.key_id) + ").");
    }
    // The global signature's message is the 64 signature bytes directly followed by the bytes of
    // the trusted comment.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return Status::err("Comentário confiável da assinatura do pacote não confere.");
    }
    return ok();
}

Status verify_message(const PublicKey& key, const Signature& sig, const std::uint8_t* msg, std::size_t len) {
    if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0) {
        return Status::err("Assinatura do pacote de atualização inválida.");
    }
    return ok();
}

}  // namespace

// The id as the signing tool prints it in a key's label: one 64-bit number in
// upper-case hexadecimal, without leading zeros.
std::string key_id_hex(const KeyId& id) {
    std::string out;
    char buf[3];
    // Bytes are printed last to first, which reads the id as a little-endian number: an id whose
    // first byte is 01 and whose other bytes are 00 prints as "1".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%02X", *it);
        out += buf;
    }
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

Result<PublicKey> parse_public_key(std::string_view text) {
    if (!sodium_ready()) return Result<PublicKey>::err("Falha ao iniciar a biblioteca criptográfica.");
    auto file = file_text(text);
    // When no file text is found, the input is tried as the Base64 key line itself.
    if (!file) return key_from_line(trim(text));  // the bare key line
    auto lines = split_lines(*file);
    // A key file has exactly its comment line and its key line.
    if (lines.size() != 2) return Result<PublicKey>::err(kBadKey);
    return key_from_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
    if (!sodium_ready()) return Result<Signature>::err("Falha ao iniciar a biblioteca criptográfica.");
    auto file = file_text(text);
    if (!file) return Result<Signature>::err(kBadSignature);
    auto lines = split_lines(*file);
    // Exactly four lines are required, with the trusted comment third; the untrusted comment line
    // is not checked further.
    if (lines.size() != 4 || !starts_with(lines[2], kTrusted)) return Result<Signature>::err(kBadSignature);

    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes of tag, key id and signature, plus a global signature of exactly 64 bytes.
    if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) {
        return Result<Signature>::err(kBadSignature);
    }
    Signature sig;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else {
        return Result<Signature>::err("Algoritmo de assinatura do pacote não suportado.");
    }
    std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
    // This exact text, after the prefix, is what the global signature covers in verify_global.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return Result<Signature>::ok(std::move(sig));
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
    if (auto g = verify_global(key, sig); !g) return g;
    if (!sig.prehashed) return verify_message(key, sig, data.data(), data.size());
    // For "ED" signatures, the Ed25519 signature covers the 64-byte unkeyed BLAKE2b digest of the
    // data, not the data itself.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    return verify_message(key, sig, digest.data(), digest.size());
}

Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
    if (auto g = verify_global(key, sig); !g) return g;
    std::ifstream in(file, std::ios::binary);
    if (!in) return Status::err("Falha ao abrir o pacote de atualização: " + file.string());
    std::vector<char> buf(1 << 16);
    if (sig.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        // The loop ends when a read reaches end of file, and gcount still gives the bytes of that
        // last partial chunk. bad() afterwards tells a read error apart from the normal stop at
        // end of file.
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            auto n = in.gcount();
            if (n > 0)
                crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), n);
        }
        if (in.bad()) return Status::err("Falha ao ler o pacote de atualização: " + file.string());
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        return verify_message(key, sig, digest.data(), digest.size());
    }
    // Unhashed signatures need the whole content in memory, because the Ed25519 check takes the
    // message in one piece.
    std::vector<std::uint8_t> data;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        data.insert(data.end(), buf.data(), buf.data() + in.gcount());
    }
    if (in.bad()) return Status::err("Falha ao ler o pacote de atualização: " + file.string());
    return verify_message(key, sig, data.data(), data.size());
}

std::string trusted_comment_version(std::string_view comment) {
    constexpr std::string_view kField = "version:";
    // Scans tokens separated by spaces or tabs, and the first one starting with "version:" wins:
    // "timestamp:1\tfile:a version:1.2.3" gives "1.2.3".
    while (!comment.empty()) {
        auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        auto end = comment.find_first_of(" \t");
        auto token = comment.substr(0, end);
        if (starts_with(token, kField)) return std::string(token.substr(kField.size()));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end);
    }
    return {};
}

}  // namespace mx::minisign
