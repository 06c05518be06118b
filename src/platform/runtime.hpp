#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace mx {

// A queue of jobs served by threads. A fixed pool keeps its threads; an elastic
// pool starts threads on demand up to a limit and lets idle ones end.
class ThreadPool {
public:
    ThreadPool(std::size_t min_threads, std::size_t max_threads, bool elastic);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> job);

private:
    struct Idle;
    void worker_loop();
    std::mutex mutex_;
    std::condition_variable ready_;  // the destructor's wait for the last thread
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    // Waiting workers, the one that went idle last on top: a new job wakes
    // that one, whose caches and allocator arena are still warm.
    std::vector<Idle*> idle_;
    std::size_t waking_ = 0;  // taken off idle_ and woken, not yet running
    std::size_t max_threads_;
    std::size_t live_ = 0;
    bool elastic_;
    bool stopping_ = false;
};

// The asynchronous runtime: worker threads for tasks, a blocking pool for work
// that sleeps or waits on the file system, and a way for any thread to hand a
// job back to the main thread.
class Runtime {
public:
    static Runtime& global();

    void spawn(std::function<void()> job);

    template <class F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto future = task->get_future();
        blocking_.post([task] { (*task)(); });
        return future;
    }

    template <class F>
    auto spawn_task(F&& fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto future = task->get_future();
        workers_.post([task] { (*task)(); });
        return future;
    }

    // The main loop installs how jobs reach the main thread (the window
    // toolkit's loop, or the harness's own loop).
    using MainPoster = std::function<void(std::function<void()>)>;
    void set_main_poster(MainPoster poster);
    void post_to_main(std::function<void()> job);

private:
    Runtime();
    ThreadPool workers_;
    ThreadPool blocking_;
    std::mutex poster_mutex_;
    MainPoster poster_;
};

// Runs fn on the runtime's workers and waits for it from the calling thread.
// Exceptions thrown by fn reach the caller.
template <class F>
auto block_on(F&& fn) -> std::invoke_result_t<F> {
    return Runtime::global().spawn_task(std::forward<F>(fn)).get();
}

}  // namespace mx
