// The few standard-library vocabulary helpers driver code needs, written for
// the freestanding build: Move, Forward, Exchange and Swap.
#ifndef AMTBOOT_SUPPORT_UTILITY_H
#define AMTBOOT_SUPPORT_UTILITY_H

template <class T>
struct RemoveReference {
  using Type = T;
};
template <class T>
struct RemoveReference<T &> {
  using Type = T;
};
template <class T>
struct RemoveReference<T &&> {
  using Type = T;
};

// Casts to an rvalue so the value can be moved from; the object itself is
// left as its move constructor or move assignment leaves it.
template <class T>
constexpr typename RemoveReference<T>::Type &&Move(T &&value) {
  return static_cast<typename RemoveReference<T>::Type &&>(value);
}

// Perfect forwarding for templates that pass arguments on.
template <class T>
constexpr T &&Forward(typename RemoveReference<T>::Type &value) {
  return static_cast<T &&>(value);
}
template <class T>
constexpr T &&Forward(typename RemoveReference<T>::Type &&value) {
  return static_cast<T &&>(value);
}

// Stores replacement in target and returns target's old value.
template <class T, class U = T>
constexpr T Exchange(T &target, U &&replacement) {
  T old = Move(target);
  target = Forward<U>(replacement);
  return old;
}

template <class T>
constexpr void Swap(T &a, T &b) {
  T tmp = Move(a);
  a = Move(b);
  b = Move(tmp);
}

#endif
