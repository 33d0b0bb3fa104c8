// The memory primitives compilers emit calls to. The image has no C library,
// so it carries its own; the host build uses the C library's.
#include "platform/efi_types.h"

#if !defined(AMTBOOT_HOST)

extern "C" {

void *memcpy(void *dst, const void *src, UINTN n) {
  UINT8 *d = (UINT8 *)dst;
  const UINT8 *s = (const UINT8 *)src;
  while (n--) *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, UINTN n) {
  UINT8 *d = (UINT8 *)dst;
  const UINT8 *s = (const UINT8 *)src;
  if (d == s || n == 0) return dst;
  if (d < s || d >= s + n) {
    while (n--) *d++ = *s++;
  } else {
    d += n;
    s += n;
    while (n--) *--d = *--s;
  }
  return dst;
}

void *memset(void *dst, int value, UINTN n) {
  UINT8 *d = (UINT8 *)dst;
  while (n--) *d++ = (UINT8)value;
  return dst;
}

int memcmp(const void *a, const void *b, UINTN n) {
  const UINT8 *x = (const UINT8 *)a;
  const UINT8 *y = (const UINT8 *)b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return (int)*x - (int)*y;
  return 0;
}

}  // extern "C"

#endif
