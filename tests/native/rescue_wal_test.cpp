/*
 * Tests a rescue reader that rebuilds a SQLite database from its files without writing to them.
 * read_image captures one file, apply_wal replays a write-ahead log onto a page image, and
 * trusted_snapshot combines both into a read-only connection. Snapshots are checked against real
 * logs made by SQLite through the station fixtures, while apply_wal gets hand-built logs from
 * WalBuilder so that each refusal can be hit on its own. Every refusal is matched by its exact
 * message, and a refused apply_wal must leave the caller's image as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "fixtures/station_fixture.hpp"
#include "rescue_wal.hpp"

namespace fs = std::filesystem;
using namespace mx;
using namespace mx::testing;

namespace {

// Expected when a source file changes between captures or is a named pipe rather than a regular
// file.
constexpr const char* kChanged = "Origem mudou durante o resgate; interrompa o aplicativo original.";

// Returns -1 when the query yields no row, so a failed prepare or step shows up as a mismatch
// instead of a plausible count.
std::int64_t count_rows(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM avaliacoes_locais", -1, &st, nullptr);
    std::int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// A real log left by SQLite: `committed` rows only in the log.
struct WalStation {
    TempDir dir;
    // Each WalStation gets its own TempDir, so tests and loop cases never share files.
    fs::path db = dir / "mirtande.sqlite";
    // SQLite names the log by appending "-wal" to the database path, so the string is extended
    // rather than the extension replaced.
    fs::path wal = fs::path(db.native() + "-wal");
    explicit WalStation(int committed = 40) { make_station(db, committed, true); }
};

}  // namespace

// Covers the outcomes of read_image: a value for a file, an empty optional for an absent path, an
// error otherwise.
TEST(ReadImage, RegularMissingLinkDirectoryAndPipe) {
    TempDir dir;
    write_text(dir / "f", "abc");
    auto regular = read_image(dir / "f");
    ASSERT_TRUE(regular);
    ASSERT_TRUE(regular.value().has_value());
    EXPECT_EQ(regular.value()->bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    // A capture carries its bytes plus metadata, here a modification time and, below, an inode.
    EXPECT_TRUE(regular.value()->modified.has_value());

    auto missing = read_image(dir / "nada");
    ASSERT_TRUE(missing);
    // An absent file is not an error: the outer result succeeds and holds no image.
    EXPECT_FALSE(missing.value().has_value());

    fs::create_symlink(dir / "f", dir / "link");
    auto linked = read_image(dir / "link");
    ASSERT_TRUE(linked && linked.value());
    // The link is followed, so the image has the inode of its target.
    EXPECT_EQ(linked.value()->inode, regular.value()->inode);

    fs::create_directory(dir / "d");
    auto directory = read_image(dir / "d");
    ASSERT_FALSE(directory);
    // The error text is the system's message for the failed read.
    EXPECT_EQ(directory.error(), "Is a directory");

    // A named pipe with no writer would block an ordinary open or read.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Running the read on another thread with a five-second limit turns a blocking open into a
    // test failure instead of a hung run.
    auto pending = std::async(std::launch::async, [&] { return read_image(dir / "pipe"); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto piped = pending.get();
    ASSERT_FALSE(piped);
    // A pipe is refused with the same message as a source that changed during the capture.
    EXPECT_EQ(piped.error(), kChanged);
}

// A database in rollback mode, with empty -wal and -journal files beside it, is opened as a plain
// image.
TEST(TrustedSnapshot, RollbackDatabaseOpensReadOnlyAsRollbackImage) {
    TempDir dir;
    make_station(dir / "mirtande.sqlite", 25);
    // Empty side files count as absent: wal_present stays false and no refusal follows.
    write_text(dir / "mirtande.sqlite-wal", "");
    write_text(dir / "mirtande.sqlite-journal", "");
    auto snap = trusted_snapshot(dir / "mirtande.sqlite");
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_FALSE(snap.value().wal_present);
    EXPECT_FALSE(snap.value().wal_applied);
    sqlite3* db = snap.value().connection.handle();
    EXPECT_EQ(count_rows(db), 25);

    sqlite3_int64 size = 0;
    // With SQLITE_SERIALIZE_NOCOPY a non-null result means the main database is held as one
    // contiguous memory image.
    unsigned char* image = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    ASSERT_NE(image, nullptr);
    // Bytes 18 and 19 of the SQLite header are the write and read format versions; 1 marks a
    // rollback-journal database.
    EXPECT_EQ(image[18], 1);
    EXPECT_EQ(image[19], 1);
    // The connection is read-only, so the delete fails and the count stays at 25.
    EXPECT_NE(sqlite3_exec(db, "DELETE FROM avaliacoes_locais", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(count_rows(db), 25);
}

// Sixty rows exist only in the log, so they appear only if the committed frames are replayed.
TEST(TrustedSnapshot, AppliesCommittedLogAndMatchesSqlite) {
    WalStation s(60);
    ASSERT_GT(fs::file_size(s.wal), 0u);
    auto before = read_bytes(s.db);
    auto snap = trusted_snapshot(s.db);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_TRUE(snap.value().wal_present);
    EXPECT_TRUE(snap.value().wal_applied);
    sqlite3* db = snap.value().connection.handle();
    EXPECT_EQ(count_rows(db), 60);

    TempDir scratch;
    // The expected rows come from SQLite itself, read through the scratch directory, so the check
    // is against SQLite's own reading of the log.
    auto expected = sqlite_view(s.db, scratch.path());
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_EQ(json_rows(db), expected);
    // Source untouched: no checkpoint, no -shm created by us.
    EXPECT_EQ(read_bytes(s.db), before);
}

// Copies the files while a transaction is still open, so the log holds frames that were never
// committed.
TEST(TrustedSnapshot, UncommittedFramesOfAnOpenTransactionAreIgnored) {
    TempDir dir;
    fs::path live = dir / "live.sqlite";
    Station st(live, true);
    st.add_operator();
    st.add_evaluations(10);
    // A large transaction spills pages into the log before it commits.
    st.exec("PRAGMA cache_size=2");
    st.exec("BEGIN");
    for (int i = 0; i < 400; ++i) {
        st.exec(
            "INSERT INTO avaliacoes_locais(id,disciplina_id,corretor_id,notas_json,soma_das_notas,criado_em,"
            "num_avaliador) VALUES('x" +
            std::to_string(i) + "','d','u','{}',1,'t',1)");
    }
    fs::path copy = dir / "copy.sqlite";
    // The copy is taken mid-transaction; the ROLLBACK after it changes only the live files.
    st.copy_files_to(copy);
    st.exec("ROLLBACK");
    auto wal = read_bytes(copy.native() + "-wal");
    // The last frame of the copied log is not a commit frame.
    std::size_t frames = (wal.size() - 32) / (4096 + 24);
    // Each frame is a 24-byte header plus a 4096-byte page after the 32-byte log header; the word
    // at offset 4 of a frame header is the commit size, 0 for a non-commit frame.
    ASSERT_GT(frames, 3u);
    ASSERT_EQ(get_be32(wal, 32 + (frames - 1) * (4096 + 24) + 4), 0u);

    auto snap = trusted_snapshot(copy);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(count_rows(snap.value().connection.handle()), 10);
}

// After a restart the log file keeps frames of the earlier generation behind the new ones, and
// they must not be replayed.
TEST(TrustedSnapshot, EarlierLogGenerationAfterRestartIsIgnored) {
    TempDir dir;
    fs::path live = dir / "live.sqlite";
    Station st(live, true);
    st.add_operator();
    st.add_evaluations(300);
    // Checkpoint everything, then a small write restarts the log from its
    // start: the frames of the earlier generation stay behind it.
    st.exec("PRAGMA wal_checkpoint(PASSIVE)");
    // The new write lands at the start of the log with new salts, leaving older frames after it.
    st.add_evaluations(1, 1000);
    fs::path copy = dir / "copy.sqlite";
    st.copy_files_to(copy);
    auto wal = read_bytes(copy.native() + "-wal");
    std::size_t frames = (wal.size() - 32) / (4096 + 24);
    // Salt-1 of the last frame sits at offset 8 of its header and is compared with the log
    // header's salt-1 at offset 16.
    std::uint32_t last_salt1 = get_be32(wal, 32 + (frames - 1) * (4096 + 24) + 8);
    ASSERT_NE(last_salt1, get_be32(wal, 16)) << "the log should hold frames of the earlier generation";

    auto snap = trusted_snapshot(copy);
    ASSERT_TRUE(snap) << snap.error();
    // 300 rows from the checkpointed database plus the one new row; nothing from the stale frames.
    EXPECT_EQ(count_rows(snap.value().connection.handle()), 301);
}

// Each case damages a fresh 20-row station in one way and expects one exact refusal.
TEST(TrustedSnapshot, RefusedStates) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"journal with content", [](const fs::path& db) { write_text(db.native() + "-journal", "x"); },
         "Journal de recuperação presente; autorização immutable não pode ser comprovada."},
        {"database absent",
         [](const fs::path& db) {
             // The log is removed as well, so only the missing database can cause the refusal.
             fs::remove(db);
             fs::remove(db.native() + "-wal");
         },
         "Origem ausente"},
        {"99 bytes",
         [](const fs::path& db) {
             // 99 bytes is shorter than the 100-byte SQLite database header.
             auto b = read_bytes(db);
             b.resize(99);
             write_bytes(db, b);
         },
         "Origem ilegível; autorização recusada."},
        {"not the SQLite header",
         [](const fs::path& db) {
             auto b = read_bytes(db);
             // Byte 3 lies inside the header string that opens every SQLite database file.
             b[3] = 'X';
             write_bytes(db, b);
         },
         "Origem ilegível; autorização recusada."},
        {"named pipe at -wal",
         [](const fs::path& db) {
             // A pipe in place of the log must be refused, not read, as with read_image.
             fs::remove(db.native() + "-wal");
             ::mkfifo((db.native() + "-wal").c_str(), 0600);
         },
         kChanged},
        {"torn log",
         [](const fs::path& db) {
             auto w = read_bytes(db.native() + "-wal");
             // Dropping 100 bytes leaves the log no longer a whole number of frames.
             w.resize(w.size() - 100);
             write_bytes(db.native() + "-wal", w);
         },
         "WAL truncado/page_size incompatível; autorização recusada."},
        {"tampered page in the log",
         [](const fs::path& db) {
             auto w = read_bytes(db.native() + "-wal");
             // Offset 32 + 24 + 200 is byte 200 of the first frame's page, so only that frame's
             // checksum can catch it.
             w[32 + 24 + 200] ^= 0x55;
             write_bytes(db.native() + "-wal", w);
         },
         "Frame WAL corrompido; autorização não comprovada."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WalStation s(20);
        c.damage(s.db);
        auto snap = trusted_snapshot(s.db);
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error(), c.message);
    }
}

// The capture is injected so the second of two captures can differ from the first.
TEST(TrustedSnapshot, SourceChangingBetweenCapturesIsRefused) {
    WalStation s(5);
    int calls = 0;
    auto capture = [&](const std::array<fs::path, 3>& paths) -> Result<Capture> {
        Capture c;
        for (std::size_t i = 0; i < 3; ++i) {
            auto img = read_image(paths[i]);
            if (!img) return Result<Capture>::err(img.error());
            c[i] = img.value();
        }
        // On the second call one byte of the image in slot 1 is flipped, if that file exists.
        if (++calls == 2 && c[1]) c[1]->bytes.back() ^= 1;  // the log was rewritten in between
        return Result<Capture>::ok(c);
    };
    auto snap = trusted_snapshot_with_capture(s.db, capture);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error(), kChanged);
    // Exactly two captures: a mismatch is refused at once, not retried.
    EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------
// The log reader on hand-made logs

TEST(ApplyWal, RefusalsInOrderAndImageUnchanged) {
    // 512 is the smallest page size, and the blank images below use the same size.
    const std::uint32_t P = 512;
    auto good = [&] {
        WalBuilder w(P);
        // Two frames, the second a commit of 3 pages; each case below breaks one field of this log
        // or builds its own.
        w.frame(2, 0, 0x22).frame(3, 3, 0x33);
        return w;
    };
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> wal;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"1 byte", [] { return std::vector<std::uint8_t>(1, 0x37); }, "WAL truncado; autorização recusada."},
        {"31 bytes",
         [&] {
             auto b = good().bytes();
             b.resize(31);
             return b;
         },
         "WAL truncado; autorização recusada."},
        {"bad magic",
         [&] {
             auto b = good().bytes();
             // Byte 3 is the low byte of the magic number at offset 0.
             b[3] = 0x84;
             return b;
         },
         "WAL com formato inválido; autorização recusada."},
        {"bad version",
         [&] {
             auto b = good().bytes();
             // The version word at offset 4 must hold the one accepted log format number.
             put_be32(b, 4, 3007001);
             return b;
         },
         "WAL com formato inválido; autorização recusada."},
        {"page size not a power of two",
         [&] {
             auto b = good().bytes();
             // Page sizes must be powers of two.
             put_be32(b, 8, 768);
             return b;
         },
         "WAL truncado/page_size incompatível; autorização recusada."},
        {"page size differs from database",
         [&] {
             // A valid log whose page size disagrees with the 512-byte image.
             WalBuilder w(1024);
             w.frame(1, 1, 1);
             return w.bytes();
         },
         "WAL truncado/page_size incompatível; autorização recusada."},
        {"partial trailing frame",
         [&] {
             auto b = good().bytes();
             b.resize(b.size() - 1);
             return b;
         },
         "WAL truncado/page_size incompatível; autorização recusada."},
        {"header checksum",
         [&] {
             auto b = good().bytes();
             // Byte 12 is in the checkpoint sequence word, which the header checksum covers.
             b[12] ^= 1;
             return b;
         },
         "Checksum do WAL inválido; autorização recusada."},
        {"header only", [&] { return WalBuilder(P).bytes(); },
         "WAL sem commit confiável; autorização recusada."},
        {"no commit frame",
         [&] {
             // Valid frames, but none carries a commit size, so no state can be trusted.
             WalBuilder w(P);
             w.frame(2, 0, 1).frame(3, 0, 1);
             return w.bytes();
         },
         "WAL sem commit confiável; autorização recusada."},
        {"page number 0",
         [&] {
             WalBuilder w(P);
             // Page numbers start at 1; the frame is a commit, so only the page number is wrong.
             w.frame(0, 1, 1);
             return w.bytes();
         },
         "Página WAL inválida."},
        {"corrupt frame after the last commit",
         [&] {
             auto w = good();
             w.frame(2, 0, 0x44);
             auto b = w.bytes();
             // Frames after the last commit are not applied, yet a checksum failure there still
             // refuses the whole log.
             b[w.frame_offset(2) + 24 + 7] ^= 1;
             return b;
         },
         "Frame WAL corrompido; autorização não comprovada."},
        {"foreign salt after a non-commit frame",
         [&] {
             WalBuilder w(P);
             // A frame with other salts may end the log only right after a commit frame; here it
             // follows a non-commit frame.
             w.frame(2, 3, 1).frame(3, 0, 1).frame(2, 0, 9, std::make_pair(w.salt1() - 1, 7u));
             return w.bytes();
         },
         "Salt do WAL divergente; autorização não comprovada."},
        {"foreign salt with a newer salt-1",
         [&] {
             auto w = good();
             // A higher salt-1 cannot be an earlier generation, so it is refused even after a
             // commit.
             w.frame(2, 0, 9, std::make_pair(w.salt1() + 1, 7u));
             return w.bytes();
         },
         "Salt do WAL divergente; autorização não comprovada."},
        {"foreign salt keeping the header's salt-2",
         [&] {
             auto w = good();
             // An earlier generation must differ in salt-2 too; a matching salt-2 is refused.
             w.frame(2, 0, 9, std::make_pair(w.salt1() - 1, w.salt2()));
             return w.bytes();
         },
         "Salt do WAL divergente; autorização não comprovada."},
        {"commit size beyond log and image",
         [&] {
             WalBuilder w(P);
             // The commit claims 1000 pages, more than the image or the log could supply.
             w.frame(2, 1000, 1);
             return w.bytes();
         },
         "Tamanho WAL incoerente."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh 3-page image per case; comparing with the copy checks that a refusal writes
        // nothing into it.
        auto image = blank_image(P, 3);
        const auto original = image;
        auto wal = c.wal();
        auto r = apply_wal(image, wal);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_EQ(image, original);
    }
}

// Replays frames in order and stops at the last commit, whose size sets the image length.
TEST(ApplyWal, AppliesOnlyUpToTheLastCommit) {
    const std::uint32_t P = 512;
    // The byte order of the checksums follows the magic, so both must give the same replay.
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian checksums" : "little-endian checksums");
        auto image = blank_image(P, 2);
        WalBuilder w(P, big_endian);
        w.frame(2, 0, 0xA1)      // page 2, later overwritten
            .frame(4, 0, 0xB4)   // beyond the first commit's size: skipped
            .frame(2, 3, 0xA2)   // commit: 3 pages
            .frame(3, 0, 0xC3);  // after the last commit: verified, not applied
        auto r = apply_wal(image, w.bytes());
        ASSERT_TRUE(r) << r.error();
        // The image grows from 2 to 3 pages because the commit says 3.
        ASSERT_EQ(image.size(), 3u * P);
        EXPECT_EQ(image[P], 0xA2);
        // Page 3 is new and stays zero: the 0xC3 frame follows the last commit.
        EXPECT_EQ(image[2 * P], 0);
    }
}

TEST(ApplyWal, CutsImageAndAcceptsStaleGenerationAndHugePages) {
    {
        auto image = blank_image(512, 6);
        // Commit at 2 pages: page 5 is skipped and the image is cut; then a
        // frame of an earlier generation ends the log.
        WalBuilder fixed(512);
        std::vector<std::uint8_t> p1(blank_image(512, 1));
        // Page 1 is replaced by a full blank page carried in the commit frame that sets the size
        // to 2 pages.
        fixed.frame(2, 0, 7).frame(5, 0, 5).frame_bytes(1, 2, p1);
        // Lower salt-1 and a different salt-2 right after a commit: read as an earlier generation,
        // ending the log.
        fixed.frame(3, 0, 1, std::make_pair(fixed.salt1() - 5, fixed.salt2() ^ 1));
        auto r = apply_wal(image, fixed.bytes());
        ASSERT_TRUE(r) << r.error();
        // The commit size cuts the 6-page image to 2, so page 5's frame leaves no trace.
        EXPECT_EQ(image.size(), 2u * 512);
        EXPECT_EQ(image[512], 7);
    }
    {
        // Header field 1 means 65536.
        auto image = blank_image(65536, 1);
        WalBuilder w(65536);
        // One commit frame carrying a whole 65536-byte page for a one-page image; the test only
        // asks that it be accepted.
        w.frame_bytes(1, 1, blank_image(65536, 1));
        auto r = apply_wal(image, w.bytes());
        EXPECT_TRUE(r) << r.error();
    }
}

TEST(ApplyWal, ChecksumWordsFollowTheMagicsByteOrder) {
    // Known answers of the published checksum, worked by hand: the words are
    // 0xFFFFFFFF and 0x00000001 read big-endian, 0xFFFFFFFF and 0x01000000
    // read little-endian; the second sum wraps around 2^32.
    const std::vector<std::uint8_t> data{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
    std::uint32_t s0 = 0, s1 = 0;
    // s0 and s1 are read and updated in place, so a caller can chain the header and each frame
    // through one pair of sums.
    wal_checksum(data, true, s0, s1);
    EXPECT_EQ(s0, 0xFFFFFFFFu);
    EXPECT_EQ(s1, 0x00000000u);
    s0 = s1 = 0;
    wal_checksum(data, false, s0, s1);
    EXPECT_EQ(s0, 0xFFFFFFFFu);
    // Little-endian trace: s0 = 0 + 0xFFFFFFFF + 0 = 0xFFFFFFFF, then s1 = 0 + 0x01000000 +
    // 0xFFFFFFFF = 0x00FFFFFF modulo 2^32.
    EXPECT_EQ(s1, 0x00FFFFFFu);
    // Continued from a previous value.
    s0 = 1;
    s1 = 2;
    wal_checksum(data, true, s0, s1);
    EXPECT_EQ(s0, 0x00000002u);  // 1 + 0xFFFFFFFF + 2, modulo 2^32
    EXPECT_EQ(s1, 0x00000005u);  // 2 + 1 + 2
}
