/*
 * Gathers low-level file helpers over POSIX descriptors: error texts from errno, SHA-256 hex
 * digests through OpenSSL, and a strict UTF-8 validator. It also has loops that write or read a
 * descriptor completely despite interrupted calls, an atomic file replacement, and opens that
 * accept only regular files. read_regular_file and open_regular share open_checked, which
 * classifies failures into RegularFileRead's Failure codes that error_text turns into messages.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mx {

namespace fs = std::filesystem;

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Call this once per object, because the context is finalized here and never reinitialised. Each
// digest byte becomes two lowercase hex digits, so SHA-256 gives 64 characters.
std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex_digest();
}

// Rejects overlong forms, surrogates, values above U+10FFFF, stray continuation bytes and lead
// bytes of 0xF8 or more.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        int extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // end - p must exceed extra for the lead byte and its continuations to fit. With two bytes
        // left and extra 2, the sequence is truncated and refused.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // C0 80 decodes to 0 with extra 1, which is below 0x80, so it is refused as overlong. ED
        // A0 80 decodes to 0xD800, a surrogate, so it is refused too.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // An interrupted write is retried, and a partial write advances past the bytes taken
            // before looping.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<std::string> read_whole(int fd) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Result<std::string>::err(os_error_text(errno));
        }
        // A zero from read means end of input, so the bytes gathered so far are the result.
        if (n == 0) return Result<std::string>::ok(std::move(text));
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

Status replace_file_atomically(const fs::path& target, const fs::path& temp_name, std::string_view bytes,
                               mode_t mode) {
    // O_EXCL fails if temp_name already exists, and O_NOFOLLOW refuses a link there. The temporary
    // starts at 0600, so only the owner can read it before the final mode is set.
    int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    // Each failure after the open closes the descriptor if it is still open and removes the
    // temporary, leaving target as it was.
    auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp_name.c_str());
        return fail(os_error_text(err));
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<size_t>(n);
    }
    // fchmod is skipped when 0600 is already the wanted mode.
    if (mode != 0600 && ::fchmod(fd, mode) != 0) return abandon(errno);
    // The data is synced before the rename so the new name is not left pointing at unwritten
    // content.
    if (::fsync(fd) != 0) return abandon(errno);
    int closed = ::close(fd);
    // fd is marked closed before close's result is checked, so abandon never closes it a second
    // time.
    fd = -1;
    if (closed != 0) return abandon(errno);
    if (::rename(temp_name.c_str(), target.c_str()) != 0) return abandon(errno);
    // Make the rename itself durable.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or sync the folder is ignored, because the replacement has already taken
    // place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok();
}

std::string RegularFileRead::error_text() const {
    switch (failure) {
        case Failure::None:
            return {};
        case Failure::NotRegular:
            return kNotRegularFileText;
        case Failure::TooLarge:
            return kFileTooLargeText;
        // Missing, Open and Read carry the saved errno, which is turned into text here.
        default:
            return os_error_text(os_error);
    }
}

namespace {

// Opens without blocking and checks on the descriptor that a regular file was
// opened; -1 with `failure` set otherwise.
int open_checked(const fs::path& path, int flags, mode_t mode, Links links, RegularFileRead::Failure& failure,
                 int& os_error) {
    // O_NONBLOCK keeps the open from hanging on a pipe or device. It is cleared again once the
    // file is known to be regular.
    flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        os_error = errno;
        failure = os_error == ENOENT ? RegularFileRead::Failure::Missing : RegularFileRead::Failure::Open;
        // A folder opened for writing, a named pipe without a reader or a
        // device without its hardware refuses a non-blocking open this way.
        if (os_error == EISDIR || os_error == ENXIO) failure = RegularFileRead::Failure::NotRegular;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        os_error = errno;
        failure = RegularFileRead::Failure::Open;
        ::close(fd);
        return -1;
    }
    // The type is checked on the opened descriptor rather than the path, so the file checked is
    // the one that is read or written.
    if (!S_ISREG(st.st_mode)) {
        failure = RegularFileRead::Failure::NotRegular;
        ::close(fd);
        return -1;
    }
    // Reads and writes of a regular file block as usual.
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

}  // namespace

RegularFileRead read_regular_file(const fs::path& path, std::size_t max_bytes, Links links) {
    RegularFileRead out;
    int fd = open_checked(path, O_RDONLY, 0, links, out.failure, out.os_error);
    if (fd < 0) return out;
    struct stat st {};
    // A size above the limit is refused before anything is read.
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        out.failure = RegularFileRead::Failure::TooLarge;
        return out;
    }
    // The buffer holds one byte more than expected, so a file that grew since fstat shows up as
    // extra bytes.
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1, '\0');
    std::size_t total = 0;
    for (;;) {
        // When full, the buffer doubles up to max_bytes + 1, and a full buffer at that cap stops
        // reading. With max 10 and a 4-byte file, sizes go 5, 10, 11.
        if (total == bytes.size()) {
            if (bytes.size() > max_bytes) break;
            bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
        }
        ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            out.os_error = errno;
            out.failure = RegularFileRead::Failure::Read;
            ::close(fd);
            return out;
        }
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Reading max_bytes + 1 bytes proves the file exceeds the limit, even if it grew after fstat.
    if (total > max_bytes) {
        out.failure = RegularFileRead::Failure::TooLarge;
        return out;
    }
    bytes.resize(total);
    out.bytes = std::move(bytes);
    return out;
}

Result<int> open_regular(const fs::path& path, int flags, mode_t mode, Links links) {
    RegularFileRead why;
    int fd = open_checked(path, flags, mode, links, why.failure, why.os_error);
    if (fd >= 0) return Result<int>::ok(fd);
    if (why.failure == RegularFileRead::Failure::Missing) why.failure = RegularFileRead::Failure::Open;
    return Result<int>::err(why.error_text());
}

Result<int> open_regular_for_append(const fs::path& path, mode_t mode, Links links) {
    // O_CREAT creates a missing file with mode, while an existing one must still be regular. Every
    // write lands at the end.
    return open_regular(path, O_WRONLY | O_APPEND | O_CREAT, mode, links);
}

}  // namespace mx
