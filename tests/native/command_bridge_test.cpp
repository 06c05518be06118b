/*
 * Tests the command bridge through dispatch. log_debug writes its line to stderr exactly as given.
 * Unknown names, ill-typed arguments and calls from other windows are refused before the command
 * runs. native_storage_mode and the optional-argument helper behave as set out. The task runtime
 * keeps running new tasks while many others block. Each call goes through a promise that waits for
 * the dispatch callback, so the tests read answers in order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "command_table.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"
#include "storage.hpp"

namespace {

mx::Outcome call(const std::string& name, const mx::Json& args, const std::string& window = "main") {
    // Built once and shared by every call in this file.
    static const mx::CommandTable table = mx::build_command_table();
    auto storage =
        std::make_shared<const mx::Storage>(mx::Storage{"/tmp/d", "/tmp", "/tmp/d/mirtande.sqlite", true});
    auto ctx = std::make_shared<mx::CommandContext>(storage, window, nullptr);
    std::promise<mx::Outcome> answer;
    // The callback fills the promise and the get below blocks on it, which makes dispatch
    // synchronous for the test.
    mx::dispatch(table, name, args, ctx, [&](const mx::Outcome& o) { answer.set_value(o); });
    return answer.get_future().get();
}

// Captures what the process writes on stderr while fn runs.
template <class F>
std::string capture_stderr(F fn) {
    // Flushed first, so output buffered before the capture is not taken into it.
    fflush(stderr);
    int saved = dup(2);
    char path[] = "/tmp/mxstderr-XXXXXX";
    // mkstemp replaces the XXXXXX in place and opens a unique file. dup2 then points fd 2 at it.
    int fd = mkstemp(path);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Writes through fd 2 moved the shared offset to the end, so it is rewound before reading.
    lseek(fd, 0, SEEK_SET);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    // The temporary file is removed once read.
    unlink(path);
    return out;
}

}  // namespace

TEST(CommandBridge, LogDebugWritesTheLineExactlyAsReceived) {
    struct Case {
        mx::Json message;
        std::string line;
    } cases[] = {
        {"sinal", "[Sistema de Correção Orvane DEBUG] sinal\n"},
        {"", "[Sistema de Correção Orvane DEBUG] \n"},
        {"duas\nlinhas", "[Sistema de Correção Orvane DEBUG] duas\nlinhas\n"},
    };
    for (const auto& c : cases) {
        mx::Outcome o;
        // The message is written raw after the bracketed title tag, including any newline inside
        // it, and one newline is added. An empty message still yields a line.
        std::string err = capture_stderr([&] { o = call("log_debug", {{"message", c.message}}); });
        EXPECT_TRUE(o.ok);
        EXPECT_TRUE(o.value.is_null());
        EXPECT_EQ(err, c.line);
    }
}

TEST(CommandBridge, RefusesUnknownNamesIllTypedArgumentsAndOtherWindows) {
    struct Case {
        std::string name;
        mx::Json args;
        std::string window;
        std::string fragment;  // part of the refusal
    } cases[] = {
        {"Log_Debug", {{"message", "x"}}, "main", "not found"},
        {"log_debug", {{"message", 42}}, "main", "`message`"},
        {"log_debug", mx::Json::object(), "main", "`message`"},
        {"log_debug", {{"message", nullptr}}, "main", "`message`"},
        {"log_debug", {{"message", "x"}}, "outra", "not allowed on window"},
        {"native_storage_mode", mx::Json::object(), "outra", "not allowed on window"},
    };
    for (const auto& c : cases) {
        mx::Outcome o;
        std::string err = capture_stderr([&] { o = call(c.name, c.args, c.window); });
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_NE(o.error.find(c.fragment), std::string::npos) << o.error;
        // Refusals must write nothing to stderr, which shows the command body never ran.
        EXPECT_EQ(err, "") << "nothing of the command runs";
    }
}

TEST(CommandBridge, StorageModeAndOptionalArguments) {
    auto o = call("native_storage_mode", mx::Json::object());
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.value, mx::Json(true));
    // An optional argument may be absent or null; keys a command does not read are ignored.
    mx::Json args = {{"target", nullptr}, {"extra", 1}};
    // Null and absent are both read as no value, and unread keys such as "extra" are ignored. A
    // value of the wrong type is thrown as BridgeRefusal.
    EXPECT_FALSE(mx::arg_opt_string(args, "x", "target").has_value());
    EXPECT_FALSE(mx::arg_opt_string(mx::Json::object(), "x", "target").has_value());
    EXPECT_EQ(*mx::arg_opt_string({{"target", "linux"}}, "x", "target"), "linux");
    EXPECT_THROW(mx::arg_opt_string({{"target", 3}}, "x", "target"), mx::BridgeRefusal);
}

TEST(Runtime, SlowTasksDoNotHoldBackOthers) {
    // More waiting tasks than cores: a later task still runs at once.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<std::future<void>> waiting;
    // Forty tasks block on the gate, more than the cores. The quick task must still finish within
    // two seconds.
    for (int i = 0; i < 40; ++i) waiting.push_back(mx::Runtime::global().spawn_task([gate] { gate.wait(); }));
    auto quick = mx::Runtime::global().spawn_task([] { return 7; });
    EXPECT_EQ(quick.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(quick.get(), 7);
    EXPECT_EQ(mx::block_on([] { return std::string("ok"); }), "ok");
    auto blocking = mx::Runtime::global().spawn_blocking([] { return 3; });
    EXPECT_EQ(blocking.get(), 3);
    // The gate is opened before the waiting futures are collected; otherwise the get calls would
    // wait forever.
    release.set_value();
    for (auto& f : waiting) f.get();
}
