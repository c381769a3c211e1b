object Form1: TForm1
  Left = 261
  Top = 107
  Width = 526
  Height = 582
  Caption = 'Quorvane'
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  BorderStyle = bsSizeable
  BorderIcons = [biSystemMenu, biMinimize, biMaximize]
  Position = poDesigned
  WindowState = wsNormal
  PixelsPerInch = 96
  TextHeight = 13
  object Panel1: TPanel
    Left = 0
    Top = 0
    Width = 518
    Height = 409
    Align = alTop
    BevelOuter = bvRaised
    BevelWidth = 1
    Caption = '截取的图片'
    Color = clBtnFace
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -24
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsBold]
    ParentFont = False
    TabOrder = 0
    object Image1: TImage
      Left = 16
      Top = 0
      Width = 480
      Height = 360
      Stretch = True
    end
    object Button1: TButton
      Left = 16
      Top = 368
      Width = 105
      Height = 41
      Caption = '全屏抓图'
      Font.Charset = GB2312_CHARSET
      Font.Color = clWindowText
      Font.Height = -19
      Font.Name = '楷体_GB2312'
      Font.Style = [fsBold]
      ParentFont = False
      TabOrder = 0
      OnClick = Button1Click
    end
    object Button2: TButton
      Left = 136
      Top = 368
      Width = 105
      Height = 41
      Caption = '区域抓图'
      Font.Charset = GB2312_CHARSET
      Font.Color = clWindowText
      Font.Height = -19
      Font.Name = '楷体_GB2312'
      Font.Style = [fsBold]
      ParentFont = False
      TabOrder = 1
      OnClick = Button2Click
    end
    object Button3: TButton
      Left = 272
      Top = 368
      Width = 105
      Height = 41
      Caption = '保存图形'
      Font.Charset = GB2312_CHARSET
      Font.Color = clWindowText
      Font.Height = -19
      Font.Name = '楷体_GB2312'
      Font.Style = [fsBold]
      ParentFont = False
      TabOrder = 2
      OnClick = Button3Click
    end
    object Button4: TButton
      Left = 392
      Top = 368
      Width = 105
      Height = 41
      Caption = '退出'
      Font.Charset = GB2312_CHARSET
      Font.Color = clWindowText
      Font.Height = -19
      Font.Name = '楷体_GB2312'
      Font.Style = [fsBold]
      ParentFont = False
      TabOrder = 3
      OnClick = Button4Click
    end
  end
  object Image2: TImage
    Left = 16
    Top = 408
    Width = 180
    Height = 130
    Stretch = True
    Picture.File = 'Advert.jpg'
  end
  object Label4: TLabel
    Left = 208
    Top = 416
    Width = 294
    Height = 20
    Caption = 'Quorvane grabs your screen'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clRed
    Font.Height = -16
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsBold]
    ParentFont = False
  end
  object Label2: TLabel
    Left = 205
    Top = 440
    Width = 290
    Height = 20
    Caption = '全屏抓图 takes the whole screen'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -16
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsBold]
    ParentFont = False
  end
  object Label5: TLabel
    Left = 205
    Top = 464
    Width = 312
    Height = 16
    Caption = '区域抓图: click two opposite corners'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -13
    Font.Name = 'MS Sans Serif'
    Font.Style = []
    ParentFont = False
  end
  object Label1: TLabel
    Left = 216
    Top = 488
    Width = 272
    Height = 20
    Caption = '保存图形 writes a BMP file'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -16
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsBold]
    ParentFont = False
  end
  object Label3: TLabel
    Left = 264
    Top = 520
    Width = 185
    Height = 20
    Caption = 'Esc cancels a region'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -16
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsBold]
    ParentFont = False
  end
  object SaveDialog1: TSavePictureDialog
    DefaultExt = '*.bmp'
    Filter = 'Bitmaps (*.bmp)|*.bmp'
  end
  object Timer1: TTimer
    Enabled = False
    Interval = 1000
    OnTimer = Timer1Timer
  end
  object Timer2: TTimer
    Interval = 500
    OnTimer = Timer2Timer
  end
end
