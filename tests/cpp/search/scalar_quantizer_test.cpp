#include "search/scalar_quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvor::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One value per row, a single dimension with the given minimum and scale.
template <typename Code>
std::vector<Code> EncodeColumn(const std::vector<float>& values, float minimum, float scale) {
  const Array2D<float> data(values, 1);
  Array2D<Code> codes(values.size(), 1);
  EncodeSQ<Code>(data, ScalarQuantizer{8 * static_cast<int32_t>(sizeof(Code)), {minimum}, {scale}}, codes.view());
  return std::vector<Code>(codes.data, codes.data + values.size());
}

TEST(ScalarQuantizerTest, EncodesTheCaseTable) {
  struct Case {
    float value;
    uint8_t code8;
    uint16_t code16;
  };
  // minimum 2, scale 0.5: code = (value - 2) * 2, clamped and rounded half away from zero.
  const std::vector<Case> cases = {
      {2.0f, 0, 0},              // the minimum
      {129.5f, 255, 255},        // the 8-bit training maximum
      {-7.0f, 0, 0},             // below the minimum
      {500.0f, 255, 996},        // above the 8-bit maximum
      {40000.0f, 255, 65535},    // above the 16-bit maximum
      {kNaN, 255, 65535},        // NaN takes the top code
      {3.25f, 3, 3},             // scaled 2.5 rounds up
      {2.25f, 1, 1},             // scaled 0.5 rounds up
      {2.2f, 0, 0},              // scaled 0.4 rounds down
      {129.25f, 255, 255},       // scaled 254.5 rounds up
      {2.0f + 100.75f, 202, 202},  // scaled 201.5 rounds up
  };
  std::vector<float> values;
  for (const Case& c : cases) values.push_back(c.value);
  const auto codes8 = EncodeColumn<uint8_t>(values, 2.0f, 0.5f);
  const auto codes16 = EncodeColumn<uint16_t>(values, 2.0f, 0.5f);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(codes8[i], cases[i].code8) << "value " << cases[i].value;
    EXPECT_EQ(codes16[i], cases[i].code16) << "value " << cases[i].value;
  }
}

TEST(ScalarQuantizerTest, ConstantDimensionCodesTheRoundedDistanceFromItsMinimum) {
  // A dimension whose training values were all 7 has scale 1.0.
  const auto codes = EncodeColumn<uint8_t>({7.0f, 10.4f, 10.5f, 6.0f, 700.0f}, 7.0f, 1.0f);
  EXPECT_EQ(codes, (std::vector<uint8_t>{0, 3, 4, 0, 255}));
}

TEST(ScalarQuantizerTest, DecodesToMinimumPlusCodeTimesScale) {
  const ScalarQuantizer sq{16, {-1.0f, 0.25f}, {0.5f, 3.0f}};
  const std::vector<uint16_t> codes = {0, 65535, 3, 10};
  const Array2D<float> values = DecodeSQ<uint16_t>(Array2DView<const uint16_t>{codes.data(), 2, 2}, sq);
  ASSERT_EQ(values.rows, 2u);
  ASSERT_EQ(values.cols, 2u);
  EXPECT_EQ(values.row(0)[0], -1.0f);
  EXPECT_EQ(values.row(0)[1], 0.25f + 65535.0f * 3.0f);
  EXPECT_EQ(values.row(1)[0], 0.5f);
  EXPECT_EQ(values.row(1)[1], 30.25f);
}

// Trains the quantizer as the index front does and checks decode(encode(x)) within half a step.
template <typename Code>
void ExpectRoundTripWithinHalfAStep() {
  constexpr size_t kRows = 513, kDim = 97;
  std::mt19937 rng(51);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  Array2D<float> data(kRows, kDim);
  for (uint64_t i = 0; i < data.size(); ++i) data.data[i] = normal(rng) + static_cast<float>(i % kDim);
  const float top = static_cast<float>(std::numeric_limits<Code>::max());
  ScalarQuantizer sq{8 * static_cast<int32_t>(sizeof(Code)), std::vector<float>(kDim), std::vector<float>(kDim)};
  for (size_t d = 0; d < kDim; ++d) {
    float lo = data.row(0)[d], hi = data.row(0)[d];
    for (size_t i = 1; i < kRows; ++i) {
      lo = std::min(lo, data.row(i)[d]);
      hi = std::max(hi, data.row(i)[d]);
    }
    sq.minimum[d] = lo;
    sq.scale[d] = hi > lo ? (hi - lo) / top : 1.0f;
  }
  // 16-bit codes live in byte payload rows, two bytes each.
  Array2D<uint8_t> payload(kRows, kDim * sizeof(Code));
  EncodeSQ<Code>(data, sq, ViewAs<Code>(payload.view()));
  const Array2D<float> decoded = DecodeSQ<Code>(ViewAs<Code>(std::as_const(payload).view()), sq);
  for (size_t i = 0; i < kRows; ++i) {
    for (size_t d = 0; d < kDim; ++d) {
      const float x = data.row(i)[d];
      // Half a step, plus the float rounding of values up to ~110 in magnitude.
      ASSERT_LE(std::abs(decoded.row(i)[d] - x), sq.scale[d] / 2 + 2e-5f * (1.0f + std::abs(x)))
          << "row " << i << " dim " << d;
    }
  }
}

TEST(ScalarQuantizerTest, RoundTripErrorIsAtMostHalfAStepFor8Bits) { ExpectRoundTripWithinHalfAStep<uint8_t>(); }
TEST(ScalarQuantizerTest, RoundTripErrorIsAtMostHalfAStepFor16Bits) { ExpectRoundTripWithinHalfAStep<uint16_t>(); }

TEST(ScalarQuantizerTest, RefusesMismatchedShapesWithExactTexts) {
  const Array2D<float> data(std::vector<float>{1, 2, 3, 4, 5, 6}, 3);
  const ScalarQuantizer good{8, {0, 0, 0}, {1, 1, 1}};
  const ScalarQuantizer short_scale{8, {0, 0, 0}, {1, 1}};
  const ScalarQuantizer narrow{8, {0, 0}, {1, 1}};
  Array2D<uint8_t> fits(2, 3), wide(2, 4), tall(3, 3);
  struct Case {
    const ScalarQuantizer* sq;
    Array2DView<uint8_t> out;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The expected value is the minimum's length even when it equals the data's dimension.
      {&short_scale, fits.view(), "Embedding dimension does not match SQ quantizer dimension. Expected 3, got 3"},
      {&narrow, wide.view(), "Embedding dimension does not match SQ quantizer dimension. Expected 2, got 3"},
      {&good, wide.view(), "Output view dimensions do not match input embeddings"},
      {&good, tall.view(), "Output view dimensions do not match input embeddings"},
  };
  for (const Case& c : cases) {
    try {
      EncodeSQ<uint8_t>(data, *c.sq, c.out);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  const std::vector<uint16_t> codes(8);
  try {
    (void)DecodeSQ<uint16_t>(Array2DView<const uint16_t>{codes.data(), 2, 4}, good);
    ADD_FAILURE() << "decode accepted 4 columns";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Quantized embedding dimension does not match SQ quantizer dimension. Expected 3, got 4");
  }
}

}  // namespace
}  // namespace zelvor::search
