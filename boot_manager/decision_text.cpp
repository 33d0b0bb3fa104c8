#include "boot_manager/decision_text.h"

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES

const CHAR16 *BootRefusalText(BootRefusal Refusal) {
  switch (Refusal) {
    case BOOT_ALLOWED: return u"boot permitted";
    case BOOT_REFUSED_NO_OPTION: return u"no option";
    case BOOT_REFUSED_NO_SETUP_TABLES:
      return u"the setup tables (QV_UefiBootOrder, QV_LegacyBootOrder, QV_BootOptions) are missing";
    case BOOT_REFUSED_SETUP_TABLE_OFF: return u"its setup order table is switched off";
    case BOOT_REFUSED_ENTRY_DISABLED: return u"boot not permitted by the OEM order (its entry is disabled)";
    case BOOT_REFUSED_USB_BOOT_OFF: return u"USB boot is off in QV_BootOptions";
    case BOOT_REFUSED_REMOVABLE_BOOT_OFF: return u"removable media boot is off in QV_BootOptions";
    case BOOT_REFUSED_BOOT_DENIED: return u"the option is marked boot denied";
  }
  return u"refused";
}

#endif
