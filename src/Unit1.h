#pragma once
// The main window: the preview of the current grab, the four commands and the advertising area.
#include "vcl/widgets/Classes.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/ExtDlgs.h"
#include "vcl/widgets/Forms.h"
#include "vcl/widgets/StdCtrls.h"

class TForm1 : public vcl::TForm {
 public:  // published
  vcl::TSavePictureDialog* SaveDialog1 = nullptr;
  vcl::TTimer* Timer1 = nullptr;
  vcl::TPanel* Panel1 = nullptr;
  vcl::TImage* Image1 = nullptr;
  vcl::TButton* Button1 = nullptr;
  vcl::TButton* Button2 = nullptr;
  vcl::TButton* Button3 = nullptr;
  vcl::TButton* Button4 = nullptr;
  vcl::TTimer* Timer2 = nullptr;
  vcl::TImage* Image2 = nullptr;
  vcl::TLabel* Label1 = nullptr;
  vcl::TLabel* Label2 = nullptr;
  vcl::TLabel* Label3 = nullptr;
  vcl::TLabel* Label4 = nullptr;
  vcl::TLabel* Label5 = nullptr;
  void Button4Click(vcl::TObject* Sender);
  void Timer1Timer(vcl::TObject* Sender);
  void Button1Click(vcl::TObject* Sender);
  void Button3Click(vcl::TObject* Sender);
  void Button2Click(vcl::TObject* Sender);
  void Timer2Timer(vcl::TObject* Sender);

 public:
  explicit TForm1(vcl::TComponent* Owner);
  std::string ClassName() const override { return "TForm1"; }
  static const vcl::TClassInfo& Published();

 private:
  // Ctrl+C: a key of the window, bound in code, so that the stored layout stays as it is.
  void CopyGrabExecute(vcl::TObject* Sender);
};

extern TForm1* Form1;
