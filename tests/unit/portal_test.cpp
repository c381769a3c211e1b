// The desktop portal's device without a portal: the request it makes, the answers it reads, the
// part of the desktop's picture it keeps.
#include <gtest/gtest.h>

#include "vcl/platform/portal/PortalScreen.h"

namespace {

using namespace vcl::portal;

TEST(PortalRequest, ThePathIsKnownBeforeTheCallAndNoDialogIsAsked) {
  EXPECT_EQ(RequestPath(":1.42", "quorvane7_1"),
            "/org/freedesktop/portal/desktop/request/1_42/quorvane7_1");
  const QVariantMap options = ScreenshotOptions("quorvane7_1");
  EXPECT_EQ(options.value("handle_token").toString(), "quorvane7_1");
  EXPECT_EQ(options.value("interactive"), QVariant(false));
}

TEST(PortalResponse, AFileOnSuccessAndTheReasonOtherwise) {
  const TResponse ok = ParseResponse(0, {{"uri", "file:///home/u/Pictures/Screenshot%201.png"}});
  EXPECT_EQ(ok.File, "/home/u/Pictures/Screenshot 1.png");
  EXPECT_EQ(ok.Error, "");
  struct Case {
    unsigned response;
    QVariantMap results;
    const char* error;
  };
  const Case cases[] = {
      {1, {}, "The desktop portal's screenshot was cancelled"},
      {2, {}, "The desktop portal refused the screenshot (response 2)"},
      {0, {}, "The desktop portal answered without a picture file (uri \"\")"},
      {0,
       {{"uri", "https://example.org/a.png"}},
       "The desktop portal answered without a picture file (uri \"https://example.org/a.png\")"},
  };
  for (const Case& c : cases) {
    const TResponse r = ParseResponse(c.response, c.results);
    EXPECT_EQ(r.File, "");
    EXPECT_EQ(r.Error, c.error);
  }
}

TEST(PortalCrop, ThePrimaryScreensPixelsOfTheWholeDesktop) {
  using vcl::Rect;
  // One screen: all of it.
  EXPECT_EQ(PrimaryInPicture(Rect(0, 0, 1920, 1080), Rect(0, 0, 1920, 1080), 1920, 1080),
            Rect(0, 0, 1920, 1080));
  // The primary right of another screen, lower than it; a picture of device pixels at scale 2.
  EXPECT_EQ(PrimaryInPicture(Rect(1280, 0, 2240, 540), Rect(0, 0, 2240, 1024), 4480, 2048),
            Rect(2560, 0, 4480, 1080));
  // A desktop whose union starts left of 0.
  EXPECT_EQ(PrimaryInPicture(Rect(0, 0, 800, 600), Rect(-640, 0, 800, 600), 1440, 600),
            Rect(640, 0, 1440, 600));
  // A picture smaller than the layout says: clipped to it.
  EXPECT_EQ(PrimaryInPicture(Rect(0, 0, 800, 600), Rect(0, 0, 800, 600), 700, 600),
            Rect(0, 0, 700, 600));
}

}  // namespace
