#include "amt_boot/asf_dispatch.h"

// The boot-by-class walks and the redirection boot are not in place yet:
// no request is carried out.
EFI_STATUS AsfBootDispatch() { return EFI_UNSUPPORTED; }
