#!/bin/sh
# Signs the driver image for Secure Boot with a key made here, checks that
# sbverify accepts the signature, and runs a scenario with the signed image:
# the certificate table sbsign appends must not keep it from loading.
#
#   check_signed_image.sh AMTBOOT_SIM IMAGE SCENARIO WORKDIR
set -eu
sim=$1 image=$2 scenario=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
openssl req -new -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=amtboot test signing key/" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log"
sbsign --key "$work/key.pem" --cert "$work/cert.pem" --output "$work/AmtBootDxe.signed.efi" "$image"
if cmp -s "$image" "$work/AmtBootDxe.signed.efi"; then
  echo "FAIL: sbsign left the image as it was"
  exit 1
fi
sbverify --cert "$work/cert.pem" "$work/AmtBootDxe.signed.efi" | tee "$work/sbverify.log"
grep -q "Signature verification OK" "$work/sbverify.log"
"$sim" run --quiet --image "$work/AmtBootDxe.signed.efi" "$scenario"
