// The PE/COFF loader of the host platform's LoadImage, written from the
// PE/COFF and UEFI specifications: the file, whose DOS and PE headers
// CheckPeHeader has accepted, is laid out in SizeOfImage bytes of fresh
// memory, each section at its RVA (raw data copied, the rest zero), and its
// base relocations are applied for the address it landed at.
//
// The file comes from outside (media, buffers, firmware volumes): every
// offset is checked before it is read, and a file is refused, with the
// reason, when
//   the section table or a section's raw data runs past the file,
//   SizeOfImage is 0 or smaller than SizeOfHeaders (or the headers run past
//   the file),
//   the entry point lies outside the image,
//   a section lies outside SizeOfImage, overlaps the headers or another
//   section,
//   the relocation directory lies outside the image, a relocation block runs
//   past its directory, a relocation has a type other than ABSOLUTE, HIGHLOW
//   and DIR64, or patches bytes outside the image.
//
// Memory: one anonymous mapping per image. Once relocated, the headers are
// read-only and each page-aligned section gets the protection its flags ask
// for (code executable and not writable); an image whose sections are not
// page aligned stays readable, writable and executable. Every loaded image's
// range is known (ImageAt), so code that traps an image's instructions can
// tell them from the host's own, and registered with the unwinder as image
// code (hostsim/pe/image_calls.h).
#ifndef AMTBOOT_HOSTSIM_PE_PE_LOADER_H
#define AMTBOOT_HOSTSIM_PE_PE_LOADER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hostsim {

// Maps `bytes` of memory for an image, or returns null.
using ImageMemory = std::function<void *(size_t bytes)>;

class LoadedPe {
 public:
  ~LoadedPe();
  LoadedPe(const LoadedPe &) = delete;
  LoadedPe &operator=(const LoadedPe &) = delete;

  uint8_t *Base() const { return base_; }
  // Bytes of memory behind the image (SizeOfImage rounded up to pages).
  size_t MappedSize() const { return mapped_; }
  // SizeOfImage.
  size_t Size() const { return size_; }
  uint32_t EntryRva() const { return entry_rva_; }
  void *EntryPoint() const { return base_ + entry_rva_; }
  // The address the image asked for in its header, and how many relocations
  // (ABSOLUTE padding not counted) were applied.
  uint64_t PreferredBase() const { return preferred_base_; }
  size_t RelocationsApplied() const { return relocations_; }
  // What reports about the image's code call it (its file path or name).
  const std::string &Label() const { return label_; }
  void SetLabel(std::string label) { label_ = std::move(label); }
  bool Contains(uintptr_t address) const {
    return address >= reinterpret_cast<uintptr_t>(base_) && address - reinterpret_cast<uintptr_t>(base_) < size_;
  }

 private:
  friend std::unique_ptr<LoadedPe> LoadPe(const uint8_t *file, size_t size, std::string *reason,
                                          const ImageMemory &memory);
  LoadedPe(uint8_t *base, size_t size, size_t mapped) : base_(base), size_(size), mapped_(mapped) {}

  uint8_t *base_;
  size_t size_;
  size_t mapped_;
  uint32_t entry_rva_ = 0;
  uint64_t preferred_base_ = 0;
  size_t relocations_ = 0;
  void *unwind_ = nullptr;  // the image's frame description (hostsim/pe/image_calls.h)
  std::string label_ = "image";
};

// Loads `file`; null with *reason set when the file is refused. Reads no
// byte outside [file, file + size). The image's memory comes from `memory`
// when it is given and gives some (pages mapped read-write with mmap, of the
// size asked for: the image unmaps them when it goes), else from anywhere
// the host maps it.
std::unique_ptr<LoadedPe> LoadPe(const uint8_t *file, size_t size, std::string *reason,
                                 const ImageMemory &memory = nullptr);

// The loaded image holding `address`, or null. Code pages an image
// allocated for itself (below) count as that image's.
const LoadedPe *ImageAt(uintptr_t address);

// Where an address of image code lies: in the loaded image itself (start
// and size are the image's) or in code pages it allocated (below). The
// lookup behind ImageCodeAt (hostsim/pe/image_calls.h), which every other
// part of the platform asks.
struct CodeRange {
  const LoadedPe *owner = nullptr;
  uintptr_t start = 0;
  size_t size = 0;
  bool allocated = false;
};
std::optional<CodeRange> CodeRangeAt(uintptr_t address);

// Pages that a loaded image allocated as code (GRUB runs its modules from
// its own EfiLoaderCode pages): made executable, registered with the
// unwinder and counted as `owner`'s code until ForgetAllocatedCode(start),
// or until the owner is unloaded. `start` and `size` are page aligned.
void AddAllocatedCode(const LoadedPe *owner, uint8_t *start, size_t size);
// Makes the pages at `start` plain data again (readable and writable); a
// start that holds no allocated code is ignored.
void ForgetAllocatedCode(const void *start);

}  // namespace hostsim

#endif
