// What the save dialog makes of its stored settings: the filter's pairs as the dialog's list shows
// them (the list derives the patterns from the last parentheses of each text), and the suffix a
// default extension stands for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcl/widgets/ExtDlgs.h"

namespace {

TEST(SaveDialogSettings, FilterPairsBecomeNameFilters) {
  const struct {
    std::string filter;
    std::vector<std::string> shown;
  } cases[] = {
      {"Bitmaps (*.bmp)|*.bmp", {"Bitmaps (*.bmp)"}},
      {"Pictures|*.bmp;*.dib", {"Pictures (*.bmp *.dib)"}},
      {"All (*.*)|*.bmp", {"All (*.*) (*.bmp)"}},  // the listed patterns are the ones filtered by
      {"Bitmaps (*.bmp)|*.bmp|Icons|*.ico", {"Bitmaps (*.bmp)", "Icons (*.ico)"}},
      {"Bitmaps|*.bmp|Dangling", {"Bitmaps (*.bmp)"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vcl::NameFiltersFrom(c.filter), c.shown) << c.filter;
}

TEST(SaveDialogSettings, DefaultExtensionGivesTheSuffix) {
  for (const char* stored : {"*.bmp", ".bmp", "bmp"}) EXPECT_EQ(vcl::SuffixFrom(stored), "bmp");
  EXPECT_EQ(vcl::SuffixFrom(""), "");
}

}  // namespace
