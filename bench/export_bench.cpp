// Sanitised export, with its verification, of a station database with
// 100,000 evaluations, timed beside the sqlite3 command-line shell writing the
// same database with "VACUUM INTO" and running "PRAGMA integrity_check" on the
// written file. The two run interleaved in one run, each in a child process so
// that its peak memory can be read; prints the medians, their ratio and the
// peak resident memory of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    long peak_kib = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs fn in a child process; its time (fork to exit) and peak resident memory.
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
    run.peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed (%d)\n", status);
        std::exit(1);
    }
    return run;
}

}  // namespace

int main() {
    ExportScene scene;
    {
        Station s(scene.db);
        s.add_operator();
        s.add_evaluations(kEvaluations);
        add_export_rows(s);
    }
    std::printf("source: %ju bytes, %d evaluations\n", static_cast<std::uintmax_t>(fs::file_size(scene.db)),
                kEvaluations);

    std::vector<double> export_times, shell_times;
    long export_peak = 0, shell_peak = 0;
    for (int i = 0; i < kRounds; ++i) {
        const fs::path media = scene.dir / ("pendrive-" + std::to_string(i));
        Run exported = in_child([&] {
            auto r = mx::export_emergency_database(scene.storage(), (media / "x").string(), kCpf, kPassword);
            if (!r || r.value()["avaliacoesLocais"] != kEvaluations) {
                std::fprintf(stderr, "export failed: %s\n", r ? r.value().dump().c_str() : r.error().c_str());
                return 1;
            }
            return 0;
        });
        export_times.push_back(exported.seconds);
        export_peak = std::max(export_peak, exported.peak_kib);

        const fs::path copy = scene.dir / ("shell-" + std::to_string(i) + ".sqlite");
        const std::string command = "sqlite3 '" + scene.db.string() + "' \"VACUUM INTO '" + copy.string() +
                                    "'\" && sqlite3 '" + copy.string() +
                                    "' 'PRAGMA integrity_check' > /dev/null";
        Run shell = in_child([&] { return std::system(command.c_str()) == 0 ? 0 : 1; });
        shell_times.push_back(shell.seconds);
        shell_peak = std::max(shell_peak, shell.peak_kib);
    }

    const double exported = median(export_times);
    const double shell = median(shell_times);
    std::printf("export + verification (median of %d): %.3f s, peak %ld KiB\n", kRounds, exported,
                export_peak);
    std::printf("sqlite3 VACUUM INTO + integrity_check (median of %d): %.3f s, peak %ld KiB\n", kRounds,
                shell, shell_peak);
    std::printf("ratio export/sqlite3: %.2f\n", exported / shell);
    return 0;
}
