/*
 * posix_spawn starts the program with only the listed environment, after its standard input,
 * output and error have been connected to three pipes. The parent then writes the given input,
 * closes it, and uses poll to drain both output pipes until each reports end of file, then reaps
 * the child and records the elapsed time. ProcessResult carries the outcome, with a status of -1
 * when spawning fails. env_or reads a setting from the test's own environment, with a fallback.
 */
#pragma once
// Runs a program with a given environment and captures its output and status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mx::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// An unset variable and an empty one both give the fallback.
inline std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// env: the whole environment of the child (nothing is inherited unless listed).
// on_started: called with the child's id once it runs, before its output is read.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& stdin_text = "",
                                 const std::function<void(pid_t)>& on_started = {}) {
    int in[2], out[2], err[2];
    // On a pipe failure a default result with status -1 is returned.
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in order in the child: the dup2 calls place the pipe ends on 0, 1 and 2
    // before the originals are closed below.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child keeps no spare pipe ends, so its own descriptors cannot hold the output pipes
    // open.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto started = std::chrono::steady_clock::now();
    pid_t pid;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // The parent must drop its copies of the write ends, or the reads below would never see end of
    // file.
    close(out[1]);
    close(err[1]);
    ProcessResult result;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Called before any input is written or output read, so a callback can act while the child is
    // still running.
    if (on_started) on_started(pid);
    if (!stdin_text.empty()) {
        ssize_t ignored = write(in[1], stdin_text.data(), stdin_text.size());
        (void)ignored;
    }
    // Closing the write end gives the child end of file on its standard input.
    close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is handled like POLLIN, so a closed pipe is read once more and reaches the n
            // <= 0 branch.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe stops being watched.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A child killed by a signal reports 128 plus the signal number; for example, signal 9 gives
    // 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace mx::testing
