#include "hostsim/pe/image_calls.h"

#include <cxxabi.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostsim/pe/pe_loader.h"

// The unwinder's registration of frame descriptions made at run time.
extern "C" void __register_frame(void *begin);
extern "C" void __deregister_frame(void *begin);

namespace hostsim {

namespace {

// The frame description of an image's code: a CIE naming the personality
// routine below and one FDE covering the whole range, then the terminator.
// Its CFA rule is never used to go past an image frame: the personality
// always stops the unwinding there.
struct FrameDescription {
  std::vector<uint8_t> bytes;
};

void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t> &b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PadTo8(std::vector<uint8_t> &b, size_t start) {
  while ((b.size() - start) % 8 != 0) b.push_back(0);  // DW_CFA_nop
}

extern "C" _Unwind_Reason_Code ImageFramePersonality(int version, _Unwind_Action actions, uint64_t,
                                                      _Unwind_Exception *exception, _Unwind_Context *context);
extern "C" void ImageFrameLandingPad();

[[noreturn]] void Stop(const char *why) {
  std::fprintf(stderr, "amtboot host platform: %s\n", why);
  std::abort();
}

}  // namespace

// Reached from the landing pad, on the image's stack, with the exception
// that unwound the host frames down to the image: it becomes the pending
// exception of the innermost call into an image, which throws it again.
extern "C" [[noreturn]] void ImageFrameLanded(_Unwind_Exception *exception) {
  __cxxabiv1::__cxa_begin_catch(exception);
  std::exception_ptr pending = std::current_exception();
  __cxxabiv1::__cxa_end_catch();
  ImageCallRecord *record = InnermostImageCall();
  if (record == nullptr) Stop("an exception reached image code that the host did not call through CallIntoImage");
  record->pending = std::move(pending);
  siglongjmp(record->resume, 1);
}

namespace {

// rax holds the exception (set by the personality routine); the stack is
// the image frame's at its call, 16-byte aligned by the x64 convention.
__asm__(
    ".text\n"
    ".globl ImageFrameLandingPad\n"
    ".type ImageFrameLandingPad,@function\n"
    "ImageFrameLandingPad:\n"
    "  movq %rax, %rdi\n"
    "  andq $-16, %rsp\n"
    "  call ImageFrameLanded\n"
    "  ud2\n"
    ".size ImageFrameLandingPad, .-ImageFrameLandingPad\n");

extern "C" _Unwind_Reason_Code ImageFramePersonality(int version, _Unwind_Action actions, uint64_t,
                                                      _Unwind_Exception *exception, _Unwind_Context *context) {
  if (version != 1) return _URC_FATAL_PHASE1_ERROR;
  if (actions & _UA_SEARCH_PHASE) {
    if (InnermostImageCall() == nullptr) Stop("an exception reached image code that the host did not call through CallIntoImage");
    return _URC_HANDLER_FOUND;
  }
  if (actions & _UA_HANDLER_FRAME) {
    _Unwind_SetGR(context, __builtin_eh_return_data_regno(0), reinterpret_cast<uintptr_t>(exception));
    _Unwind_SetIP(context, reinterpret_cast<uintptr_t>(&ImageFrameLandingPad));
    return _URC_INSTALL_CONTEXT;
  }
  return _URC_CONTINUE_UNWIND;
}

}  // namespace

ImageCallRecord *&InnermostImageCall() {
  static thread_local ImageCallRecord *innermost = nullptr;
  return innermost;
}

std::optional<ImageCode> ImageCodeAt(uintptr_t address) {
  const std::optional<ImageCodeRange> range = ImageCodeRangeAt(address);
  if (!range) return std::nullopt;
  return ImageCode{range->image, range->start, range->start + range->size};
}

bool IsImageCode(const void *address) { return ImageCodeAt(reinterpret_cast<uintptr_t>(address)).has_value(); }

std::string DescribeCodeAddress(uintptr_t address) {
  char text[64];
  std::optional<ImageCode> code = ImageCodeAt(address);
  if (!code) {
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
  }
  std::snprintf(text, sizeof text, " RVA 0x%llx",
                static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(code->owner->Base())));
  return code->owner->Label() + text;
}

std::atomic<unsigned> &ImageCallsRunning() {
  static std::atomic<unsigned> running{0};
  return running;
}

namespace {
std::atomic<void (*)(bool)> gImageCallObserver{nullptr};
}  // namespace

void SetImageCallObserver(void (*observer)(bool running)) { gImageCallObserver.store(observer); }

void EnterImageCall() {
  if (ImageCallsRunning().fetch_add(1) == 0)
    if (auto observer = gImageCallObserver.load()) observer(true);
}

void LeaveImageCall() {
  if (ImageCallsRunning().fetch_sub(1) == 1)
    if (auto observer = gImageCallObserver.load()) observer(false);
}

std::atomic<uint64_t> &ImageProgress() {
  static std::atomic<uint64_t> progress{0};
  return progress;
}

namespace {
thread_local const void *tRunningCode = nullptr;
}  // namespace

RunningCodeScope::RunningCodeScope(const void *code) : outer_(tRunningCode) { tRunningCode = code; }
RunningCodeScope::~RunningCodeScope() { tRunningCode = outer_; }
const void *RunningCodeScope::Current() { return tRunningCode; }

void *RegisterImageCode(const uint8_t *code, size_t size) {
  auto *fd = new FrameDescription;
  std::vector<uint8_t> &b = fd->bytes;
  // CIE.
  const size_t cie = b.size();
  Put32(b, 0);  // length, patched below
  Put32(b, 0);  // CIE id
  b.push_back(1);  // version
  for (char c : std::string("zPR")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  b.push_back(1);     // code alignment factor
  b.push_back(0x78);  // data alignment factor -8 (SLEB128)
  b.push_back(16);    // return address column
  b.push_back(10);    // augmentation data: P encoding + pointer + R encoding
  b.push_back(0x00);  // DW_EH_PE_absptr
  Put64(b, reinterpret_cast<uintptr_t>(&ImageFramePersonality));
  b.push_back(0x00);  // FDE pointers: DW_EH_PE_absptr
  b.push_back(0x0C);  // DW_CFA_def_cfa rsp, 8
  b.push_back(7);
  b.push_back(8);
  b.push_back(0x90);  // DW_CFA_offset r16 (return address), cfa - 8
  b.push_back(1);
  PadTo8(b, cie);
  const uint32_t cie_length = static_cast<uint32_t>(b.size() - cie - 4);
  std::memcpy(&b[cie], &cie_length, 4);
  // FDE.
  const size_t fde = b.size();
  Put32(b, 0);
  Put32(b, static_cast<uint32_t>(b.size() - cie));  // from this field back to the CIE
  Put64(b, reinterpret_cast<uintptr_t>(code));
  Put64(b, size);
  b.push_back(0);  // no augmentation data
  PadTo8(b, fde);
  const uint32_t fde_length = static_cast<uint32_t>(b.size() - fde - 4);
  std::memcpy(&b[fde], &fde_length, 4);
  Put32(b, 0);  // terminator
  __register_frame(b.data());
  return fd;
}

void UnregisterImageCode(void *token) {
  auto *fd = static_cast<FrameDescription *>(token);
  __deregister_frame(fd->bytes.data());
  delete fd;
}

}  // namespace hostsim
