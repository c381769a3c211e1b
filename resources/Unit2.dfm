object Form2: TForm2
  Left = 192
  Top = 107
  Width = 544
  Height = 375
  Caption = 'Form2'
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  BorderStyle = bsSizeable
  BorderIcons = [biSystemMenu, biMinimize, biMaximize]
  FormStyle = fsNormal
  Position = poDesigned
  PixelsPerInch = 96
  TextHeight = 13
  OnClose = FormClose
  OnKeyDown = FormKeyDown
  object Image1: TImage
    Left = 0
    Top = 0
    Width = 536
    Height = 348
    Align = alClient
    Center = False
    Stretch = False
    OnMouseDown = Image1MouseDown
    OnMouseMove = Image1MouseMove
  end
  object Timer1: TTimer
    Enabled = False
    Interval = 500
    OnTimer = Timer1Timer
  end
end
