// What the command line accepts as a geometry and as a delay.
#include <gtest/gtest.h>

#include "src/cli/CommandLine.h"

namespace {

using std::chrono::milliseconds;
using vcl::Rect;
using vcl::TRect;

TEST(ParseGeometry, WxHPlusXPlusY) {
  struct Case {
    const char* text;
    std::optional<TRect> box;
  };
  constexpr std::int32_t kMax = INT32_MAX;
  const Case cases[] = {
      {"640x480+0+0", Rect(0, 0, 640, 480)},
      {"1x1+1023+767", Rect(1023, 767, 1024, 768)},
      {"101x50+7+9", Rect(7, 9, 108, 59)},
      {"007x08+01+02", Rect(1, 2, 8, 10)},
      // Beyond the coordinates: kept at their end, for clipping to cut off.
      {"99999999999x1+2147483000+0", Rect(2147483000, 0, kMax, 1)},
      {"1x1+99999999999+0", Rect(kMax, 0, kMax, 1)},
      {"0x10+0+0", std::nullopt},
      {"10x0+0+0", std::nullopt},
      {"10x10", std::nullopt},
      {"10x10+5", std::nullopt},
      {"10x10-5+0", std::nullopt},
      {"10x10+-5+0", std::nullopt},
      {"-10x10+0+0", std::nullopt},
      {"10X10+0+0", std::nullopt},
      {" 10x10+0+0", std::nullopt},
      {"10x10+0+0 ", std::nullopt},
      {"10x10+0+0+0", std::nullopt},
      {"0x0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quorvane::ParseGeometry(c.text), c.box) << '"' << c.text << '"';
}

TEST(ParseDelay, SecondsWithFractions) {
  struct Case {
    const char* text;
    std::optional<milliseconds> delay;
  };
  const Case cases[] = {
      {"0", milliseconds(0)},
      {"2", milliseconds(2000)},
      {"0.3", milliseconds(300)},
      {".5", milliseconds(500)},
      {"1.", milliseconds(1000)},
      {"0.0004", milliseconds(0)},
      {"86400", milliseconds(86400000)},
      {"86401", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.2.3", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"1s", std::nullopt},
      {"0,5", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quorvane::ParseDelay(c.text), c.delay) << '"' << c.text << '"';
}

}  // namespace
