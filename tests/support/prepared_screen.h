// A private Xvfb screen shared by one test suite: started and made ready
// (painted, say) once before the suite's first test, and named by DISPLAY
// in every test of it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace kavrix_test {

// Makes the server named `display` ready for a suite; gives the empty text,
// else what went wrong (which fails every test of the suite).
using ScreenPreparation = std::string (*)(const std::string& display);

// The suite's server is W x H at depth 24, made ready by Prepare. A suite
// that needs more of its own hides SetUpTestSuite / TearDownTestSuite / SetUp
// with its own and calls these first (last, for the tear-down).
template <int W, int H, ScreenPreparation Prepare>
class PreparedScreenTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = W;
  static constexpr int kHeight = H;

  static void SetUpTestSuite() {
    server_ = new XvfbServer({kWidth, kHeight, 24, 1});
    if (server_->ok()) prepare_error_ = Prepare(server_->name());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_EQ(prepare_error_, "") << "the screen could not be made ready";
    display_env_ = std::make_unique<ScopedDisplayEnv>(server_->name());
  }

  inline static XvfbServer* server_ = nullptr;
  inline static std::string prepare_error_;
  std::unique_ptr<ScopedDisplayEnv> display_env_;
  TempDir dir_;
};

// Paints the whole of screen 0 with Pixel: a preparation.
template <Rgb (*Pixel)(int x, int y)>
std::string paint_screen(const std::string& display) {
  return paint_root(display, 0, Pixel);
}

// known_pixel's picture of seed 0.
inline Rgb known_picture(int x, int y) { return known_pixel(x, y); }

// The suite's server painted with Pixel.
template <int W, int H, Rgb (*Pixel)(int x, int y) = known_picture>
using PaintedScreenTest = PreparedScreenTest<W, H, &paint_screen<Pixel>>;

}  // namespace kavrix_test
