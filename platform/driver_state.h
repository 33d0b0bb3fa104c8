// Driver-wide mutable state.
//
// Every mutable global of the driver is defined with DRIVER_STATE. In the
// host build those globals are gathered in one linker section, so the host
// platform can put them back to their load-time values before each simulated
// boot (a reset reloads the driver as fresh firmware would). The image build
// needs nothing: the firmware loads a fresh image every boot.
//
// A build check fails when driver code defines a writable global outside
// this section, so state cannot slip past the reset.
#ifndef AMTBOOT_PLATFORM_DRIVER_STATE_H
#define AMTBOOT_PLATFORM_DRIVER_STATE_H

#if defined(AMTBOOT_HOST)
#define DRIVER_STATE __attribute__((section("amtboot_state"), used))
#else
#define DRIVER_STATE
#endif

#if defined(AMTBOOT_HOST)
// Section bounds, provided by the linker for the host build.
extern "C" char __start_amtboot_state[];
extern "C" char __stop_amtboot_state[];
#endif

#endif
