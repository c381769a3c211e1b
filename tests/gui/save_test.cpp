// The save command on a private X display with openbox: the real save dialog, driven by real
// keyboard and mouse input, and the files it leaves behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/Unit1.h"
#include "src/Unit2.h"
#include "tests/support/AppDisplay.h"
#include "tests/support/FormsTest.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/bmp_readers.h"
#include "vcl/widgets/Forms.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#undef Button1
#undef Button2
#undef Button3
#undef Button4
#undef Button5

using namespace vcl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace quorvane::test {
namespace {

// Real input. The program's loop keeps running meanwhile, as it would for a user: xdotool may
// wait for the program (focus, keyboard mapping) while it types.
void Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess xdotool(argv);
  ASSERT_TRUE(Pump([&] { return !xdotool.Running(); }, 30s)) << "xdotool did not finish";
  ASSERT_EQ(xdotool.ExitCode(), 0);
}

// Where a widget's pixel (x, y) lies on the screen, as the server has its window.
QPoint OnRoot(QWidget* widget, QPoint at) {
  QWidget* top = widget->window();
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(AppDisplay()->Connection(), top->winId(),
                        DefaultRootWindow(AppDisplay()->Connection()), 0, 0, &rx, &ry, &child);
  return QPoint(rx, ry) + widget->mapTo(top, at);
}

// Gives the characters of `text` that the keyboard lacks keys of their own, as a user's input
// method would have them, before anything is typed. xdotool would otherwise remap a spare key for
// each one while it types, and a client that reads the keymap after the key press has already
// seen it change back.
void MapKeys(const std::string& text) {
  Display* x = AppDisplay()->Connection();
  int low = 0, high = 0, perCode = 0;
  XDisplayKeycodes(x, &low, &high);
  KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(low), high - low + 1, &perCode);
  int free = high;
  for (char32_t c : QString::fromStdString(text).toUcs4()) {
    const KeySym sym = c < 0x100 ? c : 0x1000000 | c;
    if (c < 0x80 || XKeysymToKeycode(x, sym)) continue;
    auto unused = [&](int code) {
      for (int i = 0; i < perCode; ++i)
        if (map[(code - low) * perCode + i] != NoSymbol) return false;
      return true;
    };
    while (free >= low && !unused(free)) --free;
    ASSERT_GE(free, low) << "no spare key";
    KeySym syms[] = {sym, sym};
    XChangeKeyboardMapping(x, free, 2, syms, 1);
    --free;
  }
  XFree(map);
  XSync(x, False);
}

void ClickAt(QPoint p) {
  Xdotool({"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()), "click", "1"});
}

// The open save dialog's own widgets.
struct Dialog {
  QFileDialog* window;
  QLineEdit* Name() const { return window->findChild<QLineEdit*>("fileNameEdit"); }
  QComboBox* Types() const { return window->findChild<QComboBox*>("fileTypeCombo"); }
  // The file list, in whichever view the dialog shows it.
  QAbstractItemView* List() const {
    for (const char* name : {"treeView", "listView"})
      if (auto* view = window->findChild<QAbstractItemView*>(name); view && view->isVisible())
        return view;
    return nullptr;
  }
  QLabel* Preview() const { return window->findChild<QLabel*>("preview"); }
  QPushButton* SaveButton() const {
    auto* box = window->findChild<QDialogButtonBox*>("buttonBox");
    for (QAbstractButton* b : box->buttons())
      if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) return qobject_cast<QPushButton*>(b);
    return nullptr;
  }
  // Shown where the window manager put it, with the keyboard in the name field.
  bool Ready() const {
    if (!window->isVisible() || !window->isActiveWindow() || !Name()->hasFocus()) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(AppDisplay()->Connection(), window->winId(), &a)) return false;
    return a.map_state == IsViewable && a.width == window->width() &&
           OnRoot(window, {0, 0}) == window->mapToGlobal(QPoint(0, 0));
  }

  // What a user does: select whatever the name field holds, type over it, press Enter.
  void Type(const std::string& name) const {
    Xdotool({"key", "--clearmodifiers", "ctrl+a"});
    Xdotool({"type", "--delay", "15", "--", name});
    ASSERT_TRUE(Pump([&] { return Name()->text() == QString::fromStdString(name); }))
        << Name()->text().toStdString();
    Xdotool({"key", "Return"});
  }
};

class SaveTest : public FormsTest {
 protected:
  void Start(int depth) {
    StartForms(depth);
    if (!display_ || HasFatalFailure()) return;
    Form1->Show();
    ASSERT_TRUE(Pump([] { return Form1->Widget()->isVisible(); }));
  }

  // The full-screen command, until its grab is in the preview and the window is back.
  void Grab() {
    Form1->Button1->Click();
    ASSERT_TRUE(Pump([] {
      return Form1->Image1->Picture()->Bitmap() != nullptr && Form1->Widget()->isVisible();
    }));
  }

  // Presses the save button and runs `user` once the dialog is open, inside the dialog's own
  // loop; `user` has to close it. Returns when the command has ended.
  void Save(const std::function<void(const Dialog&)>& user) {
    // A question the command should not ask would otherwise wait for an answer for ever.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* open = qobject_cast<QDialog*>(w); open && open->isVisible()) {
          ADD_FAILURE() << "still open: " << open->metaObject()->className() << " "
                        << open->windowTitle().toStdString();
          open->reject();
        }
    });
    watchdog.start(20s);
    bool opened = false;
    QTimer::singleShot(0, [&] {
      Dialog dialog{nullptr};
      ASSERT_TRUE(Pump([&] {
        dialog.window = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        return dialog.window && dialog.Ready();
      })) << "the save dialog did not open";
      opened = true;
      user(dialog);
      if (!Pump([&] { return !dialog.window->isVisible(); })) {
        ADD_FAILURE() << "the dialog is still open";
        dialog.window->reject();
      }
    });
    Form1->Button3->Click();
    EXPECT_TRUE(opened);
  }
  void SaveAs(const std::string& name) {
    Save([&](const Dialog& d) {
      d.window->setDirectory(QString::fromStdString(dir_.Path()));  // the user goes to the folder
      d.Type(name);
    });
  }

  // Each error box's text goes into `shown`, and the box is closed as a user would.
  static void RecordErrorBoxes(std::vector<std::string>& shown) {
    Application->SetErrorBoxObserver([&shown](const TErrorBoxInfo& box) {
      shown.push_back(box.text);
      Application->DismissErrorBox();
    });
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.Path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }

  TempDir dir_;
};

bool IsBmp(const std::string& path) {
  BmpHeaders h;
  std::string error;
  return ParseBmpHeaders(ReadBinaryFile(path), h, error) && h.Type == 0x4D42;
}

// A reference pixel as 0x00RRGGBB, the top 8 bits of each channel.
std::uint32_t ReferenceColour(const XwdImage& reference, int x, int y) {
  const std::uint32_t v = reference.Pixel(x, y);
  if (reference.IsPalette()) return reference.Colormap.at(v);
  auto channel = [v](std::uint32_t mask) {
    const std::uint32_t c = (v & mask) >> std::countr_zero(mask);
    const int bits = std::popcount(mask);
    return bits >= 8 ? c >> (bits - 8) : c << (8 - bits);
  };
  return channel(reference.RedMask) << 16 | channel(reference.GreenMask) << 8 |
         channel(reference.BlueMask);
}

TEST_F(SaveTest, CancelWritesNothingAndTheTimersKeepFiring) {
  Start(24);
  if (!display_) return;
  Grab();
  Save([&](const Dialog& d) {
    EXPECT_EQ(d.Types()->count(), 1);
    EXPECT_EQ(d.Types()->currentText().toStdString(), "Bitmaps (*.bmp)");
    // The preview timer puts the preview back to its size while the dialog is open.
    Form1->Image1->SetWidth(100);
    EXPECT_TRUE(Pump([] { return Form1->Image1->Width() == 480; }, 2s));
    EXPECT_TRUE(d.window->isVisible());
    d.window->setDirectory(QString::fromStdString(dir_.Path()));
    Xdotool({"type", "--delay", "15", "cancelled.bmp"});
    Xdotool({"key", "Escape"});
  });
  EXPECT_EQ(Form1->SaveDialog1->FileName(), "");
  EXPECT_TRUE(Files().empty());
}

// A name ending in .png (in any case) is written as PNG, of the same pixels, as the command line
// writes it; every other name as BMP; a name without an extension gets ".bmp"; each opening starts
// from the path chosen the last time.
TEST_F(SaveTest, TypedNamesAreSavedUnderThatNameAsPngOrBmp) {
  Start(24);
  if (!display_) return;
  MapKeys("截图é");
  Grab();  // the program sees the new keys meanwhile
  const struct {
    std::string typed, saved;
    bool png;
  } cases[] = {
      {"截图 1.bmp", "截图 1.bmp", false},
      {"shot.png", "shot.png", true},
      {"LOUD.PnG", "LOUD.PnG", true},
      {"shot.png.jpg", "shot.png.jpg", false},
      {"png", "png.bmp", false},
      {"plain", "plain.bmp", false},
      {"two words", "two words.bmp", false},
      {"-dash café.bmp", "-dash café.bmp", false},  // the name's bytes are the UTF-8 typed
  };
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Save([&](const Dialog& d) {
      if (!previous.empty()) {
        EXPECT_EQ(d.window->directory().absolutePath().toStdString(), dir_.Path());
        EXPECT_EQ(d.Name()->text().toStdString(), fs::path(previous).filename().string());
      }
      d.window->setDirectory(QString::fromStdString(dir_.Path()));
      d.Type(c.typed);
    });
    EXPECT_EQ(Form1->SaveDialog1->FileName(), Path(c.saved));
    if (c.png) {
      const std::vector<std::uint8_t> bytes = ReadBinaryFile(Path(c.saved));
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 8)),
                "\x89PNG\r\n\x1a\n");
      const QImage png(QString::fromStdString(Path(c.saved)), "PNG");
      const QImage bmp(QString::fromStdString(Path(cases[0].saved)), "BMP");
      EXPECT_FALSE(png.isNull());
      EXPECT_EQ(png.convertToFormat(QImage::Format_RGB32),
                bmp.convertToFormat(QImage::Format_RGB32));
    } else {
      EXPECT_TRUE(IsBmp(Path(c.saved)));
    }
    previous = Form1->SaveDialog1->FileName();
  }
  EXPECT_EQ(Files().size(), std::size(cases));
}

TEST_F(SaveTest, AnExistingFileChosenInTheListIsPreviewedAndReplacedWithoutAQuestion) {
  Start(24);
  if (!display_) return;
  QImage old(40, 30, QImage::Format_RGB32);
  old.fill(Qt::red);
  ASSERT_TRUE(old.save(QString::fromStdString(Path("old.bmp"))));
  Grab();
  Save([&](const Dialog& d) {
    d.window->setDirectory(QString::fromStdString(dir_.Path()));
    EXPECT_TRUE(d.Preview()->pixmap().isNull());
    QRect item;
    ASSERT_TRUE(Pump([&] {
      const QModelIndex index = d.List()->indexAt(QPoint(5, 5));
      if (!index.isValid() || index.data().toString() != "old.bmp") return false;
      item = d.List()->visualRect(index);
      return true;
    })) << "the folder's file is not listed";
    ClickAt(OnRoot(d.List()->viewport(), item.center()));
    ASSERT_TRUE(Pump([&] { return !d.Preview()->pixmap().isNull(); })) << "no preview";
    const QImage shown = d.Preview()->pixmap().toImage();
    EXPECT_EQ(shown.pixel(shown.width() / 2, shown.height() / 2), qRgb(255, 0, 0));
    EXPECT_EQ(d.Name()->text().toStdString(), "old.bmp");
    ClickAt(OnRoot(d.SaveButton(), d.SaveButton()->rect().center()));
  });
  BmpHeaders h;
  std::string error;
  ASSERT_TRUE(ParseBmpHeaders(ReadBinaryFile(Path("old.bmp")), h, error)) << error;
  EXPECT_EQ(h.Width, 800);
  EXPECT_EQ(Files(), std::vector<std::string>{"old.bmp"});
}

TEST_F(SaveTest, NoGrabYetIsReportedAfterTheNameAndCreatesNoFile) {
  Start(24);
  if (!display_) return;
  std::vector<std::string> shown;
  RecordErrorBoxes(shown);
  SaveAs("nothing.bmp");
  EXPECT_EQ(shown, std::vector<std::string>{"There is no grab to save yet."});
  EXPECT_TRUE(Files().empty());
}

// The save dialog's name is saved through the same core as the command line's: a link that
// another user planted in a shared sticky folder does not turn root's save into an overwrite of
// root's file. The error box names the file chosen.
TEST_F(SaveTest, ALinkPlantedInASharedFolderIsRefusedInTheErrorBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  Start(24);
  if (!display_) return;
  const std::string shared = Path("shared"), victim = Path("roots-file.bmp");
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::ofstream(victim) << "root's own bytes";
  const std::string link = shared + "/shot.bmp";
  fs::create_symlink(victim, link);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  std::vector<std::string> shown;
  RecordErrorBoxes(shown);
  Grab();
  Save([&](const Dialog& d) {
    d.window->setDirectory(QString::fromStdString(shared));
    d.Type("shot.bmp");
  });
  EXPECT_EQ(shown, std::vector<std::string>{"Cannot create file " + link + "."});
  const std::vector<std::uint8_t> bytes = ReadBinaryFile(victim);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64)),
            "root's own bytes");
  EXPECT_EQ(fs::read_symlink(link), victim);
}

// `ulimit -f`: the write fails (EFBIG) and the error box says so, as for a full disk, rather than the
// program ending by SIGXFSZ and taking the grab with it; the old file stays whole and the program
// goes on. The limit is this process's own, set only while the save runs.
TEST_F(SaveTest, AFileSizeLimitIsAWriteErrorInTheBoxAndKeepsTheOldFile) {
  Start(24);
  if (!display_) return;
  std::vector<std::string> shown;
  RecordErrorBoxes(shown);
  Grab();
  rlimit unlimited{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  for (const char* name : {"grab.bmp", "grab.png"}) {
    SCOPED_TRACE(name);
    shown.clear();
    const std::string old = "the old file, longer than nothing";
    std::ofstream(Path(name)) << old;
    Save([&](const Dialog& d) {
      d.window->setDirectory(QString::fromStdString(dir_.Path()));
      // 16 KiB: far less than either picture of an 800 x 600 screen.
      const rlimit small{16 * 1024, unlimited.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      d.Type(name);
    });
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_EQ(shown, std::vector<std::string>{"Stream write error."});
    const std::vector<std::uint8_t> bytes = ReadBinaryFile(Path(name));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), old);
    EXPECT_EQ(Files(), std::vector<std::string>{name});
    fs::remove(Path(name));
  }
  // Still there, and the same grab saves once the limit is gone.
  EXPECT_TRUE(Form1->Widget()->isVisible());
  SaveAs("after.bmp");
  EXPECT_TRUE(IsBmp(Path("after.bmp")));
}

// Saved at the screen's own depth, with the pixels the server has; the same grab saved twice
// gives the same bytes.
struct DepthCase {
  int screenDepth, bitCount;
  std::uint32_t significant;  // of each channel, as 0x00RRGGBB
};

class SaveAtDepth : public SaveTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(SaveAtDepth, AFullScreenGrabHasTheScreensDepthAndPixels) {
  const DepthCase c = GetParam();
  Start(c.screenDepth);
  if (!display_) return;
  Grab();
  SaveAs("grab.bmp");
  SaveAs("again.bmp");
  const std::vector<std::uint8_t> file = ReadBinaryFile(Path("grab.bmp"));
  EXPECT_EQ(file, ReadBinaryFile(Path("again.bmp")));

  BmpHeaders h;
  std::string error;
  ASSERT_TRUE(ParseBmpHeaders(file, h, error)) << error;
  EXPECT_EQ(h.BitCount, c.bitCount);
  EXPECT_EQ(h.Compression, 0u);
  EXPECT_EQ(h.Width, 800);
  EXPECT_EQ(h.Height, 600);
  EXPECT_EQ(h.FileSize, file.size());
  EXPECT_EQ(h.ClrUsed, c.bitCount == 8 ? 256u : 0u);

  const RgbImage decoded = ReadBmp(BmpReader::Pillow, Path("grab.bmp"));
  ASSERT_EQ(decoded.Error, "");
  ASSERT_EQ(decoded.Width, reference_.Width);
  ASSERT_EQ(decoded.Height, reference_.Height);
  int differing = 0;
  std::string first;
  for (int y = 0; y < decoded.Height; ++y)
    for (int x = 0; x < decoded.Width; ++x) {
      const std::uint32_t want = ReferenceColour(reference_, x, y) & c.significant;
      const std::uint32_t got = decoded.At(x, y) & c.significant;
      if (want != got && differing++ == 0)
        first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) +
                " instead of " + std::to_string(want);
    }
  EXPECT_EQ(differing, 0) << "first at " << first;
}

INSTANTIATE_TEST_SUITE_P(Screens, SaveAtDepth,
                         ::testing::Values(DepthCase{24, 32, 0xFFFFFF}, DepthCase{16, 16, 0xF8F8F8},
                                           DepthCase{15, 16, 0xF8F8F8}, DepthCase{8, 8, 0xFFFFFF},
                                           DepthCase{30, 32, 0xFFFFFF}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) {
                           return "Depth" + std::to_string(info.param.screenDepth);
                         });

}  // namespace
}  // namespace quorvane::test
