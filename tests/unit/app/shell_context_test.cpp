// The shell context: its fixed values, its icon, and the thread it is built on.
#include "app/shell/shell_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vorn {
namespace {

// Fixed package and window values that create_shell_context must supply; allowed_commands is
// expected to be empty, not missing.
TEST(ShellContext, CarriesThePackageAndWindowSettings) {
    auto context = create_shell_context();
    ASSERT_TRUE(context) << context.error().describe();
    EXPECT_EQ(context->package.product_name, "VORN");
    EXPECT_EQ(context->package.version, "0.1.1");
    EXPECT_EQ(context->package.identifier, "org.vorn.app");
    EXPECT_EQ(context->package.description, "VORN Desktop App — Orvane");
    EXPECT_EQ(context->package.package_name, "vorn-app");
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(context->window.url, "http://localhost:9090/");
    EXPECT_EQ(context->window.title, "VORN Chat — Powered by VORN Protocol");
    EXPECT_EQ(context->window.width, 1200);
    EXPECT_EQ(context->window.height, 800);
    EXPECT_EQ(context->window.min_width, 800);
    EXPECT_EQ(context->window.min_height, 600);
    EXPECT_TRUE(context->allowed_commands.empty());
}

// The icon is decoded into RGBA, 4 bytes a pixel, so 32 × 32 × 4 = 4096 bytes.
TEST(ShellContext, IconIsThe32PixelRgbaImage) {
    auto context = create_shell_context();
    ASSERT_TRUE(context) << context.error().describe();
    const RgbaImage& icon = context->icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    ASSERT_EQ(icon.pixels.size(), 4096u);
    const std::uint8_t background[] = {0x0D, 0x11, 0x17, 0xFF};
    EXPECT_EQ(std::memcmp(icon.pixels.data(), background, 4), 0);  // top-left corner
}

// The builder records its own thread's name, stack size and identity, then does the real build, so
// the test checks the thread and the result together.
TEST(ShellContext, BuildsOnANamedThreadWithAnEightMegabyteStack) {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto context = build_on_thread(
        [&]() -> p2p::Result<ShellContext> {
            // Linux thread names are at most 15 characters plus the terminator, so a 16-byte
            // buffer holds any name; "shell-context" is 13.
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            pthread_attr_t attr;
            // The stack size is only read if the attributes can be fetched; otherwise it stays 0
            // and the later check fails.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
            // Shows that the builder did not run on the calling thread.
            other_thread = !pthread_equal(caller, pthread_self());
            return build_shell_context();
        },
        shell_context_thread);
    ASSERT_TRUE(context) << context.error().describe();
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(name, "shell-context");
    // At least 8 × 1024 × 1024 = 8,388,608 bytes; the system may round the size up, so an exact
    // match is not required.
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

// A builder that returns an error and one that throws must end the same way: a fixed top-level
// message, with the original message kept as its cause.
TEST(ShellContext, BuildFailuresAreReportedAsAPanickedContext) {
    struct Case {
        const char* what;
        std::function<p2p::Result<ShellContext>()> build;
        const char* cause;
    };
    const Case cases[] = {
        {"error", [] () -> p2p::Result<ShellContext> { return p2p::fail("icon missing"); }, "icon missing"},
        {"throw", [] () -> p2p::Result<ShellContext> { throw std::runtime_error("boom"); }, "boom"},
    };
    for (const auto& c : cases) {
        auto context = build_on_thread(c.build, shell_context_thread);
        ASSERT_FALSE(context) << c.what;
        // The top message is the same for both cases; only the cause tells them apart.
        EXPECT_EQ(context.error().message(), "generated context panicked during its creation") << c.what;
        ASSERT_NE(context.error().cause(), nullptr) << c.what;
        EXPECT_EQ(context.error().cause()->message(), c.cause) << c.what;
    }
}

// If the thread cannot be created, the builder must never run and the failure comes back as an
// error, not a crash.
TEST(ShellContext, ThreadThatCannotStartIsReported) {
    bool ran = false;
    // A stack larger than the address space cannot be mapped.
    const BuilderThread impossible{"shell-context", std::size_t{1} << 50};
    auto context = build_on_thread(
        [&]() -> p2p::Result<ShellContext> {
            ran = true;
            return build_shell_context();
        },
        impossible);
    ASSERT_FALSE(context);
    EXPECT_FALSE(ran);
    // The expected message is this fixed text even though the stack asked for here is 2^50 bytes.
    EXPECT_EQ(context.error().message(), "unable to create thread with 8MiB stack");
}

// decode_png must fail, not crash, on the first half of the embedded icon, on 64 bytes of 0x42,
// and on empty input.
TEST(DecodePng, RejectsDamagedInput) {
    const auto png = window_icon_png();
    std::vector<std::uint8_t> truncated(png.begin(), png.begin() + png.size() / 2);
    std::vector<std::uint8_t> garbage(64, 0x42);
    for (const auto* bytes : {&truncated, &garbage}) {
        auto image = decode_png(*bytes);
        EXPECT_FALSE(image);
    }
    EXPECT_FALSE(decode_png({}));
}

}  // namespace
}  // namespace vorn
