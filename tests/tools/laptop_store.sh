#!/usr/bin/env bash
# A dual-boot laptop's efivarfs, made at test time (never committed), imported
# with `vars import-efivarfs --snapshot` and refreshed five times, with the
# disk gone for one boot and the USB stick unplugged and plugged back: with
# the driver library and, when IMAGE is given, with the driver's image.
#   laptop_store.sh AMTBOOT_SIM MEDIA_DIR WORK_DIR [IMAGE]
set -euo pipefail
sim=$1
media=$2
work=$3
image=${4:-}
here=$(cd "$(dirname "$0")" && pwd)/laptop
rm -rf "$work" && mkdir -p "$work"
cd "$work"
python3 "$here/make_laptop_efivarfs.py" efivars
tar -C efivars -cf laptop.tar .
"$sim" vars import-efivarfs --snapshot laptop.tar laptop
cp "$here/laptop_five_refreshes.json" .
status=0
for way in library image; do
  extra=()
  if [ $way = image ]; then
    [ -n "$image" ] || continue
    extra=(--image "$image")
  fi
  rm -rf "after-$way" && cp -r laptop "after-$way"
  "$sim" --media "$media" run --quiet --state "after-$way" "${extra[@]}" laptop_five_refreshes.json || status=1
  python3 "$here/check_laptop.py" laptop/variables.json "after-$way/variables.json" || status=1
done
exit $status
