#include "platform/runtime.hpp"

#include <algorithm>
#include <chrono>

namespace mx {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, bool elastic)
    : max_threads_(std::max<std::size_t>(1, max_threads)), elastic_(elastic) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < min_threads; ++i) {
        ++live_;
        threads_.emplace_back([this] { worker_loop(); });
    }
}

struct ThreadPool::Idle {
    std::condition_variable wake;
    bool woken = false;
};

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        for (Idle* idle : idle_) idle->wake.notify_one();
    }
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return live_ == 0; });
}

void ThreadPool::post(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(mutex_);
    jobs_.push_back(std::move(job));
    if (elastic_ && idle_.size() + waking_ < jobs_.size() && live_ < max_threads_) {
        ++live_;
        // Elastic threads end by themselves when idle; the destructor waits
        // for the live count to reach zero.
        std::thread([this] { worker_loop(); }).detach();
    }
    if (!idle_.empty()) {
        Idle* idle = idle_.back();
        idle_.pop_back();
        idle->woken = true;
        ++waking_;
        idle->wake.notify_one();
    }
}

void ThreadPool::worker_loop() {
    Idle self;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            self.woken = false;
            idle_.push_back(&self);
            auto called = [&] { return self.woken || stopping_; };
            bool woke = true;
            if (elastic_)
                woke = self.wake.wait_for(lock, std::chrono::seconds(10), called);
            else
                self.wake.wait(lock, called);
            if (self.woken) {
                --waking_;
            } else {
                idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
            }
            // Idle for long enough: an elastic thread ends.
            if (!woke && jobs_.empty()) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds is released before the next wait
        lock.lock();
    }
    --live_;
    if (stopping_) ready_.notify_all();
}

Runtime& Runtime::global() {
    // Never destroyed: detached work may still be running while the process ends.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

// Task commands may wait on the network or on the database's write lock, so the
// worker pool grows past the core count instead of letting a few slow tasks
// hold back a grade's transaction.
Runtime::Runtime()
    : workers_(std::max(2u, std::thread::hardware_concurrency()), 64, true), blocking_(0, 128, true) {}

void Runtime::spawn(std::function<void()> job) { workers_.post(std::move(job)); }

void Runtime::set_main_poster(MainPoster poster) {
    std::lock_guard<std::mutex> guard(poster_mutex_);
    poster_ = std::move(poster);
}

void Runtime::post_to_main(std::function<void()> job) {
    MainPoster poster;
    {
        std::lock_guard<std::mutex> guard(poster_mutex_);
        poster = poster_;
    }
    if (poster) {
        poster(std::move(job));
    } else {
        job();
    }
}

}  // namespace mx
