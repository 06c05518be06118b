// How the web view is asked to paint: with the processor on a machine whose
// only OpenGL is software (no render node), unless the environment says otherwise.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "test_support.hpp"

using mx::testing::TempDir;
using mx::testing::write_text;

namespace {

const char* const kVariables[] = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "GDK_RENDERING"};

std::optional<std::string> value(const char* name) {
    const char* v = g_getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Leaves the variables as the test run found them.
class Painting : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            saved_[name] = value(name);
            g_unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, before] : saved_) {
            if (before)
                g_setenv(name.c_str(), before->c_str(), TRUE);
            else
                g_unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(Painting, ProcessorOnlyWhenNoRenderNodeIsThere) {
    TempDir dri;
    EXPECT_TRUE(mx::paint_on_cpu(dri / "absent"));
    EXPECT_TRUE(mx::paint_on_cpu(dri.path()));
    write_text(dri / "card0", "");  // a display device alone renders nothing
    EXPECT_TRUE(mx::paint_on_cpu(dri.path()));
    write_text(dri / "renderD128", "");
    EXPECT_FALSE(mx::paint_on_cpu(dri.path()));
}

TEST_F(Painting, ChoiceKeepsWhatTheEnvironmentSays) {
    TempDir without_gpu;
    TempDir with_gpu;
    write_text(with_gpu / "renderD128", "");

    mx::choose_painting(with_gpu.path());
    EXPECT_EQ(value("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), std::nullopt);
    EXPECT_EQ(value("GDK_RENDERING"), std::nullopt);

    mx::choose_painting(without_gpu.path());
    EXPECT_EQ(value("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
    EXPECT_EQ(value("GDK_RENDERING"), "image");

    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", TRUE);
    g_setenv("GDK_RENDERING", "similar", TRUE);
    mx::choose_painting(without_gpu.path());
    EXPECT_EQ(value("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
    EXPECT_EQ(value("GDK_RENDERING"), "similar");
}
