// Rescue of a station database with 100,000 evaluations and a write-ahead
// log, run as the real command line, timed beside the sqlite3 shell doing the
// same work on a copy of the same files: read every row as JSON, write the rows
// into a new database file, check the source's integrity, digest the new file
// with sha256sum and force it to disk with sync. The two run in turns, round
// after round, so that both see the same machine. Prints both medians and
// their ratio.
//
// The machine's load moves wall time a lot; with --instructions each side also
// runs once under callgrind (every process of the shell side counted), and the
// instruction totals, which do not depend on load, are printed beside.
//
// Usage: rescue_bench [rounds] [--instructions]   (default 5; MIRTANDEX_BIN
// names the station, else the mirtandex beside this program; with
// RESCUE_BENCH_CALLGRIND_DIR the callgrind files are kept there)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/native/fixtures/station_fixture.hpp"

namespace fs = std::filesystem;
using namespace mx::testing;

namespace {

constexpr int kEvaluations = 100000;
constexpr int kInLog = 5000;  // the newest rows sit only in the log

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The rescue's own column list: label and identifier, quotes doubled.
std::string column_list(const fs::path& db_path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('avaliacoes_locais')", -1, &st, nullptr);
    std::string cols;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!cols.empty()) cols += ",";
        cols += "'" + n + "',\"" + n + "\"";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return cols;
}

// Processor time (user and system) of the last program run() waited for.
double cpu_seconds = 0;

// Runs a program with `input` on standard input and its output sent to
// `output`; answers the exit status (-1 when it did not exit).
int run(const std::vector<std::string>& argv, const std::string& input, const fs::path& output,
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int in[2];
    if (::pipe(in) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) std::perror("write");
    ::close(in[1]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sum of the instruction totals of the callgrind files in `folder` whose name
// starts with `prefix` (one file per traced process).
std::uint64_t callgrind_instructions(const fs::path& folder, const std::string& prefix) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        const std::string text = read_text(entry.path());
        for (const char* key : {"\nsummary: ", "\ntotals: "}) {
            if (auto at = text.find(key); at != std::string::npos) {
                total += std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
                break;
            }
        }
    }
    return total;
}

fs::path station_binary() {
    if (const char* bin = std::getenv("MIRTANDEX_BIN")) return bin;
    return fs::canonical(fs::path("/proc/self/exe")).parent_path() / "mirtandex";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    bool instructions = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--instructions")
            instructions = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    const fs::path station = station_binary();
    if (!fs::exists(station)) {
        std::fprintf(stderr, "station not built: %s\n", station.c_str());
        return 1;
    }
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
    const fs::path appimage = dir / "app" / "Mirtande.AppImage";
    fs::create_directories(appimage.parent_path());
    write_text(appimage, "");
    std::printf("source: %ju bytes, log: %ju bytes, %d evaluations (%d only in the log)\n",
                static_cast<std::uintmax_t>(fs::file_size(db)),
                static_cast<std::uintmax_t>(fs::file_size(db.native() + "-wal")), kEvaluations, kInLog);

    const fs::path rescue_out = dir / "saida";
    const fs::path shell_dir = dir / "copia";
    const fs::path copy = shell_dir / "mirtande.sqlite";
    const fs::path shell_out = shell_dir / "resgate.sqlite";
    const std::string script =
        "PRAGMA integrity_check;\n"
        "ATTACH '" +
        shell_out.string() +
        "' AS saida;\n"
        "CREATE TABLE saida.avaliacoes_recuperadas(ordinal INTEGER PRIMARY KEY,"
        "registro_json TEXT NOT NULL);\n"
        "INSERT INTO saida.avaliacoes_recuperadas SELECT rowid,json_object(" +
        column_list(db) + ") FROM avaliacoes_locais ORDER BY rowid;\n";
    const std::string shell_command = "sqlite3 '" + copy.string() + "' < '" + (dir / "script.sql").string() +
                                      "' && sha256sum '" + shell_out.string() + "' && sync '" +
                                      shell_out.string() + "' '" + shell_dir.string() + "'";
    write_text(dir / "script.sql", script);

    // Each side answers its wall time, or a negative value when it failed.
    // `wrap` goes before the command (a profiler), empty for a plain run.
    auto run_rescue = [&](const std::vector<std::string>& wrap) {
        fs::remove_all(rescue_out);
        std::vector<std::string> command = wrap;
        for (const std::string& a :
             {station.string(), std::string("--emergency-extract"), db.string(), (rescue_out / "x").string(),
              kCpf, (dir / "mirtande.conf").string(), (dir / "auditoria").string()})
            command.push_back(a);
        auto start = std::chrono::steady_clock::now();
        int status = run(command, kPassword + "\n", dir / "rescue.out", {{"APPIMAGE", appimage.string()}});
        const double took = seconds_since(start);
        const std::string out = read_text(dir / "rescue.out");
        // The answer is the last line (a profiler may write before it).
        const auto from = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
        mx::Json line =
            mx::Json::parse(from == std::string::npos ? out : out.substr(from + 1), nullptr, false);
        if (status != 0 || !line.is_object() || line["recoveredAssessments"] != kEvaluations) {
            std::fprintf(stderr, "rescue failed (%d): %s\n", status, out.c_str());
            return -1.0;
        }
        return took;
    };
    auto run_shell = [&](const std::vector<std::string>& wrap) {
        // The copy is made outside the timing: the shell may write to the
        // files it opens (the log is checkpointed when it closes).
        fs::remove_all(shell_dir);
        fs::create_directories(shell_dir);
        fs::copy_file(db, copy);
        fs::copy_file(db.native() + "-wal", copy.native() + "-wal");
        std::vector<std::string> command = wrap;
        for (const std::string& a : {std::string("sh"), std::string("-c"), shell_command})
            command.push_back(a);
        auto start = std::chrono::steady_clock::now();
        int status = run(command, "", dir / "shell.out");
        const double took = seconds_since(start);
        if (status != 0) {
            std::fprintf(stderr, "sqlite3 failed (%d): %s\n", status, read_text(dir / "shell.out").c_str());
            return -1.0;
        }
        return took;
    };

    std::vector<double> rescue_times, shell_times, rescue_cpu, shell_cpu;
    for (int i = 0; i < rounds; ++i) {
        const double r = run_rescue({});
        if (r < 0) return 1;
        rescue_times.push_back(r);
        rescue_cpu.push_back(cpu_seconds);
        const double s = run_shell({});
        if (s < 0) return 1;
        shell_times.push_back(s);
        shell_cpu.push_back(cpu_seconds);
    }

    const double rescue = median(rescue_times);
    const double shell = median(shell_times);
    std::printf("rescue, command line (median of %d):        %8.3f s   (processor %.3f s)\n", rounds, rescue,
                median(rescue_cpu));
    std::printf("sqlite3 shell, same work on a copy (median): %8.3f s   (processor %.3f s)\n", shell,
                median(shell_cpu));
    std::printf("ratio rescue/sqlite3: %.2f\n", rescue / shell);

    if (instructions) {
        const char* kept = std::getenv("RESCUE_BENCH_CALLGRIND_DIR");
        const fs::path folder = kept ? fs::path(kept) : dir / "callgrind";
        fs::create_directories(folder);
        auto wrap = [&](const std::string& name, bool children) {
            return std::vector<std::string>{"valgrind", "--tool=callgrind", "--quiet",
                                            std::string("--trace-children=") + (children ? "yes" : "no"),
                                            "--callgrind-out-file=" + (folder / (name + ".%p")).string()};
        };
        if (run_rescue(wrap("rescue", false)) < 0 || run_shell(wrap("shell", true)) < 0) return 1;
        const auto ri = callgrind_instructions(folder, "rescue.");
        const auto si = callgrind_instructions(folder, "shell.");
        std::printf("instructions, rescue:        %14ju\n", static_cast<std::uintmax_t>(ri));
        std::printf("instructions, sqlite3 shell: %14ju\n", static_cast<std::uintmax_t>(si));
        std::printf("instruction ratio rescue/sqlite3: %.2f\n", si ? static_cast<double>(ri) / si : 0.0);
    }
    return 0;
}
