// The window systems' client libraries (and libjpeg, for the command's JPEG files) are opened by
// name at the first call, so dpkg-shlibdeps never sees them: the package's Depends must name each by hand. This holds the hand list in
// debian/control to the backends' own lists of sonames, both ways.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "src/cli/JpegFile.h"
#include "vcl/platform/wayland/WaylandLib.h"
#include "vcl/platform/x11/XLib.h"

namespace {

// Debian's name for the package of a shared library (policy 8.1): the soname in lower case, its
// version after the name, with a dash where the name ends in a digit (libX11.so.6: libx11-6).
std::string PackageOf(std::string soname) {
  const std::size_t so = soname.find(".so.");
  std::string name = soname.substr(0, so), version = soname.substr(so + 4);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name + (std::isdigit(static_cast<unsigned char>(name.back())) ? "-" : "") + version;
}

// The lib* packages that the binary package's Depends names, each alternative's first word.
std::set<std::string> LibraryDepends(const std::string& control) {
  std::ifstream in(control);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::size_t package = all.find("\nPackage: quorvane\n");
  const std::size_t start = all.find("\nDepends:", package);
  if (package == std::string::npos || start == std::string::npos) return {};
  // The field runs over the lines that begin with a space.
  std::size_t end = start + 1;
  while ((end = all.find('\n', end)) != std::string::npos && end + 1 < all.size() &&
         all[end + 1] == ' ')
    ++end;
  std::stringstream field(all.substr(start + 9, end - start - 9));
  std::set<std::string> names;
  std::string word;
  bool first = true;
  while (field >> word) {
    if (first && word.rfind("lib", 0) == 0) names.insert(word.substr(0, word.find_first_of(",(")));
    first = word.back() == ',';
  }
  return names;
}

TEST(ClientLibraries, PackageNamesFollowTheSonames) {
  const struct {
    const char* soname;
    const char* package;
  } cases[] = {{"libX11.so.6", "libx11-6"},
               {"libX11-xcb.so.1", "libx11-xcb1"},
               {"libwayland-client.so.0", "libwayland-client0"},
               {"libxcb.so.1", "libxcb1"}};
  for (const auto& c : cases) EXPECT_EQ(PackageOf(c.soname), c.package) << c.soname;
}

TEST(ClientLibraries, EachIsInThePackagesDependsAndNoOtherIs) {
  std::set<std::string> opened;
#define QUORVANE_XLIB_PACKAGE(library, soname, needed) opened.insert(PackageOf(soname));
  QUORVANE_XLIB_LIBRARIES(QUORVANE_XLIB_PACKAGE)
#undef QUORVANE_XLIB_PACKAGE
  opened.insert(PackageOf(QUORVANE_WAYLAND_LIBRARY));
  // The command line's JPEG files: Debian's libjpeg.so.62 is libjpeg-turbo's, in a package named
  // for it.
  opened.insert(PackageOf(quorvane::kJpegLibrary) + "-turbo");
  EXPECT_EQ(LibraryDepends(QUORVANE_SOURCE_DIR "/debian/control"), opened);
}

}  // namespace
