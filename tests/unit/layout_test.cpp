// The stored form layouts: values reach their components, events reach the form's handlers, and a
// name that does not resolve stops the form (and start-up) with a message naming it.
#include <gtest/gtest.h>

#include <QWidget>
#include <cstdlib>
#include <string>

#include "src/Unit1.h"
#include "src/Unit2.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Forms.h"
#include "vcl/widgets/Jpeg.h"
#include "vcl/widgets/StdCtrls.h"

using namespace vcl;

namespace {

// Checks how layout text becomes a live form. ReadLayoutText takes a form, its published table and
// the text; the table turns names in the text into the form's own fields and handlers, and the
// tests then compare the components with the stored values or the thrown message with the expected
// one. TProbeForm is fed inline text, while TForm1 and TForm2 are checked as their constructors
// leave them. All the tests share the global Application, which has to be initialized before a
// form exists; the start-up test leaves a failed start recorded in it.
class LayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a platform already set in the environment; offscreen is only the
    // default. Qt picks its platform when the application object is made, so this has to come
    // before Initialize.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Application->Initialize();
  }
};

// A small form of the test's own, read from inline layout text.
class TProbeForm : public TForm {
 public:
  // The component pointers start as null, so a non-null one after reading shows that the reader
  // filled it in.
  TPanel* Panel1 = nullptr;
  TButton* Button1 = nullptr;
  TLabel* Label1 = nullptr;
  TImage* Image1 = nullptr;
  TTimer* Timer1 = nullptr;
  // Button1Click records its sender and a count here, so a test can tell a handler called once
  // with the right object from one called twice or with another sender.
  TObject* clickedBy = nullptr;
  int clicks = 0;
  void Button1Click(TObject* Sender) {
    clickedBy = Sender;
    ++clicks;
  }
  // Does nothing: only its parameter list matters. It fits OnMouseDown in kProbeLayout, and the
  // error table binds it to OnClick to get the "wrong parameters" message.
  void Image1MouseDown(TObject*, TMouseButton, TShiftState, int, int) {}

  explicit TProbeForm(TComponent* owner) : TForm(owner) {}
  std::string ClassName() const override { return "TProbeForm"; }
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The strings are what layout text is matched against, and the member pointers carry the
  // types: Button1 is a TButton*, so "object Button1: TLabel" is refused, as is Button7, which has
  // no entry.
  static const TClassInfo& Published() {
    static const auto info = TPublished<TProbeForm>("TProbeForm")
                                 .Field("Panel1", &TProbeForm::Panel1)
                                 .Field("Button1", &TProbeForm::Button1)
                                 .Field("Label1", &TProbeForm::Label1)
                                 .Field("Image1", &TProbeForm::Image1)
                                 .Field("Timer1", &TProbeForm::Timer1)
                                 .Method("Button1Click", &TProbeForm::Button1Click)
                                 .Method("Image1MouseDown", &TProbeForm::Image1MouseDown);
    return info;
  }
};

// Some values are left out on purpose so that defaults and inheritance show: Button1 has no
// Font.Style, Label1 no Color, Image1 no picture and Timer1 no OnTimer. Label1's 999 by 999 is a
// size its text could not need.
const char* const kProbeLayout = R"(
object Probe: TProbeForm
  Left = 10
  Top = 20
  Width = 308
  Height = 227
  Caption = 'It''s a probe'
  Color = clBtnFace
  object Panel1: TPanel
    Height = 100
    Align = alTop
    Caption = 'A' + #65 + 'B'#20013
    Font.Height = -24
    Font.Style = [fsBold, fsItalic]
    Font.Color = clBlue
    object Button1: TButton
      Left = 16
      Top = 40
      Width = 105
      Height = 41
      Caption = '退出'
      Font.Name = '楷体_GB2312'
      Font.Charset = GB2312_CHARSET
      Font.Height = -19
      OnClick = Button1Click
    end
  end
  object Label1: TLabel
    Left = 5
    Top = 120
    Width = 999
    Height = 999
    Caption = 'Some text'
  end
  object Image1: TImage
    Top = 130
    Width = 40
    Height = 30
    Stretch = True
    OnMouseDown = Image1MouseDown
  end
  object Timer1: TTimer
    Enabled = False
    Interval = 250
  end
end
)";

TEST_F(LayoutTest, StoredValuesArriveOnTheirComponents) {
  TProbeForm form(nullptr);
  // The constructor of TProbeForm reads nothing, so each test can give the same class a text of
  // its own.
  ReadLayoutText(&form, TProbeForm::Published(), kProbeLayout);

  EXPECT_EQ(form.Name(), "Probe");
  // A doubled quote inside a quoted string stands for one quote.
  EXPECT_EQ(form.Caption(), "It's a probe");
  EXPECT_EQ(form.Left(), 10);
  EXPECT_EQ(form.Width(), 308);
  // The stored width and height are those of the whole window; the frame takes 8 across and 27
  // down: 308 - 8 = 300 and 227 - 27 = 200.
  EXPECT_EQ(form.ClientWidth(), 300);
  EXPECT_EQ(form.ClientHeight(), 200);

  ASSERT_NE(form.Panel1, nullptr);
  EXPECT_EQ(form.Panel1->Parent(), &form);
  // Aligned to the top: the client area's whole width, its stored height.
  EXPECT_EQ(form.Panel1->Left(), 0);
  EXPECT_EQ(form.Panel1->Top(), 0);
  EXPECT_EQ(form.Panel1->Width(), 300);
  EXPECT_EQ(form.Panel1->Height(), 100);
  // Quoted pieces and character codes join with or without a plus sign: 'A', then #65 which is A,
  // then 'B', then #20013 which is U+4E2D, 中.
  EXPECT_EQ(form.Panel1->Caption(), "AAB中");
  EXPECT_EQ(form.Panel1->Font().Height, -24);
  EXPECT_EQ(form.Panel1->Font().Style, fsBold | fsItalic);
  EXPECT_EQ(form.Panel1->Font().Color, clBlue);

  ASSERT_NE(form.Button1, nullptr);
  EXPECT_EQ(form.Button1->Parent(), form.Panel1);
  // The Qt widgets have to nest as the components do, because the geometry checked next is
  // relative to the parent widget.
  EXPECT_EQ(form.Button1->Widget()->parentWidget(), form.Panel1->Widget());
  EXPECT_EQ(form.Button1->Widget()->geometry(), QRect(16, 40, 105, 41));
  EXPECT_EQ(form.Button1->Caption(), "退出");
  EXPECT_EQ(form.Button1->Font().Name, "楷体_GB2312");
  EXPECT_EQ(form.Button1->Font().Charset, GB2312_CHARSET);
  EXPECT_EQ(form.Button1->Font().Height, -19);
  // Not set on the button: inherited from the panel.
  EXPECT_EQ(form.Button1->Font().Style, fsBold | fsItalic);

  // A label takes the size of its text, whatever size was stored.
  ASSERT_NE(form.Label1, nullptr);
  // Only bounds are checked, since the exact text size depends on the fonts installed.
  EXPECT_GT(form.Label1->Width(), 0);
  EXPECT_LT(form.Label1->Width(), 999);
  EXPECT_LT(form.Label1->Height(), 999);
  // No colour is stored for the label, so it shows its parent's.
  EXPECT_EQ(form.Label1->Color(), form.Color());

  ASSERT_NE(form.Image1, nullptr);
  EXPECT_TRUE(form.Image1->Stretch());
  EXPECT_TRUE(static_cast<bool>(form.Image1->OnMouseDown));
  EXPECT_FALSE(form.Image1->HasPicture());

  ASSERT_NE(form.Timer1, nullptr);
  EXPECT_FALSE(form.Timer1->Enabled());
  EXPECT_EQ(form.Timer1->Interval(), 250);
  EXPECT_FALSE(static_cast<bool>(form.Timer1->OnTimer));
}

TEST_F(LayoutTest, EventsAreBoundToTheFormsHandlersByName) {
  TProbeForm form(nullptr);
  ReadLayoutText(&form, TProbeForm::Published(), kProbeLayout);
  // Click runs the handler without a mouse event, and the sender it passes must be the button
  // itself, not the form that owns the handler.
  form.Button1->Click();
  EXPECT_EQ(form.clicks, 1);
  EXPECT_EQ(form.clickedBy, form.Button1);
}

// One faulty layout and the whole message it must give. The first member also becomes the test's
// name, so it has to stay unique once its spaces and hyphens are turned into underscores.
struct BadLayout {
  const char* what;
  std::string text;
  const char* message;
};

std::string ProbeWith(const std::string& inner) {
  return "object Probe: TProbeForm\n" + inner + "\nend\n";
}

// Deriving from LayoutTest brings its suite set-up along, so Application is initialized for this
// suite too, even when it is run alone.
class LayoutErrorTest : public LayoutTest, public ::testing::WithParamInterface<BadLayout> {};

TEST_P(LayoutErrorTest, NamesWhatDoesNotResolve) {
  TProbeForm form(nullptr);
  try {
    ReadLayoutText(&form, TProbeForm::Published(), GetParam().text);
    // Reached only if the reader accepts the faulty text; without it such a case would pass
    // silently.
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LayoutErrorTest,
    ::testing::Values(
        BadLayout{"class", ProbeWith("object Button1: TFancyButton\nend"),
                  "Class TFancyButton not found"},
        BadLayout{"form class", "object Probe: TOtherForm\nend\n", "Class TOtherForm not found"},
        BadLayout{"field", ProbeWith("object Button7: TButton\nend"),
                  "Error reading Probe: Field TProbeForm.Button7 does not exist"},
        BadLayout{"field of another class", ProbeWith("object Button1: TLabel\nend"),
                  "Error reading Probe: Field TProbeForm.Button1 is not a TLabel"},
        BadLayout{"handler", ProbeWith("object Button1: TButton\nOnClick = Button1Klick\nend"),
                  "Error reading Button1.OnClick: Method Button1Klick does not exist"},
        BadLayout{"handler of another kind",
                  ProbeWith("object Button1: TButton\nOnClick = Image1MouseDown\nend"),
                  "Error reading Button1.OnClick: Method Image1MouseDown has the wrong parameters"},
        BadLayout{"property", ProbeWith("object Timer1: TTimer\nColour = clRed\nend"),
                  "Error reading Timer1.Colour: Property Colour does not exist"},
        BadLayout{"sub-property", ProbeWith("Font.Weight = 700"),
                  "Error reading Probe.Font.Weight: Property Font.Weight does not exist"},
        BadLayout{"value of the wrong kind", ProbeWith("Width = 'wide'"),
                  "Error reading Probe.Width: Invalid property value"},
        BadLayout{"identifier not in its set", ProbeWith("Color = clPurple"),
                  "Error reading Probe.Color: Invalid property value clPurple"},
        BadLayout{"set member", ProbeWith("Font.Style = [fsBold, fsShiny]"),
                  "Error reading Probe.Font.Style: Invalid property value fsShiny"},
        BadLayout{"syntax", ProbeWith("Width 12"), "Line 2: '=' expected"},
        BadLayout{"unterminated string", ProbeWith("Caption = 'open"),
                  "Line 2: unterminated string"},
        BadLayout{"missing end", "object Probe: TProbeForm\n  Width = 1\n",
                  "Line 3: end expected"}),
    [](const ::testing::TestParamInfo<BadLayout>& info) {
      std::string name = info.param.what;
      // GoogleTest accepts only letters, digits and underscores in these names: "field of another
      // class" becomes field_of_another_class. The cast is needed because isalnum is undefined for
      // negative char values.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The layouts compiled into the program, against the values they must hold.
TEST_F(LayoutTest, MainWindowLayoutHoldsItsStoredValues) {
  // No reader is called here: constructing the form must be enough to load its layout.
  TForm1 form(nullptr);
  EXPECT_EQ(form.Caption(), "Quorvane");
  EXPECT_EQ(form.Left(), 261);
  EXPECT_EQ(form.Top(), 107);
  EXPECT_EQ(form.Width(), 526);
  EXPECT_EQ(form.Height(), 582);
  EXPECT_EQ(form.Color(), clBtnFace);
  EXPECT_EQ(form.Font().Name, "MS Sans Serif");
  EXPECT_EQ(form.Font().Height, -11);
  EXPECT_EQ(form.WindowState(), wsNormal);

  EXPECT_EQ(form.Panel1->Align(), TAlign::alTop);
  // The window's 526 less the same 8 of frame as in the probe form.
  EXPECT_EQ(form.Panel1->Width(), 518);
  // Exactly the bottom of the button row checked below: 368 + 41 = 409.
  EXPECT_EQ(form.Panel1->Height(), 409);
  EXPECT_EQ(form.Panel1->Caption(), "截取的图片");
  EXPECT_EQ(form.Panel1->BevelOuter(), TBevelCut::bvRaised);
  EXPECT_EQ(form.Panel1->BevelWidth(), 1);
  // Compares name, height, style, colour and charset at once. The outer parentheses keep the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(form.Panel1->Font(), (TFont{"MS Sans Serif", -24, fsBold, clBlue, DEFAULT_CHARSET}));

  EXPECT_EQ(form.Image1->Parent(), form.Panel1);
  EXPECT_EQ(form.Image1->Widget()->geometry(), QRect(16, 0, 480, 360));
  EXPECT_TRUE(form.Image1->Stretch());
  EXPECT_FALSE(form.Image1->HasPicture());

  struct ButtonRow {
    TButton* button;
    int left;
    const char* caption;
    int tabOrder;
  };
  for (const ButtonRow& row :
       {ButtonRow{form.Button1, 16, "全屏抓图", 0}, ButtonRow{form.Button2, 136, "区域抓图", 1},
        ButtonRow{form.Button3, 272, "保存图形", 2}, ButtonRow{form.Button4, 392, "退出", 3}}) {
    SCOPED_TRACE(row.caption);
    EXPECT_EQ(row.button->Parent(), form.Panel1);
    EXPECT_EQ(row.button->Widget()->geometry(), QRect(row.left, 368, 105, 41));
    EXPECT_EQ(row.button->Caption(), row.caption);
    EXPECT_EQ(row.button->TabOrder(), row.tabOrder);
    EXPECT_EQ(row.button->Font(),
              (TFont{"楷体_GB2312", -19, fsBold, clWindowText, GB2312_CHARSET}));
    // Shows only that some handler is bound, not which one.
    EXPECT_TRUE(static_cast<bool>(row.button->OnClick));
  }

  EXPECT_EQ(form.Image2->Parent(), &form);
  EXPECT_EQ(form.Image2->Widget()->geometry(), QRect(16, 408, 180, 130));
  EXPECT_TRUE(form.Image2->Stretch());
  // The cast gives null for a graphic of another class, so the assertion has to come before the
  // first use.
  auto* jpeg = dynamic_cast<TJPEGImage*>(form.Image2->Picture()->OtherGraphic());
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(jpeg->Width(), 250);
  EXPECT_EQ(jpeg->Height(), 187);
  // Asked after Width and Height on purpose: learning the size must not count as a decode.
  EXPECT_EQ(jpeg->DecodeCount(), 0) << "decoded at its first display, not when loaded";

  struct LabelRow {
    TLabel* label;
    int left, top, height;
    TFontStyles style;
    TColor color;
  };
  for (const LabelRow& row : {LabelRow{form.Label4, 208, 416, -16, fsBold, clRed},
                              LabelRow{form.Label2, 205, 440, -16, fsBold, clBlue},
                              LabelRow{form.Label5, 205, 464, -13, 0, clBlue},
                              LabelRow{form.Label1, 216, 488, -16, fsBold, clBlue},
                              LabelRow{form.Label3, 264, 520, -16, fsBold, clBlue}}) {
    SCOPED_TRACE(row.label->Name());
    EXPECT_EQ(row.label->Left(), row.left);
    EXPECT_EQ(row.label->Top(), row.top);
    EXPECT_EQ(row.label->Font(),
              (TFont{"MS Sans Serif", row.height, row.style, row.color, DEFAULT_CHARSET}));
    // The text itself is not compared, only that there is some.
    EXPECT_FALSE(row.label->Caption().empty());
    // Sized to its text, inside the window.
    EXPECT_LE(row.label->Left() + row.label->Width(), form.ClientWidth());
    EXPECT_LE(row.label->Top() + row.label->Height(), form.ClientHeight());
  }

  EXPECT_EQ(form.SaveDialog1->DefaultExt(), "*.bmp");
  EXPECT_EQ(form.SaveDialog1->Filter(), "Bitmaps (*.bmp)|*.bmp");
  EXPECT_FALSE(form.Timer1->Enabled());
  EXPECT_EQ(form.Timer1->Interval(), 1000);
  EXPECT_TRUE(static_cast<bool>(form.Timer1->OnTimer));
  EXPECT_TRUE(form.Timer2->Enabled());
  EXPECT_EQ(form.Timer2->Interval(), 500);
  EXPECT_TRUE(static_cast<bool>(form.Timer2->OnTimer));
}

TEST_F(LayoutTest, SelectionWindowLayoutHoldsItsStoredValues) {
  TForm2 form(nullptr);
  EXPECT_EQ(form.Caption(), "Form2");
  EXPECT_EQ(form.Left(), 192);
  EXPECT_EQ(form.Top(), 107);
  EXPECT_EQ(form.Width(), 544);
  EXPECT_EQ(form.Height(), 375);
  EXPECT_EQ(form.Image1->Align(), TAlign::alClient);
  EXPECT_FALSE(form.Image1->Stretch());
  // Compared with the form's client area rather than fixed numbers, as alClient must fill whatever
  // the frame leaves.
  EXPECT_EQ(form.Image1->Width(), form.ClientWidth());
  EXPECT_EQ(form.Image1->Height(), form.ClientHeight());
  EXPECT_TRUE(static_cast<bool>(form.Image1->OnMouseDown));
  EXPECT_TRUE(static_cast<bool>(form.Image1->OnMouseMove));
  EXPECT_FALSE(form.Timer1->Enabled());
  EXPECT_EQ(form.Timer1->Interval(), 500);
  EXPECT_TRUE(static_cast<bool>(form.Timer1->OnTimer));
}

// A form whose layout names a handler it does not have.
class TBrokenForm : public TForm {
 public:
  TButton* Button1 = nullptr;
  // Reads its layout while being constructed, so the exception leaves the constructor and no form
  // comes into being.
  explicit TBrokenForm(TComponent* owner) : TForm(owner) {
    ReadLayoutText(this, Published(),
                   ProbeWith("object Button1: TButton\nOnClick = Button1Click\nend"));
  }
  // Published as TProbeForm because that is the class ProbeWith writes; under its own name the
  // reader would stop at the class and never reach the handler. No method is listed, so
  // Button1Click cannot resolve.
  static const TClassInfo& Published() {
    static const auto info =
        TPublished<TBrokenForm>("TProbeForm").Field("Button1", &TBrokenForm::Button1);
    return info;
  }
};

TEST_F(LayoutTest, AnUnresolvedNameStopsStartUp) {
  std::vector<TErrorBoxInfo> shown;
  // Keeps a copy of each box and dismisses it from inside the callback, so that no user is needed
  // to go on.
  Application->SetErrorBoxObserver([&](const TErrorBoxInfo& box) {
    shown.push_back(box);
    Application->DismissErrorBox();
  });
  // Capturing spans both CreateForm calls and Run, so the message is found whichever of them
  // prints it.
  testing::internal::CaptureStderr();
  // A non-null marker that is never dereferenced: finding null afterwards proves that CreateForm
  // reset the pointer, not that it was left alone.
  TBrokenForm* broken = reinterpret_cast<TBrokenForm*>(1);
  TProbeForm* later = nullptr;
  Application->CreateForm(broken);
  Application->CreateForm(later);
  Application->Run();  // returns at once
  std::string errors = testing::internal::GetCapturedStderr();
  // The observer refers to the local vector, so it is removed before the assertions, one of which
  // can end the test early.
  Application->SetErrorBoxObserver(nullptr);

  // The box text ends in a full stop, which the exception messages in the table above do not have.
  const std::string message = "Error reading Button1.OnClick: Method Button1Click does not exist.";
  // One box for two CreateForm calls: the second adds no error of its own. It also guards the
  // indexing that follows.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, message);
  EXPECT_EQ(shown[0].caption, Application->Title());
  EXPECT_NE(errors.find(message), std::string::npos) << errors;
  EXPECT_EQ(broken, nullptr);
  EXPECT_EQ(later, nullptr) << "no form is created after a failed one";
  EXPECT_TRUE(Application->StartupFailed());
  EXPECT_EQ(Application->ExitCode(), 1);
  EXPECT_EQ(Application->MainForm(), nullptr);
}

}  // namespace
