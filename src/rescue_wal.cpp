/*
 * Builds a read-only, in-memory SQLite copy of a database as it stands on disk, without SQLite
 * opening the live files. The database, its -wal and its -journal are each read in full twice, and
 * the two captures must match; a non-empty journal is refused. apply_wal replays the committed WAL
 * frames into the image after checking the header, salts and chained checksums. The header's
 * version bytes are then set so SQLite looks for no log, and the bytes are deserialized into a
 * fresh :memory: connection. Small RAII wrappers own the sqlite3 and sqlite3_stmt handles used
 * along the way.
 */
#include "rescue_wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace mx {

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

// WAL header fields are always big-endian, so le32 is used only for checksum words.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::uint32_t le32(const std::uint8_t* p) {
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) |
           std::uint32_t(p[0]);
}

// Owns one descriptor and closes it on scope exit; a negative value is never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Types whose opening or reading could block or have side effects: FIFOs, sockets, and character
// and block devices.
bool is_special(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

// The magic with the low bit set (kMagicBig) selects big-endian checksum words; the other selects
// little-endian.
constexpr std::uint32_t kMagicLittle = 0x377F0682;
constexpr std::uint32_t kMagicBig = 0x377F0683;
// Byte sizes of the WAL file header and of the header that precedes each page in a frame.
constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;

}  // namespace

// ---------------------------------------------------------------------------
// SQLite helpers

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
    // The self-assignment guard keeps the handle from being closed and then adopted.
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

SqliteConnection::~SqliteConnection() {
    if (db_) sqlite3_close_v2(db_);
}

std::string sqlite_error_text(sqlite3* db) {
    if (!db) return "out of memory";
    return sqlite3_errmsg(db);
}

Result<SqliteConnection> SqliteConnection::open(const std::string& filename, int flags) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX is always added, so a connection must not be shared between threads
    // without outside locking.
    int rc = sqlite3_open_v2(filename.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 may return a handle even on failure. Its message is taken first and the
        // handle closed, so nothing leaks.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        return Result<SqliteConnection>::err(message);
    }
    // Extended result codes make errors such as the SQLITE_IOERR variants visible instead of only
    // their primary code.
    sqlite3_extended_result_codes(db, 1);
    return Result<SqliteConnection>::ok(SqliteConnection(db));
}

Status SqliteConnection::close() {
    if (!db_) return ok();
    // The member is cleared before closing, so the destructor never closes the handle a second
    // time.
    sqlite3* db = db_;
    db_ = nullptr;
    // sqlite3_close refuses while statements are unfinalized. In that case the message is read,
    // and sqlite3_close_v2 defers the close until they finish, so the handle is released either
    // way.
    int rc = sqlite3_close(db);
    if (rc == SQLITE_OK) return ok();
    std::string message = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return fail(message);
}

Status SqliteConnection::exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return ok();
    // Prefers the message sqlite3_exec allocated, which must be freed with sqlite3_free; freeing a
    // null pointer is a no-op.
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    return fail(message);
}

SqlStatement::~SqlStatement() {
    if (st_) sqlite3_finalize(st_);
}

Result<SqlStatement> SqlStatement::prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        if (st) sqlite3_finalize(st);
        return Result<SqlStatement>::err(sqlite_error_text(db));
    }
    return Result<SqlStatement>::ok(SqlStatement(st));
}

void SqlStatement::bind_text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so `value` may be destroyed right after the
    // call.
    sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void SqlStatement::bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(st_, index, value); }

void SqlStatement::bind_null(int index) { sqlite3_bind_null(st_, index); }

int SqlStatement::step() { return sqlite3_step(st_); }

// Linear scan over the result columns that returns the first exact, case-sensitive match, or -1.
int SqlStatement::column_index(const std::string& name) const {
    int n = sqlite3_column_count(st_);
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(st_, i);
        if (c && name == c) return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Capturing files

Result<std::optional<FileImage>> read_image(const std::filesystem::path& path) {
    using R = Result<std::optional<FileImage>>;
    // A named pipe, socket or device is refused before it is opened, so that
    // nothing can block on it or be triggered by opening it.
    struct stat pre {};
    // A failed stat is ignored here; the open below then reports the error or the missing file.
    if (::stat(path.c_str(), &pre) == 0 && is_special(pre.st_mode)) return R::err(kSourceChanged);

    // O_NONBLOCK also guards against a FIFO swapped in after the stat.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        int e = errno;
        // A missing file is not an error: it yields an empty optional, which is how absent -wal
        // and -journal files are captured.
        if (e == ENOENT) return R::ok(std::nullopt);
        return R::err(errno_text(e));
    }
    struct stat first {};
    if (::fstat(fd.get(), &first) != 0) return R::err(errno_text(errno));
    // The file may have been swapped since the look above; anything that is
    // neither a regular file nor a directory is still refused before reading.
    // A directory fails at the read with the system's own text.
    if (!S_ISREG(first.st_mode) && !S_ISDIR(first.st_mode)) return R::err(kSourceChanged);

    FileImage image;
    // reserve uses the first size. Growth beyond it during the read is caught by the checks below.
    if (S_ISREG(first.st_mode) && first.st_size > 0)
        image.bytes.reserve(static_cast<std::size_t>(first.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried, not failed.
            if (errno == EINTR) continue;
            return R::err(errno_text(errno));
        }
        if (n == 0) break;
        image.bytes.insert(image.bytes.end(), buffer, buffer + n);
    }
    struct stat second {};
    if (::fstat(fd.get(), &second) != 0) return R::err(errno_text(errno));

    FileTime t1{first.st_mtim.tv_sec, first.st_mtim.tv_nsec};
    FileTime t2{second.st_mtim.tv_sec, second.st_mtim.tv_nsec};
    // The file counts as stable only if its size and modification time are unchanged across the
    // read and exactly st_size bytes were read. For example, a writer appending mid-read changes
    // the size and yields kSourceChanged.
    if (!S_ISREG(first.st_mode) || first.st_size != second.st_size || !(t1 == t2) ||
        image.bytes.size() != static_cast<std::uint64_t>(first.st_size)) {
        return R::err(kSourceChanged);
    }
    image.modified = t2;
    // Device and inode come from the second fstat, taken after the read finished.
    image.device = static_cast<std::uint64_t>(second.st_dev);
    image.inode = static_cast<std::uint64_t>(second.st_ino);
    return R::ok(std::move(image));
}

// ---------------------------------------------------------------------------
// Write-ahead log

void wal_checksum(std::span<const std::uint8_t> data, bool big_endian, std::uint32_t& s0, std::uint32_t& s1) {
    const std::uint8_t* p = data.data();
    // Only whole 8-byte blocks are summed and trailing bytes are ignored; the callers pass 24, 8
    // and page-size lengths.
    const std::uint8_t* end = p + (data.size() & ~std::size_t(7));
    if (big_endian) {
        for (; p < end; p += 8) {
            // Each step adds two 32-bit words with wraparound, each sum feeding the other. s0 and
            // s1 come in as running state, so the checksums chain across the header and every
            // frame.
            s0 += be32(p) + s1;
            s1 += be32(p + 4) + s0;
        }
    } else {
        for (; p < end; p += 8) {
            s0 += le32(p) + s1;
            s1 += le32(p + 4) + s0;
        }
    }
}

Status apply_wal(std::vector<std::uint8_t>& image, std::span<const std::uint8_t> wal) {
    if (wal.size() < kWalHeader) return fail("WAL truncado; autorização recusada.");
    const std::uint8_t* h = wal.data();
    const std::uint32_t magic = be32(h);
    // Offset 4 holds the format version, which must be 3007000.
    if ((magic != kMagicLittle && magic != kMagicBig) || be32(h + 4) != 3007000) {
        return fail("WAL com formato inválido; autorização recusada.");
    }
    const bool big_endian = magic == kMagicBig;

    const std::uint64_t page_size = be32(h + 8);
    // The database page size is the big-endian 16-bit field at offset 16, where the value 1
    // encodes 65536. An image shorter than 18 bytes yields 0 and fails the check below.
    std::uint64_t db_page_size = image.size() >= 18 ? (std::uint64_t(image[16]) << 8) | image[17] : 0;
    if (db_page_size == 1) db_page_size = 65536;
    const std::uint64_t frame_size = page_size + kFrameHeader;
    // The page size must be a power of two from 512 to 65536, equal to the database's, and the log
    // must hold whole frames. For example, page size 4096 gives 4120-byte frames, so an 8272-byte
    // log (32 + 2×4120) passes and 8273 fails.
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0 ||
        page_size != db_page_size || (wal.size() - kWalHeader) % frame_size != 0) {
        return fail("WAL truncado/page_size incompatível; autorização recusada.");
    }

    std::uint32_t s0 = 0, s1 = 0;
    // The header checksum covers the header's first 24 bytes, and the resulting s0 and s1 seed the
    // first frame's checksum.
    wal_checksum(wal.subspan(0, 24), big_endian, s0, s1);
    if (s0 != be32(h + 24) || s1 != be32(h + 28)) {
        return fail("Checksum do WAL inválido; autorização recusada.");
    }
    // A header-only log has no commit to replay and is refused.
    if (wal.size() == kWalHeader) return fail("WAL sem commit confiável; autorização recusada.");

    const std::uint32_t salt1 = be32(h + 16);
    const std::uint32_t salt2 = be32(h + 20);

    struct Frame {
        std::uint32_t page;
        const std::uint8_t* data;
    };
    std::vector<Frame> frames;
    const std::size_t frame_count = (wal.size() - kWalHeader) / frame_size;
    frames.reserve(frame_count);
    // C is the database size in pages named by the last commit frame; K counts the frames up to
    // and including it.
    std::uint64_t commit_size = 0;  // C
    std::size_t commit_frames = 0;  // K

    for (std::size_t i = 0; i < frame_count; ++i) {
        const std::uint8_t* f = h + kWalHeader + i * frame_size;
        const std::uint32_t fsalt1 = be32(f + 8);
        const std::uint32_t fsalt2 = be32(f + 12);
        if (fsalt1 != salt1 || fsalt2 != salt2) {
            // A frame of an earlier log generation may follow the last commit
            // once the log has been restarted; it ends the log.
            const bool after_commit = commit_frames > 0 && commit_frames == frames.size();
            // The signed 32-bit difference lets salt1 wrap like a counter. For example, salt1 5
            // and fsalt1 4 give 1 > 0, so the frame is older.
            const bool older = fsalt1 != salt1 && static_cast<std::int32_t>(salt1 - fsalt1) > 0;
            // Only a frame right after a commit, with an older salt1 and a different salt2, ends
            // the log; any other salt mismatch fails.
            if (after_commit && older && fsalt2 != salt2) break;
            return fail("Salt do WAL divergente; autorização não comprovada.");
        }
        // Each frame's checksum covers its first 8 header bytes (the page and commit fields) and
        // its page, chained from the previous frame.
        wal_checksum(std::span<const std::uint8_t>(f, 8), big_endian, s0, s1);
        wal_checksum(std::span<const std::uint8_t>(f + kFrameHeader, page_size), big_endian, s0, s1);
        if (s0 != be32(f + 16) || s1 != be32(f + 20)) {
            return fail("Frame WAL corrompido; autorização não comprovada.");
        }
        const std::uint32_t page = be32(f);
        if (page == 0) return fail("Página WAL inválida.");
        frames.push_back({page, f + kFrameHeader});
        const std::uint32_t commit = be32(f + 4);
        // A non-zero commit field marks a commit frame carrying the database size in pages; frames
        // after the last such frame are ignored.
        if (commit != 0) {
            commit_size = commit;
            commit_frames = frames.size();
        }
    }
    if (commit_frames == 0) return fail("WAL sem commit confiável; autorização recusada.");

    // The new size in bytes; for example, commit 3 at page size 4096 gives 12288.
    const std::uint64_t new_size = commit_size * page_size;
    // Sanity bound: the committed size may not exceed the log and image sizes together.
    if (new_size > std::uint64_t(wal.size()) + std::uint64_t(image.size())) {
        return fail("Tamanho WAL incoerente.");
    }
    // Growing zero-fills the new pages, and shrinking truncates the image to the committed size.
    image.resize(static_cast<std::size_t>(new_size), 0);
    for (std::size_t i = 0; i < commit_frames; ++i) {
        // Pages past the committed size are skipped. Later frames for the same page overwrite
        // earlier ones, so the last committed copy wins.
        if (frames[i].page > commit_size) continue;
        // Page numbers are 1-based: page 3 lands at offset 2×page_size.
        std::memcpy(image.data() + (std::uint64_t(frames[i].page) - 1) * page_size, frames[i].data,
                    static_cast<std::size_t>(page_size));
    }
    return ok();
}

// ---------------------------------------------------------------------------
// Snapshot

namespace {

// Index 0 is the database, 1 its -wal and 2 its -journal; each entry stays empty when its file is
// missing.
Result<Capture> capture_files(const std::array<std::filesystem::path, 3>& paths) {
    Capture capture;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto image = read_image(paths[i]);
        if (!image) return Result<Capture>::err(image.error());
        capture[i] = std::move(image.value());
    }
    return Result<Capture>::ok(std::move(capture));
}

}  // namespace

// Takes the capture function as a parameter so the file reading can be replaced; trusted_snapshot
// passes capture_files.
Result<TrustedSnapshot> trusted_snapshot_with_capture(const std::filesystem::path& database,
                                                      const CaptureFunction& capture) {
    using R = Result<TrustedSnapshot>;
    const std::array<std::filesystem::path, 3> paths{database,
                                                     std::filesystem::path(database.native() + "-wal"),
                                                     std::filesystem::path(database.native() + "-journal")};

    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> wal;
    {
        // Two full captures must compare equal, so files changed between the reads are refused
        // rather than mixed.
        auto first = capture(paths);
        if (!first) return R::err(first.error());
        auto second = capture(paths);
        if (!second) return R::err(second.error());
        if (first.value() != second.value()) return R::err(kSourceChanged);
        Capture& c = second.value();
        // A missing or empty journal is accepted; one with content is refused.
        if (c[2] && !c[2]->bytes.empty()) {
            return R::err("Journal de recuperação presente; autorização immutable não pode ser comprovada.");
        }
        if (!c[0]) return R::err("Origem ausente");
        image = std::move(c[0]->bytes);
        if (c[1]) wal = std::move(c[1]->bytes);
    }  // both captures are released here

    static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                         'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    // The image must hold at least the 100-byte database header and begin with the 16-byte format
    // string.
    if (image.size() < 100 || std::memcmp(image.data(), kHeader, 16) != 0) {
        return R::err("Origem ilegível; autorização recusada.");
    }
    TrustedSnapshot snapshot;
    snapshot.wal_present = !wal.empty();
    if (snapshot.wal_present) {
        // A missing or empty -wal skips replay; any other log must pass every check in apply_wal.
        auto applied = apply_wal(image, wal);
        if (!applied) return R::err(applied.error());
    }
    // Swapping with an empty vector releases the log's memory before the image is copied below.
    std::vector<std::uint8_t>().swap(wal);
    // Format write/read versions 1: SQLite treats the image as a rollback
    // database and looks for no log.
    image[18] = 1;
    image[19] = 1;

    // The snapshot belongs to one caller, which reads it from one thread at a
    // time: no per-call locking.
    auto connection =
        SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!connection) return R::err(connection.error());
    snapshot.connection = std::move(connection.value());
    sqlite3* db = snapshot.connection.handle();

    // The connection was opened with NOMUTEX, where the connection mutex may be null, hence the
    // checks.
    sqlite3_mutex* mutex = sqlite3_db_mutex(db);
    if (mutex) sqlite3_mutex_enter(mutex);
    // The buffer comes from sqlite3_malloc64 because SQLITE_DESERIALIZE_FREEONCLOSE hands it to
    // SQLite to free.
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (!buffer) {
        if (mutex) sqlite3_mutex_leave(mutex);
        return R::err("RAM insuficiente para resgate.");
    }
    std::memcpy(buffer, image.data(), image.size());
    const auto size = static_cast<sqlite3_int64>(image.size());
    // The vector is freed right after the copy, so the image is held in memory only once from here
    // on.
    std::vector<std::uint8_t>().swap(image);
    // The size and the buffer size are equal and the image is read-only, so the database cannot
    // grow.
    int rc = sqlite3_deserialize(db, "main", buffer, size, size,
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (mutex) sqlite3_mutex_leave(mutex);
    if (rc != SQLITE_OK) return R::err("Origem não pôde ser aberta em RAM: " + std::to_string(rc));

    // This line is reached only when any replay succeeded, so wal_applied matches wal_present.
    snapshot.wal_applied = snapshot.wal_present;
    return R::ok(std::move(snapshot));
}

Result<TrustedSnapshot> trusted_snapshot(const std::filesystem::path& database) {
    return trusted_snapshot_with_capture(database, capture_files);
}

}  // namespace mx
