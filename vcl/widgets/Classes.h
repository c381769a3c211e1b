#pragma once
// Objects, components, events and the stored form layouts.
//
// A form class publishes its fields and handlers in a TClassInfo table (name -> member). Loading a
// layout creates each stored object as a component of the named class (looked up in the class
// registry), assigns it to the form's field of the same name, sets its properties and binds its
// events to the form's handlers by name. A name that does not resolve raises EClassNotFound or
// EReadError naming it.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vcl/core/SysUtils.h"

namespace vcl {

class TObject {
 public:
  virtual ~TObject() = default;
};

enum TShiftStateFlag : unsigned {
  ssShift = 1u << 0,
  ssAlt = 1u << 1,
  ssCtrl = 1u << 2,
  ssLeft = 1u << 3,
  ssRight = 1u << 4,
  ssMiddle = 1u << 5,
};
using TShiftState = unsigned;  // an or of TShiftStateFlag

enum class TMouseButton { mbLeft, mbRight, mbMiddle };

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TMouseEvent =
    std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;
// Key codes as the classic framework numbers them (VK_ESCAPE, letters and digits as their
// upper-case ASCII code). A handler may set Key to 0 to say it took the key.
using TKeyEvent = std::function<void(TObject* Sender, std::uint16_t& Key, TShiftState Shift)>;
inline constexpr std::uint16_t VK_ESCAPE = 0x1B;
inline constexpr std::uint16_t VK_RETURN = 0x0D;

// Runs an event handler the way the application does: an exception it raises ends the handler and
// is shown in the application's error box; it never reaches the windowing system.
void Dispatch(const std::function<void()>& handler);

// Fires an event if it is bound, through Dispatch.
template <class Event, class... Args>
void Fire(const Event& event, Args&&... args) {
  if (event) Dispatch([&] { event(std::forward<Args>(args)...); });
}

// A stored layout failed to read: a property, field or handler name that does not resolve, a value
// of the wrong kind, or a syntax error.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};

// One value of a stored property: 12, -11, 'text', clBtnFace, True, [fsBold, fsItalic].
struct TLayoutValue {
  enum class Kind { Integer, String, Identifier, Set };
  Kind kind = Kind::Integer;
  long long integer = 0;
  std::string text;                // String and Identifier
  std::vector<std::string> items;  // Set
  int line = 0;
};

// One stored object: `object Name: TClass ... end`.
struct TLayoutObject {
  std::string name, className;
  std::vector<std::pair<std::string, TLayoutValue>> properties;
  std::vector<TLayoutObject> children;
  int line = 0;
};

// Parses layout text; throws EReadError("Line N: ...") on a syntax error.
TLayoutObject ParseLayout(const std::string& text);

class TComponent;
class TLayoutReader;

// The published part of a form class: its class name, fields and handlers.
class TClassInfo {
 public:
  struct Field {
    std::string name;
    // Stores the component in the field; false when it is not of the field's class.
    std::function<bool(TComponent* form, TComponent* component)> assign;
  };
  struct Method {
    std::string name;
    // The handler bound to `form`, as a std::function of its own signature in a std::any.
    std::function<std::any(TComponent* form)> bind;
  };

  explicit TClassInfo(std::string className) : className_(std::move(className)) {}
  const std::string& ClassName() const { return className_; }
  const Field* FindField(const std::string& name) const;
  const Method* FindMethod(const std::string& name) const;

  // Builder for a form class F: Field("Image1", &F::Image1), Method("Button1Click",
  // &F::Button1Click).
  template <class F, class C>
  TClassInfo& Field_(const std::string& name, C* F::*member);
  template <class F, class... A>
  TClassInfo& Method_(const std::string& name, void (F::*member)(A...));

 protected:
  std::string className_;
  std::vector<Field> fields_;
  std::vector<Method> methods_;
};

// Typed builder: TPublished<TForm1>("TForm1").Field("Image1", &TForm1::Image1)...
template <class F>
class TPublished : public TClassInfo {
 public:
  explicit TPublished(std::string className) : TClassInfo(std::move(className)) {}
  template <class C>
  TPublished& Field(const std::string& name, C* F::*member) {
    Field_<F, C>(name, member);
    return *this;
  }
  template <class... A>
  TPublished& Method(const std::string& name, void (F::*member)(A...)) {
    Method_<F, A...>(name, member);
    return *this;
  }
};

class TComponent : public TObject {
 public:
  // The owner frees the component with itself.
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  TComponent* Owner() const { return owner_; }
  // The class name as the layout names it ("TButton").
  virtual std::string ClassName() const = 0;

  // Sets one stored property; false when the component has no property of that name. Values of the
  // wrong kind raise EReadError through `reader`.
  virtual bool SetProperty(const std::string& name, const TLayoutValue& value,
                           TLayoutReader& reader);
  // Called once the whole layout has been read.
  virtual void Loaded() {}
  // The component that stored children become children of (controls: their parent).
  virtual void InsertChild(TComponent* child);

 protected:
  void DestroyComponents();

 private:
  std::string name_;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
};

// Creates components by class name for the layout reader.
using TComponentFactory = std::function<TComponent*(TComponent* owner)>;
// Null when no class of that name is registered.
const TComponentFactory* FindClass(const std::string& className);

// Reads one layout into a form: what a component's SetProperty uses to resolve values.
class TLayoutReader {
 public:
  // `baseDir` is where files named by the layout (a stored picture) are read from: ":/" for the
  // layouts compiled into the program.
  TLayoutReader(TComponent* form, const TClassInfo& info, std::string baseDir);
  void Read(const TLayoutObject& root);

  // Value helpers; each raises EReadError naming the property on a value of the wrong kind.
  long long Integer(const TLayoutValue& value) const;
  const std::string& String(const TLayoutValue& value) const;
  const std::string& Identifier(const TLayoutValue& value) const;
  bool Boolean(const TLayoutValue& value) const;
  const std::vector<std::string>& Set(const TLayoutValue& value) const;
  // Maps an identifier through a table of names; anything else is an error.
  template <class E>
  E Enum(const TLayoutValue& value, std::initializer_list<std::pair<const char*, E>> names) const {
    const std::string& id = Identifier(value);
    for (const auto& [n, e] : names)
      if (id == n) return e;
    Fail("Invalid property value " + id);
  }
  // The form's handler of that name, as an event of type Event.
  template <class Event>
  Event Handler(const TLayoutValue& value) const {
    std::any bound = BindHandler(value);
    if (const Event* e = std::any_cast<Event>(&bound)) return *e;
    Fail("Method " + value.text + " has the wrong parameters");
  }
  // The bytes of a file named by the layout.
  std::string ReadFile(const std::string& name) const;
  // Raises EReadError("Error reading Object.Property: what").
  [[noreturn]] void Fail(const std::string& what) const;

 private:
  std::any BindHandler(const TLayoutValue& value) const;
  void ReadObject(const TLayoutObject& object, TComponent* component);
  void ReadChildren(const TLayoutObject& object, TComponent* parent);
  TComponent* form_;
  const TClassInfo& info_;
  std::string baseDir_;
  std::vector<TComponent*> created_;
  std::string object_, property_;
};

// Reads layout text into a form (tests use small inline layouts); the root object's class must be
// the form's class.
void ReadLayoutText(TComponent* form, const TClassInfo& info, const std::string& text,
                    const std::string& baseDir = ":/");
// Reads a layout compiled into the program (":/Unit1.dfm").
void ReadLayoutResource(TComponent* form, const TClassInfo& info, const std::string& path);

// ---- implementation of the builders ----

template <class F, class C>
TClassInfo& TClassInfo::Field_(const std::string& name, C* F::*member) {
  fields_.push_back(Field{name, [member](TComponent* form, TComponent* c) {
                            C* typed = dynamic_cast<C*>(c);
                            if (!typed) return false;
                            static_cast<F*>(form)->*member = typed;
                            return true;
                          }});
  return *this;
}

template <class F, class... A>
TClassInfo& TClassInfo::Method_(const std::string& name, void (F::*member)(A...)) {
  methods_.push_back(Method{name, [member](TComponent* form) -> std::any {
                              F* f = static_cast<F*>(form);
                              return std::function<void(A...)>([f, member](A... args) {
                                (f->*member)(std::forward<A>(args)...);
                              });
                            }});
  return *this;
}

}  // namespace vcl
