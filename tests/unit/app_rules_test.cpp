// The application's rules: its title, the error box's full stop, and what happens to an exception
// raised in a handler.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Forms.h"
#include "vcl/widgets/StdCtrls.h"

using namespace vcl;

namespace {

// Each case is named in CTest by its `name`, which is also how it prints.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct TitleCase {
  const char* name;
  const char* path;
  const char* title;
};

void PrintTo(const TitleCase& c, std::ostream* os) {
  *os << c.name;
}

class TitleRule : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleRule, FileNameUpToTheFirstDotWithTheRestInLowerCase) {
  EXPECT_EQ(TitleFromExecutable(GetParam().path), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TitleRule,
    ::testing::Values(TitleCase{"LowerCaseInAFolder", "/usr/bin/quorvane", "quorvane"},
                      TitleCase{"UpperCaseWithExtension", "QUORVANE.EXE", "Quorvane"},
                      TitleCase{"MixedCaseRelative", "./QuorVane", "Quorvane"},
                      TitleCase{"DotsInFolderAndName", "/opt/v1.2/quorVANE.bin.old", "quorvane"},
                      TitleCase{"VersionAfterADash", "qUORVANE-2.0", "quorvane-2"},
                      TitleCase{"HiddenFile", "/tmp/.hidden", ""}, TitleCase{"OneLetter", "Q", "Q"},
                      TitleCase{"Underscore", "ABC_DEF", "Abc_def"}),
    CaseName<TitleCase>);

struct StopCase {
  const char* name;
  const char* message;
  const char* shown;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class FullStopRule : public ::testing::TestWithParam<StopCase> {};

TEST_P(FullStopRule, AddedWhenTheLastCharacterSortsAfterTheDot) {
  EXPECT_EQ(WithFullStop(GetParam().message), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullStopRule,
    ::testing::Values(StopCase{"Letter", "Stream write error", "Stream write error."},
                      StopCase{"FileName", "Cannot create file /tmp/a.bmp",
                               "Cannot create file /tmp/a.bmp."},
                      StopCase{"Dot", "Done.", "Done."},  // the dot itself does not sort after "."
                      StopCase{"Exclamation", "Stop!", "Stop!"},  // '!' sorts before '.'
                      StopCase{"Dash", "a-", "a-"},               // so does '-'
                      StopCase{"Parenthesis", "(1)", "(1)"},      // and ')'
                      StopCase{"Slash", "path/", "path/."},       // '/' comes right after '.'
                      StopCase{"Digit", "JPEG error #53", "JPEG error #53."},
                      StopCase{"QuestionMark", "Why?", "Why?."},
                      StopCase{"MultiByteCharacter", "图片",
                               "图片."},  // bytes of a multi-byte character sort high
                      StopCase{"Empty", "", ""}),
    CaseName<StopCase>);

class ErrorBoxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Application->Initialize();
  }
  void SetUp() override {
    Application->SetErrorBoxObserver([this](const TErrorBoxInfo& box) {
      shown.push_back(box);
      // What a user sees is a real message box, modal, with one OK button and the error icon.
      auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (modal) {
        icon = modal->icon();
        buttons = modal->standardButtons();
      }
      Application->DismissErrorBox();
    });
  }
  void TearDown() override { Application->SetErrorBoxObserver(nullptr); }

  std::vector<TErrorBoxInfo> shown;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

TEST_F(ErrorBoxTest, AHandlersExceptionIsShownAndTheRestOfTheHandlerSkipped) {
  TButton button(nullptr);
  bool rest = false;
  button.OnClick = [&](TObject*) {
    throw EWriteError(SWriteError);
    rest = true;
  };
  button.Click();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Stream write error.");
  EXPECT_EQ(shown[0].caption, Application->Title());
  EXPECT_FALSE(rest);
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// The loop goes on after the box: a timer's failing tick is reported, and the next tick comes.
TEST_F(ErrorBoxTest, TheMessageLoopGoesOnAfterTheBox) {
  TTimer timer(nullptr);
  timer.SetInterval(1);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) {
    if (++ticks == 1) throw Exception("first tick fails");
    timer.SetEnabled(false);
    QCoreApplication::exit(0);
  };
  QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(ticks, 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "first tick fails.");
}

// A failure guard's action runs after the box, and only when its handler failed.
TEST_F(ErrorBoxTest, AFailureGuardActsAfterTheBoxOnlyOnFailure) {
  TButton button(nullptr);
  std::vector<std::string> events;
  bool fail = false;
  button.OnClick = [&](TObject*) {
    TFailureGuard guard(
        [&] { events.push_back("recovered, boxes shown: " + std::to_string(shown.size())); });
    if (fail) throw EOutOfResources(SOutOfResources);
    events.push_back("done");
  };
  button.Click();
  fail = true;
  button.Click();
  EXPECT_EQ(events, (std::vector<std::string>{"done", "recovered, boxes shown: 1"}));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Out of system resources.");
}

TEST_F(ErrorBoxTest, ExceptionsOfAnyKindAreShown) {
  TButton button(nullptr);
  button.OnClick = [](TObject*) { throw std::bad_alloc(); };
  button.Click();
  button.OnClick = [](TObject*) { throw 42; };
  button.Click();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Out of memory.");
  EXPECT_EQ(shown[1].text, "Unknown exception.");
}

}  // namespace
