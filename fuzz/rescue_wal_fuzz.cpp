// libFuzzer target for the write-ahead-log reader.
//
// Input: byte 0 holds flags (bit 0: repair the checksums so that the frame
// rules are reached; bits 1-3: page size 512 << n; bit 4: big-endian
// checksums when repairing), byte 1 the number of database pages (1-8), and
// the rest is the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rescue_wal.hpp"

namespace {

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void repair(std::vector<std::uint8_t>& wal, std::uint32_t page_size, bool big_endian) {
    if (wal.size() < 32) return;
    put_be32(wal.data(), big_endian ? 0x377F0683 : 0x377F0682);
    put_be32(wal.data() + 4, 3007000);
    put_be32(wal.data() + 8, page_size);
    std::uint32_t s0 = 0, s1 = 0;
    mx::wal_checksum(std::span<const std::uint8_t>(wal.data(), 24), big_endian, s0, s1);
    put_be32(wal.data() + 24, s0);
    put_be32(wal.data() + 28, s1);
    const std::size_t frame = page_size + 24;
    for (std::size_t at = 32; at + frame <= wal.size(); at += frame) {
        // Frames of another generation keep their checksums, as stale frames do.
        if (std::memcmp(wal.data() + at + 8, wal.data() + 16, 8) != 0) continue;
        std::uint32_t a = s0, b = s1;
        mx::wal_checksum(std::span<const std::uint8_t>(wal.data() + at, 8), big_endian, a, b);
        mx::wal_checksum(std::span<const std::uint8_t>(wal.data() + at + 24, page_size), big_endian, a, b);
        put_be32(wal.data() + at + 16, a);
        put_be32(wal.data() + at + 20, b);
        s0 = a;
        s1 = b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const std::uint32_t page_size = 512u << ((flags >> 1) & 7);
    const std::uint32_t pages = 1 + (data[1] & 7);
    std::vector<std::uint8_t> wal(data + 2, data + size);
    if (flags & 1) repair(wal, page_size, (flags & 16) != 0);

    std::vector<std::uint8_t> image(std::size_t(page_size) * pages, 0);
    std::memcpy(image.data(), "SQLite format 3", 16);
    const std::uint32_t field = page_size == 65536 ? 1 : page_size;
    image[16] = std::uint8_t(field >> 8);
    image[17] = std::uint8_t(field);
    const std::vector<std::uint8_t> original = image;

    auto result = mx::apply_wal(image, wal);
    if (!result) {
        // A refused log leaves the image exactly as it was.
        if (image != original) std::abort();
        return 0;
    }
    if (image.size() % page_size != 0 || image.size() > wal.size() + original.size()) std::abort();
    if (wal.size() >= 12 && get_be32(wal.data() + 8) != page_size) std::abort();
    return 0;
}
