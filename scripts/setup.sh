#!/usr/bin/env bash
# Installs what building and testing amtboot needs on a Debian 12 machine.
# Packages already present are skipped; nothing is fetched from elsewhere.
# (The media script fetches Debian's cloud kernel package once, without
# installing it: scripts/fetch_kernel.sh.)
set -euo pipefail

packages=(
  cmake ninja-build
  clang-14 lld-14 llvm-14 libclang-rt-14-dev libfuzzer-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev zlib1g-dev libarchive-dev
  python3 python3-pefile python3-jsonschema efibootmgr help2man xorriso uefitool-cli sbsigntool openssl
  grub-efi-amd64-bin grub-efi-ia32-bin grub-common shim-unsigned
  fdisk dosfstools mtools xorriso ntfs-3g
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
