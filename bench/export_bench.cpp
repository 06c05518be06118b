// Sanitised export, with its verification, of a station database with
// 100,000 evaluations, timed beside the sqlite3 command-line shell writing the
// same database with "VACUUM INTO" and running "PRAGMA integrity_check" on the
// written file. The two run interleaved in one run, each in a child process so
// that its peak memory can be read; prints the medians, their ratio and the
// peak resident memory of each.
//
//   export_bench                  timings and peak memory
//   export_bench --instructions   also one run of each under valgrind's
//                                 callgrind: instruction counts, which a busy
//                                 machine does not blur; with
//                                 MX_CALLGRIND_DIR set, callgrind's profiles
//                                 are kept there for callgrind_annotate
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../tests/native/fixtures/export_fixture.hpp"
#include "emergency.hpp"

namespace fs = std::filesystem;
using namespace mx::testing;

namespace {

constexpr int kEvaluations = 100000;
constexpr int kRounds = 5;

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system
    long peak_kib = 0;
    long minor_faults = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs fn in a child process; its time (fork to exit), processor time, peak
// resident memory and page faults (each first touch of a fresh page of memory).
template <class F>
Run in_child(F fn) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peak_kib = usage.ru_maxrss;
    run.minor_faults = usage.ru_minflt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed (%d)\n", status);
        std::exit(1);
    }
    return run;
}

// One export of the database in storage_dir into folder; 0 when it exported
// every evaluation.
int export_once(const fs::path& storage_dir, const fs::path& root, const fs::path& folder) {
    const mx::Storage storage{storage_dir, root, storage_dir / mx::kDatabaseFileName, false};
    auto r = mx::export_emergency_database(storage, (folder / "x").string(), kCpf, kPassword);
    if (!r || r.value()["avaliacoesLocais"] != kEvaluations) {
        std::fprintf(stderr, "export failed: %s\n", r ? r.value().dump().c_str() : r.error().c_str());
        return 1;
    }
    return 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Instructions that callgrind counts for the command, or nothing when it fails.
std::optional<long long> instructions(const std::string& command, const fs::path& log, const char* name) {
    const char* keep = std::getenv("MX_CALLGRIND_DIR");
    const fs::path out = keep ? fs::path(keep) / (std::string("callgrind.") + name) : fs::path("/dev/null");
    const std::string wrapped = "valgrind --tool=callgrind --callgrind-out-file=" + quoted(out) +
                                " --log-file=" + quoted(log) + " " + command + " > /dev/null";
    if (std::system(wrapped.c_str()) != 0) return std::nullopt;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("Collected : ");
        if (at != std::string::npos) return std::stoll(line.substr(at + std::strlen("Collected : ")));
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--export-once") == 0)
        return export_once(argv[2], argv[3], argv[4]);
    const bool count_instructions = argc == 2 && std::strcmp(argv[1], "--instructions") == 0;
    if (argc > 1 && !count_instructions) {
        std::fprintf(stderr, "usage: export_bench [--instructions]\n");
        return 2;
    }

    ExportScene scene;
    {
        Station s(scene.db);
        s.add_operator();
        s.add_evaluations(kEvaluations);
        add_export_rows(s);
    }
    std::printf("source: %ju bytes, %d evaluations\n", static_cast<std::uintmax_t>(fs::file_size(scene.db)),
                kEvaluations);

    std::vector<double> export_times, shell_times, export_cpu, shell_cpu;
    long export_peak = 0, shell_peak = 0, export_faults = 0, shell_faults = 0;
    for (int i = 0; i < kRounds; ++i) {
        const fs::path media = scene.dir / ("pendrive-" + std::to_string(i));
        Run exported = in_child([&] { return export_once(scene.storage_dir, scene.dir.path(), media); });
        export_times.push_back(exported.seconds);
        export_cpu.push_back(exported.cpu_seconds);
        export_peak = std::max(export_peak, exported.peak_kib);
        export_faults = std::max(export_faults, exported.minor_faults);

        const fs::path copy = scene.dir / ("shell-" + std::to_string(i) + ".sqlite");
        const std::string command = "sqlite3 " + quoted(scene.db) + " \"VACUUM INTO " + quoted(copy) +
                                    "\" && sqlite3 " + quoted(copy) + " 'PRAGMA integrity_check' > /dev/null";
        Run shell = in_child([&] { return std::system(command.c_str()) == 0 ? 0 : 1; });
        shell_times.push_back(shell.seconds);
        shell_cpu.push_back(shell.cpu_seconds);
        shell_peak = std::max(shell_peak, shell.peak_kib);
        shell_faults = std::max(shell_faults, shell.minor_faults);
    }

    const double exported = median(export_times);
    const double shell = median(shell_times);
    std::printf(
        "export + verification (median of %d): %.3f s, processor %.3f s, peak %ld KiB, %ld page faults\n",
        kRounds, exported, median(export_cpu), export_peak, export_faults);
    std::printf(
        "sqlite3 VACUUM INTO + integrity_check (median of %d): %.3f s, processor %.3f s, peak %ld KiB, %ld "
        "page "
        "faults\n",
        kRounds, shell, median(shell_cpu), shell_peak, shell_faults);
    std::printf("ratio export/sqlite3: %.2f (processor time %.2f)\n", exported / shell,
                median(export_cpu) / median(shell_cpu));
    if (!count_instructions) return 0;

    // The same work once more under callgrind: the export run as this program
    // in a child, the shell as its two commands.
    const fs::path log = scene.dir / "callgrind.log";
    const fs::path copy = scene.dir / "shell-counted.sqlite";
    auto export_count = instructions(quoted(fs::read_symlink("/proc/self/exe")) + " --export-once " +
                                         quoted(scene.storage_dir) + " " + quoted(scene.dir.path()) + " " +
                                         quoted(scene.dir / "pendrive-counted"),
                                     log, "export");
    auto vacuum_count =
        instructions("sqlite3 " + quoted(scene.db) + " \"VACUUM INTO " + quoted(copy) + "\"", log, "vacuum");
    auto check_count = instructions("sqlite3 " + quoted(copy) + " 'PRAGMA integrity_check'", log, "check");
    if (!export_count || !vacuum_count || !check_count) {
        std::fprintf(stderr, "instruction count failed (is valgrind installed?)\n");
        return 1;
    }
    const long long shell_count = *vacuum_count + *check_count;
    std::printf("export + verification: %lld instructions\n", *export_count);
    std::printf("sqlite3 VACUUM INTO + integrity_check: %lld instructions (%lld + %lld)\n", shell_count,
                *vacuum_count, *check_count);
    std::printf("instruction ratio export/sqlite3: %.2f\n",
                static_cast<double>(*export_count) / static_cast<double>(shell_count));
    return 0;
}
