// The stored form layouts: the text format, the class registry and the reader.
#include <QFile>
#include <cctype>
#include <map>

#include "vcl/widgets/Classes.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/ExtDlgs.h"
#include "vcl/widgets/StdCtrls.h"

namespace vcl {
namespace {

// ---- the text format ----

void AppendUtf8(std::string& out, unsigned long code) {
  // The lead byte tells the length and each further byte carries six bits: 228 (0xE4) becomes C3
  // A4, and 8364 (0x20AC) becomes E2 82 AC.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Recursive-descent parser for the layout text: Object calls itself for nested objects and Value
// for the right side of a property. It keeps a reference to the text, which must outlive it. There
// is no separate token stage; each method skips blanks where it needs to and moves pos_ and line_
// forward together.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  TLayoutObject Root() {
    Skip();
    TLayoutObject root = Object();
    Skip();
    if (pos_ < s_.size()) Fail("text after the last end");
    return root;
  }

 private:
  // Reports the line the parser has reached, which may lie below the mistake: with '=' missing at
  // the end of a line, Expect first skips to the next word and names that word's line.
  [[noreturn]] void Fail(const std::string& what) const {
    throw EReadError("Line " + std::to_string(line_) + ": " + what);
  }
  // Skips blanks and // comments. Newlines have their own branch because line_ is counted here;
  // code that moves pos_ back over skipped text must restore line_ too.
  void Skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }
  // The cast matters: the ctype functions are undefined for negative values, which bytes above
  // 0x7F give where char is signed.
  bool AtIdentStart() const {
    return pos_ < s_.size() &&
           (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_');
  }
  std::string Ident() {
    Skip();
    if (!AtIdentStart()) Fail("a name expected");
    size_t start = pos_;
    // Dots belong to the name, so a property such as Font.Color is read as one word.
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                s_[pos_] == '_' || s_[pos_] == '.'))
      ++pos_;
    return s_.substr(start, pos_ - start);
  }
  void Expect(char c) {
    Skip();
    if (pos_ >= s_.size() || s_[pos_] != c) Fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  TLayoutObject Object() {
    TLayoutObject object;
    object.line = line_;
    std::string keyword = Ident();
    // Both keywords are treated alike, and which one was used is not recorded.
    if (keyword != "object" && keyword != "inherited") Fail("object expected");
    object.name = Ident();
    Expect(':');
    object.className = Ident();
    for (;;) {
      Skip();
      if (pos_ >= s_.size()) Fail("end expected");
      // Object reads its own keyword, so after peeking at the word the position goes back to its
      // start before the recursive call. As a result "end", "object" and "inherited" cannot be
      // property names.
      size_t save = pos_;
      int saveLine = line_;
      std::string word = Ident();
      if (word == "end") break;
      if (word == "object" || word == "inherited") {
        pos_ = save;
        line_ = saveLine;
        object.children.push_back(Object());
        continue;
      }
      Expect('=');
      // Properties and children go into separate lists: each keeps its own order, but how the two
      // were interleaved in the text is lost.
      object.properties.emplace_back(word, Value());
    }
    return object;
  }

  TLayoutValue Value() {
    Skip();
    TLayoutValue v;
    v.line = line_;
    if (pos_ >= s_.size()) Fail("a value expected");
    char c = s_[pos_];
    if (c == '\'' || c == '#') {
      v.kind = TLayoutValue::Kind::String;
      v.text = String();
    } else if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = TLayoutValue::Kind::Integer;
      // Steps over the sign or first digit, so the loop below needs to accept digits only; a sign
      // with nothing after it is caught next.
      size_t start = pos_++;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      std::string digits = s_.substr(start, pos_ - start);
      if (digits == "-" || digits == "+") Fail("a number expected");
      try {
        v.integer = std::stoll(digits);
      } catch (const std::exception&) {
        Fail("number out of range: " + digits);
      }
    } else if (c == '[') {
      v.kind = TLayoutValue::Kind::Set;
      ++pos_;
      Skip();
      // An empty set is handled here because the loop below demands a name first; for the same
      // reason a comma right before ']' is an error.
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        v.items.push_back(Ident());
        Skip();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        Expect(']');
        break;
      }
    } else if (AtIdentStart()) {
      v.kind = TLayoutValue::Kind::Identifier;
      v.text = Ident();
    } else {
      Fail(std::string("unexpected '") + c + "'");
    }
    return v;
  }

  // 'text' pieces and #code characters, joined directly or with '+' across lines.
  std::string String() {
    std::string out;
    for (;;) {
      if (pos_ < s_.size() && s_[pos_] == '\'') {
        ++pos_;
        for (;;) {
          // A quoted piece must close on its own line; longer strings are continued with '+'.
          if (pos_ >= s_.size() || s_[pos_] == '\n') Fail("unterminated string");
          if (s_[pos_] == '\'') {
            // A doubled quote stands for one quote character: 'it''s' yields it's.
            if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\'') {
              out += '\'';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          out += s_[pos_++];
        }
      } else if (pos_ < s_.size() && s_[pos_] == '#') {
        ++pos_;
        size_t start = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        if (start == pos_) Fail("a character code expected");
        unsigned long code = std::stoul(s_.substr(start, pos_ - start));
        if (code > 0x10FFFF) Fail("character code out of range");
        AppendUtf8(out, code);
      } else {
        break;
      }
      // Looks past blanks and line ends for a '+'. Without one the position is restored, so only a
      // piece that follows immediately, as in 'a'#13'b', is joined; after a blank the next round
      // ends the string.
      size_t save = pos_;
      int saveLine = line_;
      Skip();
      if (pos_ < s_.size() && s_[pos_] == '+') {
        ++pos_;
        Skip();
        if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '#')) Fail("a string expected");
      } else {
        pos_ = save;
        line_ = saveLine;
      }
    }
    return out;
  }

  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---- the class registry ----

template <class C>
TComponentFactory Factory() {
  return [](TComponent* owner) -> TComponent* { return new C(owner); };
}

// The classes a stored layout may name.
const std::map<std::string, TComponentFactory>& Registry() {
  // Built at the first call and not changed afterwards, so the pointers FindClass hands out stay
  // valid. The form's own class is not listed: Read works on a form that already exists.
  static const std::map<std::string, TComponentFactory> registry = {
      {"TButton", Factory<TButton>()}, {"TLabel", Factory<TLabel>()},
      {"TPanel", Factory<TPanel>()},   {"TImage", Factory<TImage>()},
      {"TTimer", Factory<TTimer>()},   {"TSavePictureDialog", Factory<TSavePictureDialog>()},
  };
  return registry;
}

}  // namespace

TLayoutObject ParseLayout(const std::string& text) {
  return Parser(text).Root();
}

const TComponentFactory* FindClass(const std::string& className) {
  const auto& r = Registry();
  auto it = r.find(className);
  return it == r.end() ? nullptr : &it->second;
}

// ---- the reader ----

TLayoutReader::TLayoutReader(TComponent* form, const TClassInfo& info, std::string baseDir)
    : form_(form), info_(info), baseDir_(std::move(baseDir)) {}

// The form is constructed by the caller, so the root object only has to match its class and gives
// it its name.
void TLayoutReader::Read(const TLayoutObject& root) {
  if (root.className != info_.ClassName())
    throw EClassNotFound("Class " + root.className + " not found");
  form_->SetName(root.name);
  ReadObject(root, form_);
  // Loaded runs after the whole tree is read, so a component can rely on its final properties
  // there. Containers come before their contents and the form comes last: for a panel holding a
  // button, panel, button, form.
  for (TComponent* c : created_) c->Loaded();
  form_->Loaded();
}

void TLayoutReader::ReadObject(const TLayoutObject& object, TComponent* component) {
  for (const auto& [name, value] : object.properties) {
    // Fail builds its message from these two, so they are set before SetProperty, which calls back
    // into the reader's conversion methods. A bad value then reads "Error reading Button1.Width:
    // Invalid property value".
    object_ = object.name;
    property_ = name;
    if (!component->SetProperty(name, value, *this)) Fail("Property " + name + " does not exist");
  }
  // Children follow once all properties of their parent are set, even those written below them in
  // the text.
  ReadChildren(object, component);
}

void TLayoutReader::ReadChildren(const TLayoutObject& object, TComponent* parent) {
  for (const TLayoutObject& child : object.children) {
    const TComponentFactory* factory = FindClass(child.className);
    if (!factory) throw EClassNotFound("Class " + child.className + " not found");
    // Each named component needs a field of that name in the form's class; this is checked before
    // the component is created.
    const TClassInfo::Field* field = info_.FindField(child.name);
    if (!field)
      throw EReadError("Error reading " + form_->Name() + ": Field " + info_.ClassName() + "." +
                       child.name + " does not exist");
    // The form is passed as owner at every depth, while the enclosing object becomes the parent
    // through InsertChild.
    TComponent* component = (*factory)(form_);
    component->SetName(child.name);
    if (!field->assign(form_, component))
      throw EReadError("Error reading " + form_->Name() + ": Field " + info_.ClassName() + "." +
                       child.name + " is not a " + child.className);
    created_.push_back(component);
    // Done before ReadObject, so the component already has its parent while its properties are
    // set.
    parent->InsertChild(component);
    ReadObject(child, component);
  }
}

void TLayoutReader::Fail(const std::string& what) const {
  throw EReadError("Error reading " + object_ + "." + property_ + ": " + what);
}

long long TLayoutReader::Integer(const TLayoutValue& value) const {
  if (value.kind != TLayoutValue::Kind::Integer) Fail("Invalid property value");
  return value.integer;
}

const std::string& TLayoutReader::String(const TLayoutValue& value) const {
  if (value.kind != TLayoutValue::Kind::String) Fail("Invalid property value");
  return value.text;
}

const std::string& TLayoutReader::Identifier(const TLayoutValue& value) const {
  if (value.kind != TLayoutValue::Kind::Identifier) Fail("Invalid property value");
  return value.text;
}

// The spelling is case-sensitive: "true" is refused like any other identifier.
bool TLayoutReader::Boolean(const TLayoutValue& value) const {
  const std::string& id = Identifier(value);
  if (id == "True") return true;
  if (id == "False") return false;
  Fail("Invalid property value " + id);
}

const std::vector<std::string>& TLayoutReader::Set(const TLayoutValue& value) const {
  if (value.kind != TLayoutValue::Kind::Set) Fail("Invalid property value");
  return value.items;
}

// The method is looked up in the form's class and bound to the form, even when the property
// belongs to a child component.
std::any TLayoutReader::BindHandler(const TLayoutValue& value) const {
  const std::string& name = Identifier(value);
  const TClassInfo::Method* method = info_.FindMethod(name);
  if (!method) Fail("Method " + name + " does not exist");
  return method->bind(form_);
}

std::string TLayoutReader::ReadFile(const std::string& name) const {
  // The name is appended to baseDir_ as is, so the directory must end with its separator.
  QFile file(QString::fromStdString(baseDir_ + name));
  if (!file.open(QIODevice::ReadOnly)) Fail("Cannot open file " + name);
  QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void ReadLayoutText(TComponent* form, const TClassInfo& info, const std::string& text,
                    const std::string& baseDir) {
  // The text is parsed completely before Read starts, so a syntax error leaves the form untouched.
  TLayoutReader(form, info, baseDir).Read(ParseLayout(text));
}

void ReadLayoutResource(TComponent* form, const TClassInfo& info, const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw EReadError("Resource " + path + " not found");
  QByteArray bytes = file.readAll();
  // Keeps the slash: ":/Unit1.dfm" gives ":/". Without any slash, rfind's npos plus 1 wraps to 0
  // and the directory is empty.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  ReadLayoutText(form, info, std::string(bytes.constData(), static_cast<size_t>(bytes.size())),
                 dir);
}

}  // namespace vcl
