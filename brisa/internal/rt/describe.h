// The machinery behind brisa/describe.h: TypeOf<T>() and the describing
// macros. Code outside the codec includes brisa/describe.h, which documents
// the mapping of C++ types and the macros.
#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisa/internal/rt/layout.h"
#include "brisa/internal/rt/type.h"
#include "brisa/value.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace brisa::rt {

// Declared ahead of its definition at the end of the namespace: AnyValue, the hooks and Fill call
// it, and it in turn needs them through Build.
template <class T>
const TypeRecord* TypeOf();

// A value together with its type description. AnyValue holds the address of
// a value, never the value itself: Value points to a live value of type Type
// (for a pointer type, to the pointer). The value must outlive every use of
// the AnyValue. A null Type means "no value" (encoded as null).
struct AnyValue {
  const TypeRecord* Type = nullptr;
  const void* Value = nullptr;

  // Stores the address of v, so an AnyValue made from a temporary must not be used after the full
  // expression that created it. The type recorded is the static type T.
  template <class T>
  static AnyValue Of(const T& v) {
    return {TypeOf<T>(), &v};
  }
};

namespace detail {

// Carries a type as an empty argument. Overloads of BrisaDescribe can be chosen by T without
// making a T, and argument-dependent lookup also searches the namespace of T.
template <class T>
struct Tag {
  using type = T;
};

// Depends on T so that a static_assert in the last branch of an if constexpr chain fires when that
// branch is instantiated, not when the template is merely parsed.
template <class T>
inline constexpr bool kAlwaysFalse = false;

// ---- Building sessions (type.cc) ----

// Holds the process-wide description lock (recursive: describing one type
// describes its field and element types) for the duration of one build.
// Records built in a session are published (names composed, marked complete)
// only when the outermost session ends, so a type that refers back to one
// still being built is never seen half done by another thread.
class BuildSession {
 public:
  BuildSession();
  ~BuildSession();
  // Not copyable, because constructor and destructor bracket one hold of the lock and a copy would
  // end it a second time.
  BuildSession(const BuildSession&) = delete;
  BuildSession& operator=(const BuildSession&) = delete;

  // Takes `r` for building: false when it is complete or already being built
  // further up this thread's stack (its address is all the caller needs).
  bool Claim(TypeRecord* r);
};

// Keeps a string for the life of the process and returns a view of it.
std::string_view Intern(std::string s);
// Copies fields into storage owned for the life of the process.
const FieldRecord* InternFields(const FieldRecord* f, size_t n);
// Shared op tables that do not depend on the C++ type.
const StringOps* StdStringOps();

// Both functions take the caught exception and are noexcept themselves, since they run in the
// catch blocks of noexcept functions, where a second exception would end the process.
OpStatus StatusOf(std::exception_ptr e) noexcept;
kit::Error HookError(const TypeRecord* t, std::string_view hook, std::exception_ptr e) noexcept;

// Runs fn and turns an exception into a status. The operation tables hold noexcept functions, so
// an exception that got past this point would terminate the program.
template <class Fn>
OpStatus Guarded(Fn&& fn) noexcept {
  try {
    fn();
    return OpStatus::kOk;
  } catch (...) {
    return StatusOf(std::current_exception());
  }
}

// ---- Operations of any constructible type ----

// Copyability that looks into the standard containers: their copy operations
// are declared whatever the element, and fail only when instantiated. A
// record answers for itself (a record holding a container of move-only values
// must delete its copy assignment).
template <class T>
struct DeepCopyable : std::bool_constant<std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>> {};
// A vector answers for its element. std::vector<std::unique_ptr<int>> claims to be copyable, yet
// copying it does not compile; here it yields false, so MakeValueOps leaves the copy operation
// out. Nested containers are resolved by the same recursion.
template <class E, class A>
struct DeepCopyable<std::vector<E, A>> : DeepCopyable<E> {};
template <class E, size_t N>
struct DeepCopyable<std::array<E, N>> : DeepCopyable<E> {};
template <class E>
struct DeepCopyable<std::optional<E>> : DeepCopyable<E> {};
// Copying a map copies its keys as well as its values, so both must be copyable.
template <class K, class V, class C, class A>
struct DeepCopyable<std::map<K, V, C, A>> : std::bool_constant<DeepCopyable<K>::value && DeepCopyable<V>::value> {};
template <class K, class V, class H, class Q, class A>
struct DeepCopyable<std::unordered_map<K, V, H, Q, A>>
    : std::bool_constant<DeepCopyable<K>::value && DeepCopyable<V>::value> {};

// Sets just those operations that T supports. The others keep the value that ValueOps starts with,
// so a user of the table has to allow for an operation that is not there.
template <class T>
ValueOps MakeValueOps() {
  ValueOps ops;
  if constexpr (std::is_default_constructible_v<T>) {
    // Expects raw storage of T's size and alignment, without a live object in it. The parentheses
    // value-initialise, so a scalar starts as zero.
    ops.construct = [](void* p) noexcept { return Guarded([&] { ::new (p) T(); }); };
  }
  if constexpr (std::is_destructible_v<T>) {
    ops.destroy = [](void* p) noexcept { static_cast<T*>(p)->~T(); };
  }
  if constexpr (DeepCopyable<T>::value) {
    // Copies by assignment, so dst must already hold a live T, unlike the storage given to
    // construct.
    ops.copy = [](void* dst, const void* src) noexcept {
      return Guarded([&] { *static_cast<T*>(dst) = *static_cast<const T*>(src); });
    };
  }
  if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
    // The new default is built first and then moved in, so if building it throws, the old value is
    // still in place.
    ops.assign_default = [](void* p) noexcept { return Guarded([&] { *static_cast<T*>(p) = T(); }); };
  }
  return ops;
}

// ---- Hooks ----

template <class T>
struct UnpackSig {
  // The answer for a signature that none of the specialisations below matches, such as a const
  // member function or one with two parameters.
  static constexpr bool kOk = false;
};
// Q is the qualifier at the end of the signature. The first form accepts a parameter of type const
// A&, the second one passed by value. A non-const reference also matches the second form, with A
// being a reference type, and is turned down there by kOk. Arg is the bare parameter type in the
// accepted cases.
#define BRISA_UNPACK_SIG_(Q)                             \
  template <class C, class A>                            \
  struct UnpackSig<kit::Error (C::*)(const A&) Q> {      \
    static constexpr bool kOk = true;                    \
    using Arg = A;                                       \
  };                                                     \
  template <class C, class A>                            \
  struct UnpackSig<kit::Error (C::*)(A) Q> {             \
    static constexpr bool kOk = !std::is_reference_v<A>; \
    using Arg = std::remove_cvref_t<A>;                  \
  };
// noexcept is part of a function's type since C++17, so a member declared noexcept needs
// specialisations of its own.
BRISA_UNPACK_SIG_()
BRISA_UNPACK_SIG_(noexcept)
#undef BRISA_UNPACK_SIG_

template <class T>
concept HasUnpack = requires {
  &T::Unpack;
}
&&UnpackSig<decltype(&T::Unpack)>::kOk;

// The check uses a non-const T, so Held may be a non-const member. The result must be exactly
// AnyValue; a type that merely converts to it does not count.
template <class T>
concept HasHeld = requires(T& v) {
  { v.Held() } -> std::same_as<AnyValue>;
};

template <class T>
concept HasValidate = requires(T& v) {
  { v.Validate() } -> std::same_as<kit::Error>;
};

// The forms below come in pairs. The const variant asks whether the method can be called on a
// const value, the other whether it can be called on a mutable one. A const method satisfies both,
// so SetHooks has to ask for the const variant first.
template <class T>
concept HasConstMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<kit::Result<std::string>>;
};
template <class T>
concept HasMarshalJSON = requires(T& v) {
  { v.MarshalJSON() } -> std::same_as<kit::Result<std::string>>;
};
template <class T>
concept HasConstMarshalText = requires(const T& v) {
  { v.MarshalText() } -> std::same_as<kit::Result<std::string>>;
};
template <class T>
concept HasMarshalText = requires(T& v) {
  { v.MarshalText() } -> std::same_as<kit::Result<std::string>>;
};
// The method must accept a std::string_view and return exactly kit::Error. A bool or void result
// leaves the type without this form.
template <class T>
concept HasConstUnmarshalJSON = requires(const T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<kit::Error>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<kit::Error>;
};
template <class T>
concept HasConstUnmarshalText = requires(const T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<kit::Error>;
};
template <class T>
concept HasUnmarshalText = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<kit::Error>;
};

// The type-erased entry to MarshalJSON or MarshalText, with kJSON choosing the method at compile
// time. T is fixed by the instantiation, so `self` must point to a live T. An exception from the
// hook comes back as an error that names the hook.
template <class T, bool kJSON>
kit::Error MarshalThunk(const TypeRecord* t, const void* self, std::string* out) noexcept {
  try {
    // A form offered only through the address is called on the caller's
    // (mutable) value; the caller vouches for that.
    T* v = const_cast<T*>(static_cast<const T*>(self));
    kit::Result<std::string> r = [&] {
      if constexpr (kJSON) {
        return v->MarshalJSON();
      } else {
        return v->MarshalText();
      }
    }();
    // Returns before `out` is written, so a failing hook leaves the caller's string as it was.
    if (!r) return r.error();
    *out = std::move(*r);
    return {};
  } catch (...) {
    return HookError(t, kJSON ? "MarshalJSON" : "MarshalText", std::current_exception());
  }
}

// The decoding counterpart of MarshalThunk. The hook works directly on *self, and nothing here
// restores the value if it fails halfway.
template <class T, bool kJSON>
kit::Error UnmarshalThunk(const TypeRecord* t, void* self, std::string_view data) noexcept {
  try {
    if constexpr (kJSON) {
      return static_cast<T*>(self)->UnmarshalJSON(data);
    } else {
      return static_cast<T*>(self)->UnmarshalText(data);
    }
  } catch (...) {
    return HookError(t, kJSON ? "UnmarshalJSON" : "UnmarshalText", std::current_exception());
  }
}

// Records which hooks T has, as function pointers in its description. Each form holds how it is
// offered, then the marshal function, then the unmarshal function, one of which stays null. A form
// that T lacks is not touched, and types that are not classes have no methods to look for.
template <class T>
void SetHooks(TypeRecord* r) {
  if constexpr (std::is_class_v<T>) {
    auto& mj = r->forms[static_cast<int>(Form::kMarshalJSON)];
    if constexpr (HasConstMarshalJSON<T>) {
      mj = {Offer::kByValue, &MarshalThunk<T, true>, nullptr};
    } else if constexpr (HasMarshalJSON<T>) {
      mj = {Offer::kByAddress, &MarshalThunk<T, true>, nullptr};
    }
    auto& mt = r->forms[static_cast<int>(Form::kMarshalText)];
    if constexpr (HasConstMarshalText<T>) {
      mt = {Offer::kByValue, &MarshalThunk<T, false>, nullptr};
    } else if constexpr (HasMarshalText<T>) {
      mt = {Offer::kByAddress, &MarshalThunk<T, false>, nullptr};
    }
    auto& uj = r->forms[static_cast<int>(Form::kUnmarshalJSON)];
    if constexpr (HasConstUnmarshalJSON<T>) {
      uj = {Offer::kByValue, nullptr, &UnmarshalThunk<T, true>};
    } else if constexpr (HasUnmarshalJSON<T>) {
      uj = {Offer::kByAddress, nullptr, &UnmarshalThunk<T, true>};
    }
    auto& ut = r->forms[static_cast<int>(Form::kUnmarshalText)];
    if constexpr (HasConstUnmarshalText<T>) {
      ut = {Offer::kByValue, nullptr, &UnmarshalThunk<T, false>};
    } else if constexpr (HasUnmarshalText<T>) {
      ut = {Offer::kByAddress, nullptr, &UnmarshalThunk<T, false>};
    }
    if constexpr (HasValidate<T>) {
      // A lambda without captures converts to a plain function pointer. T is baked into its body,
      // so the table needs no further state.
      r->validate = [](void* self) noexcept -> kit::Error {
        try {
          return static_cast<T*>(self)->Validate();
        } catch (...) {
          return HookError(TypeOf<T>(), "Validate", std::current_exception());
        }
      };
    }
    // HasUnpack takes the address of T::Unpack, so an overloaded Unpack, which has no single
    // address, does not count as a hook.
    if constexpr (HasUnpack<T>) {
      using A = typename UnpackSig<decltype(&T::Unpack)>::Arg;
      // `arg` must point to a live A. The function cannot check this; arg_type, set below, is what
      // tells a caller which type to supply.
      r->own_unpack.fn = [](void* self, const void* arg) noexcept -> kit::Error {
        try {
          return static_cast<T*>(self)->Unpack(*static_cast<const A*>(arg));
        } catch (...) {
          return HookError(TypeOf<T>(), "Unpack", std::current_exception());
        }
      };
      // Last: this may describe A, which may refer back to T.
      r->own_unpack.arg_type = TypeOf<A>();
    }
  }
}

// ---- Container operations ----

template <class V>
const ListOps* MakeListOps() {
  using E = typename V::value_type;
  // Built on the first call for V and kept as a static, so descriptions can hold the pointer for
  // the life of the process.
  static const ListOps ops = [] {
    ListOps o;
    o.size = [](const void* v) noexcept { return static_cast<const V*>(v)->size(); };
    // Gives mutable access even through a const list, so a caller that holds the list for reading
    // must not write through it.
    o.data = [](const void* v) noexcept -> void* { return const_cast<E*>(static_cast<const V*>(v)->data()); };
    // Growing a list needs a default element. For an element type without one, neither function is
    // set.
    if constexpr (std::is_default_constructible_v<E>) {
      o.resize = [](void* v, size_t n) noexcept { return Guarded([&] { static_cast<V*>(v)->resize(n); }); };
      // Returns the address of the new last element, or null if growing fails. Growing may move
      // the storage, so element addresses taken earlier must be fetched again.
      o.append_default = [](void* v) noexcept -> void* {
        try {
          return &static_cast<V*>(v)->emplace_back();
        } catch (...) {
          return nullptr;
        }
      };
    }
    o.reserve = [](void* v, size_t n) noexcept { return Guarded([&] { static_cast<V*>(v)->reserve(n); }); };
    o.clear = [](void* v) noexcept { static_cast<V*>(v)->clear(); };
    return o;
  }();
  return &ops;
}

// The table is static for each map type, and `ordered` is read just on the first call for M. Fill
// passes the map type's own kOrdered, so the value cannot differ from one call to the next.
template <class M>
const MapOps* MakeMapOps(bool ordered) {
  using K = typename M::key_type;
  using It = typename M::const_iterator;
  // The two iterators live inside the raw bytes of the caller's MapIterator, which avoids an
  // allocation for each walk.
  struct State {
    It cur;
    It end;
  };
  // State must fit the buffer in size and alignment. It must also need no destructor, because
  // nothing ends its life when the MapIterator goes away.
  static_assert(sizeof(State) <= sizeof(MapIterator::state));
  static_assert(alignof(State) <= alignof(MapIterator));
  static_assert(std::is_trivially_destructible_v<State>);
  static const MapOps ops = [ordered] {
    MapOps o;
    o.ordered = ordered;
    o.size = [](const void* m) noexcept { return static_cast<const M*>(m)->size(); };
    o.begin = [](const void* m, MapIterator* it) noexcept {
      const M* map = static_cast<const M*>(m);
      State* s = ::new (it->state) State{map->begin(), map->end()};
      // A null Key marks the end of the walk, so an empty map is at its end right after begin.
      if (s->cur == s->end) {
        it->Key = nullptr;
        it->Value = nullptr;
      } else {
        // Key and Value point into the map itself, so they are good just as long as the element
        // stays in the map.
        it->Key = &s->cur->first;
        it->Value = const_cast<typename M::mapped_type*>(&s->cur->second);
      }
    };
    o.next = [](MapIterator* it) noexcept {
      // State was created by placement new in a byte buffer, so std::launder is needed to get a
      // usable pointer to it.
      State* s = std::launder(reinterpret_cast<State*>(it->state));
      // At the end the iterator is not moved, so a further call leaves Key null instead of
      // stepping past the end.
      if (s->cur != s->end) ++s->cur;
      if (s->cur == s->end) {
        it->Key = nullptr;
        it->Value = nullptr;
      } else {
        it->Key = &s->cur->first;
        it->Value = const_cast<typename M::mapped_type*>(&s->cur->second);
      }
    };
    o.find = [](const void* m, const void* key) noexcept -> void* {
      try {
        const M* map = static_cast<const M*>(m);
        // `key` must point to a live K. The result is the address of the mapped value, and null
        // stands both for a missing key and for a lookup that threw.
        auto it = map->find(*static_cast<const K*>(key));
        if (it == map->end()) return nullptr;
        return const_cast<typename M::mapped_type*>(&it->second);
      } catch (...) {
        return nullptr;  // a throwing hash or comparison
      }
    };
    if constexpr (std::is_default_constructible_v<typename M::mapped_type>) {
      o.insert_or_assign = [](void* m, const void* key) noexcept -> void* {
        try {
          // Uses operator[]: a new key gets a default value, while a known key keeps the value it
          // has. The result is the address of that value, or null if the insertion threw.
          return &(*static_cast<M*>(m))[*static_cast<const K*>(key)];
        } catch (...) {
          return nullptr;
        }
      };
    }
    o.reserve = [](void* m, size_t n) noexcept {
      // std::map has no reserve. The size is a hint there, so it is dropped and success is
      // reported.
      if constexpr (requires(M & x) { x.reserve(n); }) {
        return Guarded([&] { static_cast<M*>(m)->reserve(n); });
      } else {
        (void)m;
        (void)n;
        return OpStatus::kOk;
      }
    };
    o.clear = [](void* m) noexcept { static_cast<M*>(m)->clear(); };
    return o;
  }();
  return &ops;
}

// Puts a new default E into the pointer x (replacing what it held); its
// address, or null when constructing it throws.
template <class P, PointerForm kForm, class E>
void* EmplacePointee(P& x) noexcept {
  try {
    // The forms differ when construction throws. An optional destroys its old value before
    // building the new one and ends up empty, while the smart pointers build the new object first
    // and keep the old one.
    if constexpr (kForm == PointerForm::kOptional) {
      return &x.emplace();
    } else if constexpr (kForm == PointerForm::kUnique) {
      x = std::make_unique<E>();
      return x.get();
    } else {
      x = std::make_shared<E>();
      return x.get();
    }
  } catch (...) {
    return nullptr;
  }
}

// One table for each pointer type, which lets the codec handle the three pointer forms through the
// same functions. E is passed with its const, if it has one, because that decides below whether
// new pointees can be made.
template <class P, PointerForm kForm, class E>
const PointerOps* MakePointerOps() {
  static const PointerOps ops = [] {
    PointerOps o;
    o.form = kForm;
    o.is_null = [](const void* p) noexcept { return !*static_cast<const P*>(p); };
    o.reset = [](void* p) noexcept { static_cast<P*>(p)->reset(); };
    if constexpr (kForm == PointerForm::kOptional) {
      o.deref = [](const void* p) noexcept -> void* {
        // Dereferencing an empty optional is undefined, so emptiness is tested first. The smart
        // pointers below need no test, as get() gives null by itself.
        const P& x = *static_cast<const P*>(p);
        return x ? const_cast<E*>(&*x) : nullptr;
      };
    } else {
      o.deref = [](const void* p) noexcept -> void* {
        return const_cast<std::remove_const_t<E>*>(static_cast<const P*>(p)->get());
      };
    }
    // Both functions create a default pointee for the caller to fill, which makes no sense for a
    // const pointee and is impossible without a default constructor.
    if constexpr (std::is_default_constructible_v<E> && !std::is_const_v<E>) {
      o.emplace = [](void* p) noexcept -> void* { return EmplacePointee<P, kForm, E>(*static_cast<P*>(p)); };
      o.ensure = [](void* p) noexcept -> void* {
        P& x = *static_cast<P*>(p);
        // A pointee that is already there is kept along with its contents. This is the difference
        // from emplace, which replaces it.
        if (x) return &*x;
        return EmplacePointee<P, kForm, E>(x);
      };
    }
    return o;
  }();
  return &ops;
}

// ---- Type classification ----

template <class T>
struct IsStdArray : std::false_type {};
// Keeps the element type and length within reach of Fill, which has just the array type T to work
// from.
template <class E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {
  using Elem = E;
  static constexpr size_t kLen = N;
};
template <class T>
struct IsStdVector : std::false_type {};
template <class E, class A>
struct IsStdVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {
  // std::map walks its keys in sorted order. The flag ends up in MapOps::ordered, where code
  // without knowledge of the C++ type can read it.
  static constexpr bool kOrdered = true;
};
template <class K, class V, class H, class Q, class A>
struct IsStdMap<std::unordered_map<K, V, H, Q, A>> : std::true_type {
  static constexpr bool kOrdered = false;
};
// Tells Fill whether T is one of the three pointer forms and, if so, which one and what it points
// to.
template <class T>
struct PtrClass {
  static constexpr bool kIs = false;
};
template <class E>
struct PtrClass<std::optional<E>> {
  static constexpr bool kIs = true;
  static constexpr PointerForm kForm = PointerForm::kOptional;
  using Elem = E;
};
// Written with one argument, this matches the default deleter. A unique_ptr with a deleter of its
// own is treated like an ordinary class and needs its own description.
template <class E>
struct PtrClass<std::unique_ptr<E>> {
  static constexpr bool kIs = true;
  static constexpr PointerForm kForm = PointerForm::kUnique;
  using Elem = E;
};
template <class E>
struct PtrClass<std::shared_ptr<E>> {
  static constexpr bool kIs = true;
  static constexpr PointerForm kForm = PointerForm::kShared;
  using Elem = E;
};
template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

// Declared early because the concept below names it in its parameter list.
template <class T>
class Describer;

// BrisaDescribe is found by argument-dependent lookup through Tag<T>. The description must
// therefore stand in T's namespace and be visible before TypeOf<T> is first instantiated.
template <class T>
concept HasDescription = requires(Describer<T>& d) {
  BrisaDescribe(Tag<T>{}, d);
};

void SetBase(TypeRecord* r, size_t size, size_t align);
// States of TypeRecord::state.
inline constexpr uint8_t kStateEmpty = 0;
// The numbers do not follow the course of a build: a record goes from building (1) to filled (3)
// and then to complete (2). States must be compared for equality, not by size.
inline constexpr uint8_t kStateBuilding = 1;  // Fill is on this thread's stack
inline constexpr uint8_t kStateComplete = 2;  // published
inline constexpr uint8_t kStateFilled = 3;    // filled, published when the session ends
// True while the description's own facts (PtrData in particular) are not yet
// known: it is being built further up this thread's stack.
inline bool IsBuilding(const TypeRecord* t) { return t->state.load(std::memory_order_relaxed) == kStateBuilding; }
void SetScalar(TypeRecord* r, Kind k, std::string_view name);

// The default answer for kinds that are not scalars. It sends Describer::As on to its branches for
// strings and the other kinds.
template <Kind K>
struct KindLayout {
  static constexpr bool kScalar = false;
};
// Ties a scalar kind to the C++ type whose size and alignment As demands of a type described as
// that kind.
#define BRISA_KIND_LAYOUT_(K, C)          \
  template <>                             \
  struct KindLayout<Kind::K> {            \
    static constexpr bool kScalar = true; \
    using Type = C;                       \
  };
// kInt and kInt64 name different C++ types on purpose: on 64-bit Linux int64_t is long, which is
// distinct from long long although both have eight bytes.
BRISA_KIND_LAYOUT_(kBool, bool)
BRISA_KIND_LAYOUT_(kInt, long long)
BRISA_KIND_LAYOUT_(kInt8, int8_t)
BRISA_KIND_LAYOUT_(kInt16, int16_t)
BRISA_KIND_LAYOUT_(kInt32, int32_t)
BRISA_KIND_LAYOUT_(kInt64, int64_t)
BRISA_KIND_LAYOUT_(kUint, unsigned long long)
BRISA_KIND_LAYOUT_(kUint8, uint8_t)
BRISA_KIND_LAYOUT_(kUint16, uint16_t)
BRISA_KIND_LAYOUT_(kUint32, uint32_t)
BRISA_KIND_LAYOUT_(kUint64, uint64_t)
BRISA_KIND_LAYOUT_(kUintptr, uintptr_t)
BRISA_KIND_LAYOUT_(kFloat32, float)
BRISA_KIND_LAYOUT_(kFloat64, double)
BRISA_KIND_LAYOUT_(kComplex64, std::complex<float>)
BRISA_KIND_LAYOUT_(kComplex128, std::complex<double>)
#undef BRISA_KIND_LAYOUT_

// What the description macros call. One instance per build of T.
template <class T>
class Describer {
 public:
  // Facts go straight into the record `r`, except the fields, which are gathered in fields_ until
  // Finish stores them. The description has to run to its end before Finish is called.
  explicit Describer(TypeRecord* r) : r_(r) {}

  // BRISA_DESCRIBE_BEGIN.
  void Record(std::string_view name) {
    r_->KindFlags = static_cast<uint8_t>(Kind::kRecord);
    r_->Flags |= kFlagNamed;
    r_->name = name;
    // Tells Finish that there are fields to store. As, Opaque and Interface leave it false, so
    // Finish does not overwrite the PtrData they set.
    record_ = true;
  }

  // BRISA_FIELD / BRISA_EMBED / BRISA_PRIVATE_FIELD.
  template <class F>
  void Field(std::string_view name, size_t offset, std::string_view tag, bool exported, bool embedded) {
    static_assert(!std::is_reference_v<F>, "brisa: reference members cannot be described");
    using U = std::remove_cv_t<F>;
    FieldRecord f;
    f.Name = name;
    f.Offset = offset;
    f.Tag = tag;
    f.Exported = exported;
    f.Embedded = embedded;
    // May build the field's type first, and through it come back to T. In that case the result is
    // the address of a record that is not filled yet, which is enough to store here.
    f.Type = TypeOf<U>();
    fields_.push_back(f);
  }

  // BRISA_DESCRIBE_AS: T has the layout of kind K and is described as it.
  template <Kind K>
  void As(std::string_view name) {
    if constexpr (KindLayout<K>::kScalar) {
      using C = typename KindLayout<K>::Type;
      // The codec will treat the bytes of T as a C, so both must agree in size and alignment. A
      // struct holding one int32_t passes for kInt32 and fails for kInt64, with 4 bytes against 8.
      static_assert(sizeof(T) == sizeof(C) && alignof(T) == alignof(C) && std::is_standard_layout_v<T> &&
                        std::is_trivially_copyable_v<T>,
                    "brisa: BRISA_DESCRIBE_AS of a scalar kind needs a trivially copyable "
                    "standard-layout type of the scalar's size and alignment");
      SetScalar(r_, K, name);
    } else if constexpr (K == Kind::kString) {
      // Equal size and standard layout together put the string at the very start of T, so string
      // operations written for std::string work on the address of a T.
      static_assert(sizeof(T) == sizeof(std::string) && std::is_standard_layout_v<T>,
                    "brisa: BRISA_DESCRIBE_AS(..., String, ...) needs a standard-layout type "
                    "whose only member is a std::string");
      r_->KindFlags = static_cast<uint8_t>(Kind::kString);
      r_->Flags |= kFlagNamed;
      r_->name = name;
      r_->PtrData = sizeof(T);
      r_->str_ops = StdStringOps();
    } else if constexpr (K == Kind::kQueue || K == Kind::kFunction || K == Kind::kRawPointer) {
      // These kinds get a name and a size but no operation table. PtrData covers the full size, as
      // nothing is known about the contents.
      r_->KindFlags = static_cast<uint8_t>(K);
      r_->Flags |= kFlagNamed;
      r_->name = name;
      r_->PtrData = sizeof(T);
    } else {
      static_assert(kAlwaysFalse<Tag<T>>,
                    "brisa: BRISA_DESCRIBE_AS supports scalar kinds, String, Queue, Function "
                    "and RawPointer; describe records with BRISA_DESCRIBE_BEGIN");
    }
  }

  // BRISA_DESCRIBE_OPAQUE.
  void Opaque(std::string_view name) {
    r_->KindFlags = static_cast<uint8_t>(Kind::kRecord);
    r_->Flags |= kFlagNamed;
    r_->name = name;
    // Separates this type from a record that really has no fields. Its inside is undescribed, so
    // the full size is counted as PtrData.
    r_->opaque = true;
    r_->PtrData = sizeof(T);
  }

  // BRISA_DESCRIBE_INTERFACE.
  void Interface(std::string_view name, uint32_t num_methods) {
    r_->KindFlags = static_cast<uint8_t>(Kind::kInterface);
    r_->Flags |= kFlagNamed;
    r_->name = name;
    r_->num_methods = num_methods;
    r_->PtrData = sizeof(T);
    if constexpr (HasHeld<T>) {
      // Asks the value what it holds at run time. If Held throws, the result has a null Type and
      // reads as no value.
      r_->held = [](void* self) noexcept -> AnyValue {
        try {
          return static_cast<T*>(self)->Held();
        } catch (...) {
          return {};
        }
      };
    }
  }

  void Finish() {
    // Kinds other than records have set their facts already and must keep them.
    if (!record_) return;
    uintptr_t ptrdata = 0;
    for (const FieldRecord& f : fields_) {
      // A field type still being built further up the stack owns storage
      // (a record cannot hold itself by value), so count it as references.
      uintptr_t p = IsBuilding(f.Type) ? f.Type->Size : f.Type->PtrData;
      // PtrData ends where the last field with references ends. A field at offset 8 with PtrData
      // 24 gives 32, and a later field with PtrData 0 does not raise it.
      if (p > 0) ptrdata = std::max<uintptr_t>(ptrdata, f.Offset + p);
    }
    r_->PtrData = ptrdata;
    // The describer is gone once Fill leaves this branch, while the record lives for the process,
    // so the fields are copied into lasting storage.
    r_->fields = InternFields(fields_.data(), fields_.size());
    r_->num_fields = static_cast<uint32_t>(fields_.size());
  }

 private:
  TypeRecord* r_;
  bool record_ = false;
  std::vector<FieldRecord> fields_;
};

template <class T>
void Fill(TypeRecord* r) {
  // Size, operations and hooks are set before the kind is known, since they follow from T alone.
  // The chain below then settles the kind, and the first branch that matches wins.
  SetBase(r, sizeof(T), alignof(T));
  r->value_ops = MakeValueOps<T>();
  SetHooks<T>(r);

  // Tested before the built-in cases, so a type's own description takes precedence. An enum with a
  // BrisaDescribe, for example, does not reach the enum branch.
  if constexpr (HasDescription<T>) {
    Describer<T> d(r);
    BrisaDescribe(Tag<T>{}, d);
    d.Finish();
  } else if constexpr (std::is_same_v<T, bool>) {
    SetScalar(r, Kind::kBool, "bool");
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char>) {
    // Plain char is a type of its own in C++, distinct from signed char, and is treated as a
    // signed byte whatever its signedness on the platform.
    SetScalar(r, Kind::kInt8, "int8");
  } else if constexpr (std::is_same_v<T, unsigned char>) {
    SetScalar(r, Kind::kUint8, "uint8");
  } else if constexpr (std::is_same_v<T, int16_t>) {
    SetScalar(r, Kind::kInt16, "int16");
  } else if constexpr (std::is_same_v<T, int32_t>) {
    SetScalar(r, Kind::kInt32, "int32");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    SetScalar(r, Kind::kInt64, "int64");
  } else if constexpr (std::is_same_v<T, long long>) {
    // Reached just where int64_t is not long long. The two then have the same size but are
    // described as different kinds; the same holds for the unsigned pair below.
    SetScalar(r, Kind::kInt, "int");
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    SetScalar(r, Kind::kUint16, "uint16");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    SetScalar(r, Kind::kUint32, "uint32");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    SetScalar(r, Kind::kUint64, "uint64");
  } else if constexpr (std::is_same_v<T, unsigned long long>) {
    SetScalar(r, Kind::kUint, "uint");
  } else if constexpr (std::is_same_v<T, float>) {
    SetScalar(r, Kind::kFloat32, "float32");
  } else if constexpr (std::is_same_v<T, double>) {
    SetScalar(r, Kind::kFloat64, "float64");
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    SetScalar(r, Kind::kComplex64, "complex64");
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    SetScalar(r, Kind::kComplex128, "complex128");
  } else if constexpr (std::is_enum_v<T>) {
    // The underlying kind's description gives kind and name.
    const TypeRecord* u = TypeOf<std::underlying_type_t<T>>();
    // An enum appears as its underlying integer, name included: one based on int32_t reads as
    // "int32". Size and operations were set above from the enum itself.
    r->KindFlags = u->KindFlags;
    r->Flags = u->Flags;
    r->name = u->name;
  } else if constexpr (std::is_same_v<T, std::string>) {
    r->KindFlags = static_cast<uint8_t>(Kind::kString);
    r->Flags |= kFlagNamed;
    r->name = "string";
    r->PtrData = sizeof(T);
    r->str_ops = StdStringOps();
  } else if constexpr (std::is_same_v<T, Number>) {
    // StdStringOps works on std::string, so a Number must consist of exactly one string for its
    // address to serve as the string's.
    static_assert(sizeof(Number) == sizeof(std::string) && std::is_standard_layout_v<Number>);
    r->KindFlags = static_cast<uint8_t>(Kind::kString);
    r->Flags |= kFlagNamed;
    r->name = "brisa.Number";
    r->PtrData = sizeof(T);
    r->str_ops = StdStringOps();
  } else if constexpr (std::is_same_v<T, kit::Duration>) {
    // Described as an integer kind under a name of its own, which requires the duration to be a
    // plain eight-byte value.
    static_assert(sizeof(kit::Duration) == 8 && std::is_standard_layout_v<kit::Duration>);
    SetScalar(r, Kind::kInt64, "time.Duration");
  } else if constexpr (std::is_same_v<T, Value>) {
    r->KindFlags = static_cast<uint8_t>(Kind::kInterface);
    r->name = "interface {}";
    r->PtrData = sizeof(T);
  } else if constexpr (std::is_same_v<T, void*>) {
    // kKindDirect shares a byte with the kind, so the two are combined here, and the kind has to
    // be read apart from the flag.
    r->KindFlags = static_cast<uint8_t>(Kind::kRawPointer) | kKindDirect;
    r->Flags |= kFlagNamed;
    r->name = "rawptr";
    r->PtrData = sizeof(T);
  } else if constexpr (IsStdVector<T>::value) {
    using E = typename T::value_type;
    static_assert(!std::is_same_v<E, bool>,
                  "brisa: std::vector<bool> has no contiguous elements; use "
                  "std::vector<uint8_t> or std::vector<char>");
    static_assert(sizeof(T) == kVectorBytes);
    r->KindFlags = static_cast<uint8_t>(Kind::kList);
    r->PtrData = sizeof(T);
    r->lst_ops = MakeListOps<T>();
    // Describing the element can lead back to this list, for instance in a record that holds a
    // vector of itself. Kind and operations are set by then, and just the element is still open.
    r->elem = TypeOf<E>();
  } else if constexpr (IsStdArray<T>::value) {
    using E = typename IsStdArray<T>::Elem;
    constexpr size_t kN = IsStdArray<T>::kLen;
    // A zero-length std::array still has a size of its own, so the product rule is checked for
    // non-empty arrays.
    static_assert(kN == 0 || sizeof(T) == kN * sizeof(E));
    r->KindFlags = static_cast<uint8_t>(Kind::kArray);
    r->len = kN;
    const TypeRecord* e = TypeOf<E>();
    r->elem = e;
    // An element still being built has no PtrData yet, so its full size is taken in its place.
    uintptr_t ep = IsBuilding(e) ? sizeof(E) : e->PtrData;
    // Reaches to the last reference in the last element. Three elements of 16 bytes with PtrData 8
    // give 2 * 16 + 8 = 40; no elements or no references give 0.
    r->PtrData = (kN == 0 || ep == 0) ? 0 : (kN - 1) * sizeof(E) + ep;
  } else if constexpr (IsStdMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    // The cast is valid because Storage picks MapTypeRecord for exactly those types that IsStdMap
    // accepts. The two tests must stay in step.
    auto* m = static_cast<MapTypeRecord*>(r);
    r->KindFlags = static_cast<uint8_t>(Kind::kMap);
    r->PtrData = sizeof(T);
    r->mp_ops = MakeMapOps<T>(IsStdMap<T>::kOrdered);
    m->KeySize = sizeof(K);
    m->ElemSize = sizeof(V);
    // Key and element are stored twice, in the fields that the general record has and in those of
    // the map record, and must name the same types.
    r->key = m->MapKey = TypeOf<K>();
    r->elem = m->MapElem = TypeOf<V>();
  } else if constexpr (PtrClass<T>::kIs) {
    using E = std::remove_const_t<typename PtrClass<T>::Elem>;
    constexpr PointerForm kForm = PtrClass<T>::kForm;
    r->KindFlags = static_cast<uint8_t>(Kind::kPointer);
    if constexpr (kForm == PointerForm::kUnique) {
      // Marks a pointer that is nothing but one machine word. shared_ptr and optional do not get
      // the flag.
      if (sizeof(T) == sizeof(void*)) r->KindFlags |= kKindDirect;
    }
    // Gets the pointee type with its const, so that a pointer to const has no emplace or ensure.
    // The description below uses the type without const.
    r->ptr_ops = MakePointerOps<T, kForm, typename PtrClass<T>::Elem>();
    // For a node that owns the next node through a unique_ptr, this returns the node's record
    // while it is still being built. Storing the address is enough; its contents must not be
    // relied on yet.
    const TypeRecord* e = TypeOf<E>();
    r->elem = e;
    if constexpr (kForm == PointerForm::kOptional) {
      // The pointee lives inside the optional.
      bool refs = IsBuilding(e) || e->PtrData != 0;
      // The reference bytes lie somewhere inside the optional, so the count is all or nothing. A
      // pointee still being built counts as having some.
      r->PtrData = refs ? sizeof(T) : 0;
    } else {
      r->PtrData = sizeof(T);
    }
  } else if constexpr (IsStdFunction<T>::value) {
    r->KindFlags = static_cast<uint8_t>(Kind::kFunction);
    r->name = "func";
    r->PtrData = sizeof(T);
  } else if constexpr (std::is_class_v<T>) {
    // A class that reached this point matched no branch above, so compilation stops with a hint on
    // how to describe it.
    static_assert(kAlwaysFalse<Tag<T>>,
                  "brisa::rt::TypeOf: this class has no type description; describe it with "
                  "BRISA_DESCRIBE_BEGIN/BRISA_FIELD/BRISA_DESCRIBE_END (or BRISA_DESCRIBE_AS / "
                  "BRISA_DESCRIBE_OPAQUE) in its own namespace, after its declaration");
  } else {
    static_assert(kAlwaysFalse<Tag<T>>,
                  "brisa::rt::TypeOf: this type has no type description (supported: bool, "
                  "fixed-width integers, float, double, std::string, std::vector, std::array, "
                  "std::map, std::unordered_map, std::optional, std::unique_ptr, "
                  "std::shared_ptr, brisa::Value, kit::Duration and described records)");
  }
}

// Holds one record for each type. constinit makes it exist before any dynamic initialiser runs,
// which is why TypeOf can be called that early, and inline gives all translation units the same
// address.
template <class T>
struct Storage {
  using Record = std::conditional_t<IsStdMap<T>::value, MapTypeRecord, TypeRecord>;
  constinit static inline Record record{};
};

template <class T>
[[gnu::noinline]] void Build(TypeRecord* r) {
  // The session must begin before Claim, which reads and changes the state under its lock. Fill
  // calls TypeOf for other types and so opens nested sessions on the same thread.
  BuildSession session;
  // Another thread may have finished the type while this one waited for the lock, or this thread
  // may already be filling it further up the stack.
  if (!session.Claim(r)) return;
  Fill<T>(r);
  // Relaxed is enough, because filled does not release the record to other threads: their check in
  // TypeOf looks for complete and otherwise goes through the lock.
  r->state.store(kStateFilled, std::memory_order_relaxed);
}

}  // namespace detail

// The description of T (cv-qualifiers ignored). The same pointer for the
// life of the process; safe to call from any thread, at any time (also
// during static initialisation).
template <class T>
const TypeRecord* TypeOf() {
  using U = std::remove_cv_t<T>;
  // References carry no storage of their own to describe, so T must be named without one.
  static_assert(!std::is_reference_v<U>, "brisa::rt::TypeOf of a reference type");
  if constexpr (std::is_pointer_v<U> && !std::is_void_v<std::remove_pointer_t<U>>) {
    // A raw pointer has no Storage here; its description is obtained from that of its pointee. A
    // pointer to a pointer goes through this line twice, once for each level.
    return TypeOf<std::remove_pointer_t<U>>()->PtrTo();
  } else {
    using V = std::conditional_t<std::is_pointer_v<U>, void*, U>;
    TypeRecord* r = &detail::Storage<V>::record;
    // The acquire load lets a thread that finds the record complete read it without taking the
    // lock. Any other state goes the slow way through Build.
    if (r->state.load(std::memory_order_acquire) != detail::kStateComplete) {
      detail::Build<V>(r);
    }
    // On a thread that is building this very type the record may still be unfinished at this
    // point. Its address is final either way.
    return r;
  }
}

}  // namespace brisa::rt

// ---- Description macros ----

#define BRISA_DESCRIBE_FRIEND(Type) \
  friend void BrisaDescribe(::brisa::rt::detail::Tag<Type>, ::brisa::rt::detail::Describer<Type>&)

// offsetof of a member of a class that is not standard-layout (e.g. one
// holding a std::optional) is well defined on this compiler for classes
// without virtual bases; the warning is silenced for the description body.
#define BRISA_DESCRIBE_BEGIN(Type, Name)                                                                             \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") inline void BrisaDescribe( \
      ::brisa::rt::detail::Tag<Type>, ::brisa::rt::detail::Describer<Type>& brisa_describer) {                       \
    using BrisaSelf [[maybe_unused]] = Type;                                                                         \
    brisa_describer.Record(Name);

// Exported and not embedded. The member name is turned into text for the field name, which serves
// as the key when the annotation gives none.
#define BRISA_FIELD(Member, TagText) \
  brisa_describer.Field<decltype(BrisaSelf::Member)>(#Member, offsetof(BrisaSelf, Member), TagText, true, false);

// Differs from BRISA_FIELD in the embedded flag alone. That flag lets the resolver promote the
// member's fields when TagText gives it no key.
#define BRISA_EMBED(Member, TagText) \
  brisa_describer.Field<decltype(BrisaSelf::Member)>(#Member, offsetof(BrisaSelf, Member), TagText, true, true);

// Takes no annotation, as the resolver skips the member before reading one. It is still part of
// the record, so its references count in PtrData.
#define BRISA_PRIVATE_FIELD(Member) \
  brisa_describer.Field<decltype(BrisaSelf::Member)>(#Member, offsetof(BrisaSelf, Member), "", false, false);

// Closes the function body that BRISA_DESCRIBE_BEGIN opened and restores the warning state it
// saved, so the two must be used as a pair.
#define BRISA_DESCRIBE_END() \
  }                          \
  _Pragma("GCC diagnostic pop")

// KindName is appended to a k, so Int32 selects Kind::kInt32. The text Name becomes the type's
// name and is stored as a view, so it should be a literal.
#define BRISA_DESCRIBE_AS(Type, KindName, Name)                                                                      \
  inline void BrisaDescribe(::brisa::rt::detail::Tag<Type>, ::brisa::rt::detail::Describer<Type>& brisa_describer) { \
    brisa_describer.As<::brisa::rt::Kind::k##KindName>(Name);                                                        \
  }

// A complete description by itself, with no closing macro. The function is inline so that it can
// stand in a header included in several places.
#define BRISA_DESCRIBE_OPAQUE(Type, Name)                                                                            \
  inline void BrisaDescribe(::brisa::rt::detail::Tag<Type>, ::brisa::rt::detail::Describer<Type>& brisa_describer) { \
    brisa_describer.Opaque(Name);                                                                                    \
  }

// NumMethods is taken as given and not checked against Type. The way to the held value is added
// separately, if Type has a suitable Held.
#define BRISA_DESCRIBE_INTERFACE(Type, Name, NumMethods)                                                             \
  inline void BrisaDescribe(::brisa::rt::detail::Tag<Type>, ::brisa::rt::detail::Describer<Type>& brisa_describer) { \
    brisa_describer.Interface(Name, NumMethods);                                                                     \
  }
