#!/usr/bin/env bash
# The command line keeps the conventions of a Unix tool: an install target
# that puts the program, its man page (help2man, from --help) and its bash
# completion in place; placeholders named for what they are; exit codes in
# every --help; `vars diff` exiting as diff(1) does; refusals that say what
# to do; and scripts/run.sh showing the build's errors.
#   cli_conventions.sh AMTBOOT_SIM BUILD_DIR SOURCE_DIR WORK_DIR
set -uo pipefail
sim=$1
build=$2
source=$3
work=$4
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
commands=("" run vars "vars export-efivarfs" "vars import-efivarfs" "vars diff" sweep check describe)

# ---- Installed with its man page and completion ------------------------------
cmake --install "$build" --prefix "$work/prefix" >"$work/install.txt" 2>&1 || { cat "$work/install.txt"; fail "cmake --install failed"; }
for f in bin/amtboot-sim share/man/man1/amtboot-sim.1 share/bash-completion/completions/amtboot-sim; do
  [ -s "$work/prefix/$f" ] || fail "the install has no $f"
done
"$work/prefix/bin/amtboot-sim" --version | grep -q "^amtboot-sim [0-9]" || fail "the installed program does not run"
man_text=$(MANWIDTH=200 man -l "$work/prefix/share/man/man1/amtboot-sim.1" 2>&1) || fail "man cannot render the page"
for want in "SYNOPSIS" "amtboot-sim [OPTIONS] [SUBCOMMAND]" "Without a subcommand it runs the built-in default scenario" \
            "Exit status" "COMMANDS" "amtboot-sim vars diff" "1 they differ"; do
  grep -qF -- "$want" <<<"$man_text" || fail "the man page lacks \"$want\""
done

# ---- --help: placeholders, exit codes, and the completion knows every name ---
completion="$work/prefix/share/bash-completion/completions/amtboot-sim"
for command in "${commands[@]}"; do
  # shellcheck disable=SC2086
  help=$("$sim" $command --help) || fail "amtboot-sim $command --help failed"
  grep -qw TEXT <<<"$help" && fail "amtboot-sim $command --help has a TEXT placeholder:"$'\n'"$help"
  grep -q "Exit status" <<<"$help" || [ "$command" = vars ] || fail "amtboot-sim $command --help has no exit status"
  [ "$command" = vars ] && { grep -q "Exit status: see each command" <<<"$help" || fail "vars --help points nowhere"; }
  for option in $(grep -oE '(^| |,)--?[a-zA-Z][a-zA-Z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
    grep -qwF -- "$option" "$completion" || fail "the completion lacks $option of amtboot-sim $command"
  done
done
for sub in $("$sim" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}') \
           $("$sim" vars --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}'); do
  grep -qw -- "$sub" "$completion" || fail "the completion lacks the subcommand $sub"
done

# The completion itself: each line is the words typed, then what it offers.
# shellcheck source=/dev/null
source "$completion"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _amtboot_sim 2>/dev/null
  echo "${COMPREPLY[*]}"
}
check_completion() {
  local want=$1; shift
  local got; got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing '$*' offers '$got', want '$want'"
}
check_completion "run" amtboot-sim r
check_completion "export-efivarfs" amtboot-sim vars e
check_completion "nv-fail" amtboot-sim sweep -j 2 n
check_completion "--image" amtboot-sim run --im
check_completion "--snapshot" amtboot-sim vars import-efivarfs --s
check_completion "--max-runs --max-variable-size" amtboot-sim sweep --max
mkdir -p "$work/files/only.d" && : >"$work/files/only.json"
check_completion "$work/files/only.json" amtboot-sim run "$work/files/only.j"
check_completion "$work/files/only.d" amtboot-sim --state "$work/files/o"

# ---- vars diff exits as diff(1) does -----------------------------------------
mkdir -p "$work/efivars-empty"
"$sim" vars import-efivarfs "$work/efivars-empty" "$work/a" >/dev/null || fail "cannot make state a"
"$sim" vars import-efivarfs "$work/efivars-empty" "$work/b" >/dev/null || fail "cannot make state b"
"$sim" vars diff "$work/a" "$work/b" >"$work/same.txt"; rc=$?
[ $rc -eq 0 ] || fail "vars diff of two equal stores exited $rc, not 0"
mkdir -p "$work/efivars-timeout"
printf '\007\000\000\000\005\000' >"$work/efivars-timeout/Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c"
"$sim" vars import-efivarfs "$work/efivars-timeout" "$work/b" >/dev/null || fail "cannot import a Timeout into state b"
"$sim" vars diff "$work/a" "$work/b" >"$work/differ.txt"; rc=$?
[ $rc -eq 1 ] || fail "vars diff of stores that differ exited $rc, not 1"
grep -q "Timeout" "$work/differ.txt" || fail "vars diff does not show the change"
"$sim" vars diff "$work/a" "$work/none" >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "vars diff of a missing store exited $rc, not 2"

# ---- Refusals that say what to do ---------------------------------------------
refused() {  # refused WANT ARGS...: exit 2 and WANT in the message
  local want=$1; shift
  local err; err=$("$sim" "$@" 2>&1 >/dev/null); local rc=$?
  [ $rc -eq 2 ] || fail "'$*' exited $rc, not 2: $err"
  grep -qF -- "$want" <<<"$err" || fail "'$*' says '$err', without '$want'"
}
cat >"$work/media.json" <<'JSON'
{"name": "a media image the folder lacks",
 "platform": {"devices": [{"kind": "disk", "path": "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", "image": "media:no-such.img"}]}}
JSON
mkdir -p "$work/media"
refused "the media folder \"$work/media\" has no no-such.img; make the media with: scripts/make_media.sh $work/media" \
  --media "$work/media" run "$work/media.json"
AMTBOOT_MEDIA_DIR= refused "no media folder is given: make one with scripts/make_media.sh DIR" run "$work/media.json"
refused "$work/files/only.d: /: a directory, not a file" run "$work/files/only.d"
refused "$work/files/missing.json: /: cannot open the file: No such file or directory" run "$work/files/missing.json"

# run --image of what is not a boot service driver: refused with the reason, nothing runs.
printf 'not a PE file\n' >"$work/text.efi"
refused "text.efi: not the driver's image: not a PE image (no DOS header)" run --image "$work/text.efi" "$source/scenarios/default.json"
app=/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi
[ -f "$app" ] && refused "not the driver's image: an image of subsystem 10 (EFI application), not an EFI boot service driver (11)" \
  run --image "$app" "$source/scenarios/default.json"
ia32=/usr/lib/grub/i386-efi/monolithic/grubia32.efi
[ -f "$ia32" ] && refused "not the driver's image: a PE image for IA-32 (machine 0x14C), not x86-64" \
  run --image "$ia32" "$source/scenarios/default.json"

# ---- scripts/run.sh shows why the build failed --------------------------------
# The script itself, in a tree whose setup succeeds and whose build fails.
mkdir -p "$work/tree/scripts" "$work/tree/bin"
cp "$source/scripts/run.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup.sh"
cat >"$work/tree/bin/cmake" <<'SH'
#!/bin/sh
[ "$1" = --build ] || exit 0
echo "tools/amtboot_sim.cpp:12:3: error: use of undeclared identifier 'oops'"
exit 1
SH
chmod +x "$work/tree/scripts/"*.sh "$work/tree/bin/cmake"
PATH="$work/tree/bin:$PATH" "$work/tree/scripts/run.sh" >"$work/run.out" 2>"$work/run.err"; rc=$?
[ $rc -eq 1 ] || fail "run.sh of a failing build exited $rc, not 1"
grep -q "error: use of undeclared identifier 'oops'" "$work/run.err" || fail "run.sh hides the build's errors: $(cat "$work/run.err")"
grep -q "the build failed" "$work/run.err" || fail "run.sh does not say the build failed"
echo "cli conventions: passed"
