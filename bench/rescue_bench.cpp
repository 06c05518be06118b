// Rescue of a station database with 100,000 evaluations and a write-ahead
// log, timed beside the sqlite3 command-line shell reading the same rows as
// JSON from a copy of the same files. Prints both times and their ratio.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/native/fixtures/station_fixture.hpp"
#include "emergency.hpp"

namespace fs = std::filesystem;
using namespace mx::testing;

namespace {

constexpr int kEvaluations = 100000;
constexpr int kInLog = 5000;  // the newest rows sit only in the log
constexpr int kRounds = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string column_list(const fs::path& db_path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('avaliacoes_locais')", -1, &st, nullptr);
    std::string cols;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!cols.empty()) cols += ",";
        cols += "'" + n + "'," + n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return cols;
}

}  // namespace

int main() {
    TempDir dir;
    const fs::path source_dir = dir / "estacao";
    const fs::path db = source_dir / "mirtande.sqlite";
    fs::create_directories(source_dir);
    {
        Station live(dir / "build.sqlite", true);
        live.add_operator();
        live.add_evaluations(kEvaluations - kInLog);
        live.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        live.add_evaluations(kInLog, kEvaluations - kInLog + 1);
        live.copy_files_to(db);
    }
    write_text(dir / "mirtande.conf", "baseUrlServidor=" + kServer + "\n");
    fs::create_directories(dir / "suporte");
    std::printf("source: %ju bytes, log: %ju bytes, %d evaluations (%d only in the log)\n",
                static_cast<std::uintmax_t>(fs::file_size(db)),
                static_cast<std::uintmax_t>(fs::file_size(db.native() + "-wal")), kEvaluations, kInLog);

    std::vector<double> rescue_times;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = mx::rescue_database_at_support(db.string(), (dir / "saida" / "x").string(), kCpf, kPassword,
                                                (dir / "mirtande.conf").string(),
                                                (dir / "auditoria").string(), dir / "suporte");
        rescue_times.push_back(seconds_since(start));
        if (!r || r.value()["recoveredAssessments"] != kEvaluations) {
            std::fprintf(stderr, "rescue failed: %s\n", r ? r.value().dump().c_str() : r.error().c_str());
            return 1;
        }
    }

    const fs::path copy = dir / "copia" / "copy.sqlite";
    const std::string query = "SELECT json_object(" + column_list(db) + ") FROM avaliacoes_locais";
    std::vector<double> shell_times;
    for (int i = 0; i < kRounds; ++i) {
        fs::remove_all(copy.parent_path());
        fs::create_directories(copy.parent_path());
        fs::copy_file(db, copy);
        fs::copy_file(db.native() + "-wal", copy.native() + "-wal");
        const std::string command = "sqlite3 '" + copy.string() + "' \"" + query + "\" > /dev/null";
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        shell_times.push_back(seconds_since(start));
        if (status != 0) {
            std::fprintf(stderr, "sqlite3 failed (%d)\n", status);
            return 1;
        }
    }

    const double rescue = median(rescue_times);
    const double shell = median(shell_times);
    std::printf("rescue (median of %d):        %.3f s\n", kRounds, rescue);
    std::printf("sqlite3 shell (median of %d): %.3f s\n", kRounds, shell);
    std::printf("ratio rescue/sqlite3: %.2f\n", rescue / shell);
    return 0;
}
