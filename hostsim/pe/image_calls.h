// Calls from the host platform into the code of a loaded image (an entry
// point, an event notification, a key notification the image registered),
// and host exceptions that end a boot while the image's code is on the stack.
//
// The host ends a boot, or an image's run, by throwing (BootEnded from
// ResetSystem or an OS loader taking over, Images' exit from Exit). When that
// happens inside a service the image called, the exception has to pass the
// image's frames, which carry no host unwind information: the image is
// freestanding code without exceptions, for which a call that does not
// return (ResetSystem, Exit) simply abandons its frames, as on real firmware.
//
// So every loaded image's code range is registered with the unwinder as one
// frame description whose personality routine catches what reaches it: the
// host frames between the throw and the image (the services the image called)
// are unwound normally, with their destructors; the image's frames are
// abandoned; and the exception is thrown again from the innermost
// CallIntoImage, which made the host's call into the image, so that the host
// frames around it unwind normally too and the exception reaches its handler.
//
// A host call into an image that does not pass through CallIntoImage still
// works; only an exception raised under it ends at the next CallIntoImage
// outward (skipping the host frames in between), or, with none, stops the
// process with a message.
#ifndef AMTBOOT_HOSTSIM_PE_IMAGE_CALLS_H
#define AMTBOOT_HOSTSIM_PE_IMAGE_CALLS_H

#include <setjmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace hostsim {

class LoadedPe;

struct ImageCallRecord {
  sigjmp_buf resume;
  std::exception_ptr pending;
  ImageCallRecord *outer = nullptr;
};

// The innermost call into an image still running, or null.
ImageCallRecord *&InnermostImageCall();

// Registers [code, code + size) as image code with the unwinder; returns a
// token for UnregisterImageCode.
void *RegisterImageCode(const uint8_t *code, size_t size);
void UnregisterImageCode(void *token);

// What the watchdog of spinning programs watches (image_hardware.h): how
// many calls into image code are running, and a count of the things a
// program does that the host sees (a service call, a trapped instruction).
std::atomic<unsigned> &ImageCallsRunning();
// Called with true when the first call into image code begins (none was
// running) and with false when the last one ends, on the calling thread
// (the TSC trap is on only while image code runs: processes the host
// starts must not inherit it).
void SetImageCallObserver(void (*observer)(bool running));
void EnterImageCall();
void LeaveImageCall();
std::atomic<uint64_t> &ImageProgress();
inline void NoteImageProgress() { ImageProgress().fetch_add(1, std::memory_order_relaxed); }

// Runs call() (which calls into image code) so that a host exception raised
// under it reaches the host frames above it.
template <typename F>
decltype(auto) CallIntoImage(F &&call) {
  ImageCallRecord record;
  record.outer = InnermostImageCall();
  InnermostImageCall() = &record;
  EnterImageCall();
  if (sigsetjmp(record.resume, 1) != 0) {
    // Came back through the image boundary: the image's frames are gone.
    InnermostImageCall() = record.outer;
    LeaveImageCall();
    std::exception_ptr pending = std::move(record.pending);
    std::rethrow_exception(pending);
  }
  struct Pop {
    ImageCallRecord &r;
    ~Pop() {
      InnermostImageCall() = r.outer;
      LeaveImageCall();
    }
  } pop{record};
  return call();
}

// Program code the host did not compile: a loaded image's range, or pages a
// program allocated as code, with the image that allocated them as their
// owner (ImageCodeRangeAt). The one place that tells a program's
// instructions from the host's own: the unwinder's boundary, the traps and
// the reports that name an image and RVA.
struct ImageCode {
  const LoadedPe *owner = nullptr;  // the image whose code it is
  uintptr_t begin = 0, end = 0;     // the range holding the address
};
std::optional<ImageCode> ImageCodeAt(uintptr_t address);
bool IsImageCode(const void *address);
// "grub.efi RVA 0x1234" for an address inside program code, else the address.
std::string DescribeCodeAddress(uintptr_t address);


// The code the host called last that is still running: an image's code
// (the address called) or the host's own (null), for as long as the scope
// lives. A defect found inside a call is charged to whoever runs now
// (Platform::ReportDefect).
class RunningCodeScope {
 public:
  explicit RunningCodeScope(const void *code);
  ~RunningCodeScope();
  RunningCodeScope(const RunningCodeScope &) = delete;
  RunningCodeScope &operator=(const RunningCodeScope &) = delete;
  static const void *Current();

 private:
  const void *outer_;
};

// Calls fn(args...) through CallIntoImage when fn is image code, directly
// otherwise.
template <typename Fn, typename... A>
decltype(auto) CallCode(Fn fn, A &&...args) {
  const void *code = reinterpret_cast<const void *>(fn);
  const bool image = IsImageCode(code);
  RunningCodeScope running(image ? code : nullptr);
  if (!image) return fn(std::forward<A>(args)...);
  return CallIntoImage([&]() -> decltype(auto) { return fn(std::forward<A>(args)...); });
}

}  // namespace hostsim

#endif
