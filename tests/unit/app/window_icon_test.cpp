// The generated icons in icons/: the 32-pixel window icon checked pixel by pixel,
// the larger sizes, and the .ico container.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/shell/shell_context.hpp"

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb background{0x0D, 0x11, 0x17};
constexpr Rgb teal{0x00, 0xEE, 0xBE};
// The letter with its fringe fills exactly this box of the 32-pixel icon.
constexpr int box_left = 8, box_right = 20, box_top = 7, box_bottom = 22;

std::filesystem::path icons_dir() {
    const char* root = std::getenv("VORN_SOURCE_DIR");
    return std::filesystem::path(root ? root : ".") / "icons";
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Icon {
    RgbaImage image;
    Rgb at(int x, int y) const {
        const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
        return {p[0], p[1], p[2]};
    }
    int alpha(int x, int y) const { return image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3]; }
};

Icon load(const std::string& name) {
    const Bytes png = read_file(icons_dir() / name);
    auto image = decode_png(png);
    EXPECT_TRUE(image) << name << ": " << (image ? "" : image.error().describe());
    return Icon{image ? std::move(*image) : RgbaImage{}};
}

bool is_fringe(Rgb c) {
    // A darker teal: no red, green above blue, both well below the teal itself.
    return c[0] < 0x20 && c[1] > c[2] && c[1] < teal[1] - 0x30 && c[2] < teal[2] - 0x30 && c[1] > 0x40;
}

TEST(WindowIcon, EmbeddedIconIsTheCommittedFile) {
    const Bytes file = read_file(icons_dir() / "32x32.png");
    ASSERT_FALSE(file.empty());
    const auto embedded = window_icon_png();
    EXPECT_TRUE(std::equal(file.begin(), file.end(), embedded.begin(), embedded.end()));
}

TEST(WindowIcon, ThirtyTwoPixelIconMatchesTheDesign) {
    const Icon icon = load("32x32.png");
    ASSERT_EQ(icon.image.width, 32);
    ASSERT_EQ(icon.image.height, 32);
    int min_x = 32, max_x = -1, min_y = 32, max_y = -1, teal_count = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            ASSERT_EQ(icon.alpha(x, y), 255);
            const Rgb c = icon.at(x, y);
            // Crisp at this size: every pixel is background, teal or fringe.
            ASSERT_TRUE(c == background || c == teal || is_fringe(c));
            const bool inside = x >= box_left && x <= box_right && y >= box_top && y <= box_bottom;
            if (!inside) {
                ASSERT_EQ(c, background);
            }
            if (c == background) continue;
            min_x = std::min(min_x, x), max_x = std::max(max_x, x);
            min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            if (c != teal) continue;
            ++teal_count;
            // The fringe closes the letter: no teal pixel touches the background.
            for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                ASSERT_NE(icon.at(x + dx, y + dy), background);
        }
    }
    EXPECT_EQ(min_x, box_left);
    EXPECT_EQ(max_x, box_right);
    EXPECT_EQ(min_y, box_top);
    EXPECT_EQ(max_y, box_bottom);
    EXPECT_GT(teal_count, 40);

    // Every fringe pixel lies next to the teal: the fringe is one pixel wide.
    for (int y = box_top; y <= box_bottom; ++y)
        for (int x = box_left; x <= box_right; ++x) {
            if (!is_fringe(icon.at(x, y))) continue;
            bool near_teal = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) near_teal |= icon.at(x + dx, y + dy) == teal;
            EXPECT_TRUE(near_teal) << "fringe at " << x << "," << y;
        }
}

// The teal runs of one row, as [first, last] column pairs.
std::vector<std::pair<int, int>> teal_runs(const Icon& icon, int y) {
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < 32; ++x) {
        if (icon.at(x, y) != teal) continue;
        if (!runs.empty() && runs.back().second == x - 1)
            runs.back().second = x;
        else
            runs.push_back({x, x});
    }
    return runs;
}

TEST(WindowIcon, LetterIsASymmetricV) {
    const Icon icon = load("32x32.png");
    ASSERT_EQ(icon.image.width, 32);
    // Symmetric about column 14, the tip's column.
    for (int y = 0; y < 32; ++y)
        for (int x = 8; x <= 20; ++x) EXPECT_EQ(icon.at(x, y), icon.at(28 - x, y)) << x << "," << y;
    // Two strokes at the top meeting in a single one at the bottom.
    const auto top = teal_runs(icon, box_top + 1);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_LE(top[0].first, box_left + 2);
    EXPECT_GE(top[1].second, box_right - 2);
    const auto tip = teal_runs(icon, box_bottom - 1);
    ASSERT_EQ(tip.size(), 1u);
    EXPECT_LE(tip[0].first, 14);
    EXPECT_GE(tip[0].second, 14);
    // The strokes move inwards row by row and never apart.
    int gap = 32;
    for (int y = box_top + 1; y < box_bottom; ++y) {
        const auto runs = teal_runs(icon, y);
        ASSERT_FALSE(runs.empty()) << "row " << y;
        const int now = runs.size() == 2 ? runs[1].first - runs[0].second : 0;
        EXPECT_LE(now, gap) << "row " << y;
        gap = now;
    }
}

TEST(WindowIcon, LargerSizesScaleTheSameDesign) {
    const Icon small = load("32x32.png");
    ASSERT_EQ(small.image.width, 32);
    for (int size : {64, 128, 256, 512}) {
        const std::string name = size == 512 ? "icon.png" : std::to_string(size) + "x" + std::to_string(size) + ".png";
        SCOPED_TRACE(name);
        const Icon big = load(name);
        ASSERT_EQ(big.image.width, size);
        ASSERT_EQ(big.image.height, size);
        const int scale = size / 32;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) ASSERT_EQ(big.alpha(x, y), 255) << x << "," << y;
        // Each pixel of the small icon maps to a block; the block's centre has its colour.
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const Rgb want = small.at(x, y);
                const Rgb got = big.at(x * scale + scale / 2, y * scale + scale / 2);
                if (want == background && (x < box_left || x > box_right || y < box_top || y > box_bottom)) {
                    ASSERT_EQ(got, background) << x << "," << y;
                }
                // Edges are smoothed at larger sizes, so the stroke is at least fringe-bright.
                if (want == teal) {
                    ASSERT_GE(got[1], 0x7A) << x << "," << y;
                }
            }
    }
}

TEST(WindowIcon, IcoHoldsThePngOfEachSize) {
    const Bytes ico = read_file(icons_dir() / "icon.ico");
    ASSERT_GE(ico.size(), 6u + 4 * 16);
    auto u16 = [&](std::size_t at) { return ico[at] | ico[at + 1] << 8; };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
    EXPECT_EQ(u16(0), 0);  // reserved
    EXPECT_EQ(u16(2), 1);  // icon, not cursor
    ASSERT_EQ(u16(4), 4);
    const int sizes[] = {32, 64, 128, 256};
    for (int i = 0; i < 4; ++i) {
        const std::size_t entry = 6 + 16 * i;
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(ico[entry], sizes[i] == 256 ? 0 : sizes[i]);  // 0 stands for 256
        EXPECT_EQ(ico[entry + 1], sizes[i] == 256 ? 0 : sizes[i]);
        EXPECT_EQ(u16(entry + 4), 1);   // planes
        EXPECT_EQ(u16(entry + 6), 32);  // bits per pixel
        const std::uint32_t length = u32(entry + 8), offset = u32(entry + 12);
        ASSERT_LE(std::size_t(offset) + length, ico.size());
        const Bytes png = read_file(icons_dir() / (std::to_string(sizes[i]) + "x" + std::to_string(sizes[i]) + ".png"));
        EXPECT_TRUE(std::equal(png.begin(), png.end(), ico.begin() + offset, ico.begin() + offset + length));
    }
}

}  // namespace
}  // namespace vorn
