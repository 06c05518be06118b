// Reads and appends of the station's own files: a special file in a file's
// place is refused at once, never waited on; reads are capped; JSON from
// outside is refused past the nesting limit before it is parsed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using mx::Links;
using mx::RegularFileRead;
using mx::testing::read_text;
using mx::testing::TempDir;
using mx::testing::write_text;
using Failure = RegularFileRead::Failure;

namespace {

// Special files in a file's place, each made at `path`. A FIFO blocks a plain
// open for reading until a writer comes, and for writing until a reader does.
enum class Kind { Fifo, FifoWithWriter, Folder, DeviceThroughLink, LinkToFile };

struct Made {
    int held = -1;  // the other end of a FIFO, kept open during the case
    ~Made() {
        if (held >= 0) ::close(held);
    }
};

void make(Kind kind, const fs::path& path, Made& made) {
    switch (kind) {
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::FifoWithWriter:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            // O_RDWR on a FIFO does not wait: it is its own reader and writer.
            made.held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(made.held, 0);
            ASSERT_EQ(::write(made.held, "x", 1), 1);
            break;
        case Kind::Folder:
            fs::create_directory(path);
            break;
        case Kind::DeviceThroughLink:
            fs::create_symlink("/dev/zero", path);
            break;
        case Kind::LinkToFile:
            write_text(path.string() + ".alvo", "conteúdo");
            fs::create_symlink(path.string() + ".alvo", path);
            break;
    }
}

template <class F>
auto quickly(F&& f) {
    auto start = std::chrono::steady_clock::now();
    auto out = f();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    return out;
}

}  // namespace

TEST(RegularFiles, SpecialFilesAreRefusedAtOnceLinksAsAsked) {
    struct Case {
        const char* name;
        Kind kind;
        Links links;
        Failure read;        // what a read gives
        std::string append;  // what an append gives ("" = it opens)
    };
    const std::string not_regular = mx::kNotRegularFileText;
    const Case cases[] = {
        {"FIFO without a writer", Kind::Fifo, Links::Follow, Failure::NotRegular, not_regular},
        {"FIFO with a writer", Kind::FifoWithWriter, Links::Follow, Failure::NotRegular, not_regular},
        {"folder", Kind::Folder, Links::Follow, Failure::NotRegular, not_regular},
        {"/dev/zero through a link", Kind::DeviceThroughLink, Links::Follow, Failure::NotRegular,
         not_regular},
        {"link where links are refused", Kind::LinkToFile, Links::Refuse, Failure::Open,
         mx::os_error_text(ELOOP)},
        {"link where links are followed", Kind::LinkToFile, Links::Follow, Failure::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "arquivo";
        Made made;
        make(c.kind, path, made);

        auto read = quickly([&] { return mx::read_regular_file(path, 1024, c.links); });
        EXPECT_EQ(read.failure, c.read);
        if (c.read == Failure::NotRegular) EXPECT_EQ(read.error_text(), not_regular);
        if (c.read == Failure::None) EXPECT_EQ(read.bytes, "conteúdo");

        auto opened = quickly([&] { return mx::open_regular_for_append(path, 0600, c.links); });
        if (c.append.empty()) {
            ASSERT_TRUE(opened) << opened.error();
            ::close(opened.value());
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.append);
        }
    }
}

TEST(RegularFiles, ReadsAreCappedAndMissingFilesTold) {
    TempDir dir;
    const fs::path path = dir / "arquivo";
    EXPECT_EQ(mx::read_regular_file(path, 8, Links::Follow).failure, Failure::Missing);

    for (const auto& [size, failure] :
         {std::pair{0, Failure::None}, std::pair{8, Failure::None}, std::pair{9, Failure::TooLarge},
          std::pair{100000, Failure::TooLarge}}) {
        write_text(path, std::string(static_cast<std::size_t>(size), 'a'));
        auto read = mx::read_regular_file(path, 8, Links::Follow);
        EXPECT_EQ(read.failure, failure) << size;
        if (failure == Failure::None) EXPECT_EQ(read.bytes.size(), static_cast<std::size_t>(size));
    }
}

TEST(RegularFiles, AppendCreatesPrivateFilesWhateverTheMask) {
    TempDir dir;
    const fs::path path = dir / "registro.log";
    mode_t old_mask = ::umask(0);
    auto opened = mx::open_regular_for_append(path, 0600, Links::Follow);
    ::umask(old_mask);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(mx::write_all(opened.value(), "um\n"));
    ::close(opened.value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Appending keeps what is there, and the descriptor blocks as usual.
    opened = mx::open_regular_for_append(path, 0600, Links::Follow);
    ASSERT_TRUE(opened);
    EXPECT_EQ(::fcntl(opened.value(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(mx::write_all(opened.value(), "dois\n"));
    ::close(opened.value());
    EXPECT_EQ(read_text(path), "um\ndois\n");
}

TEST(OutsideJson, NestingPastTheLimitIsRefusedBeforeParsing) {
    auto nested = [](std::size_t levels) {
        return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(mx::parse_json_text(nested(mx::kMaxJsonDepth)));
    for (std::size_t levels : {mx::kMaxJsonDepth + 1, std::size_t{50000}, std::size_t{1000000}}) {
        auto parsed = mx::parse_json_text(nested(levels));
        EXPECT_FALSE(parsed) << levels;
        EXPECT_TRUE(parsed.too_deep) << levels;
        EXPECT_EQ(parsed.error, mx::kJsonTooDeepText);
    }
    // Unclosed brackets count as well; brackets inside strings, escaped quotes
    // included, do not.
    EXPECT_TRUE(mx::parse_json_text(std::string(100000, '[')).too_deep);
    auto in_string = mx::parse_json_text("{\"a\":\"" + std::string(1000, '[') + "\\\"{{{\",\"b\":[1]}");
    ASSERT_TRUE(in_string) << in_string.error;
    EXPECT_EQ(in_string.value["b"], mx::Json::array({1}));

    auto malformed = mx::parse_json_text("{\"a\": ");
    EXPECT_FALSE(malformed);
    EXPECT_FALSE(malformed.too_deep);
    EXPECT_FALSE(malformed.error.empty());
}
