# Shared set-up for the project's scripts: packages, build tree, Wine prefix
# and its drive fixture. Sourced, never run.

CORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
CORVANE_BUILD=${CORVANE_BUILD:-$CORVANE_ROOT/build}
CORVANE_WINE=$CORVANE_BUILD/wine

export WINEPREFIX=$CORVANE_WINE/prefix
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

die() { echo "error: $*" >&2; exit 2; }
note() { echo "== $*" >&2; }

# Debian packages the build, the tests and the tools need.
CORVANE_PACKAGES=(cmake make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
  wine wine32:i386 googletest locales python3 jq)

ensure_packages() {
  local missing=() p
  for p in "${CORVANE_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  command -v apt-get >/dev/null || die "missing packages (${missing[*]}) and no apt-get to install them"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "missing packages (${missing[*]}); run as root or install them"
    sudo=sudo
  fi
  note "installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386 || die "cannot add the i386 architecture"
  fi
  $sudo apt-get update -qq || die "apt-get update failed: is the package registry reachable?"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || die "apt-get could not install: ${missing[*]}"
}

# Configures and builds the cross-compiled tree; rebuilds only what changed.
build_tree() {
  if [ ! -f "$CORVANE_BUILD/CMakeCache.txt" ]; then
    cmake -S "$CORVANE_ROOT" -B "$CORVANE_BUILD" --preset mingw-i686 >/dev/null || die "cmake configure failed"
  fi
  cmake --build "$CORVANE_BUILD" -j "$(nproc)" || die "build failed"
}

# Drives of the test prefix. Wine reads drive links and serials only when its
# wineserver starts, so they are laid out before it runs.
#   M:, N:  plain drives on folders of the build tree
#   S:, T:  two drives whose volumes report the same serial number
#   A:      a drive letter whose target is missing (no medium)
#   M:\case-pair holds pair.txt and PAIR.TXT, two files
setup_drives() {
  local dd=$WINEPREFIX/dosdevices d
  for d in m n s t; do
    mkdir -p "$CORVANE_WINE/drives/$d"
    ln -sfn "$CORVANE_WINE/drives/$d" "$dd/$d:"
  done
  printf '5a5a0001\n' >"$CORVANE_WINE/drives/s/.windows-serial"
  printf '5a5a0001\n' >"$CORVANE_WINE/drives/t/.windows-serial"
  ln -sfn "$CORVANE_WINE/drives/absent" "$dd/a:"
  # Two files whose names differ only in case: Wine's file system keeps both
  # apart, though Windows programs cannot create the second one themselves.
  mkdir -p "$CORVANE_WINE/drives/m/case-pair"
  : >"$CORVANE_WINE/drives/m/case-pair/pair.txt"
  : >"$CORVANE_WINE/drives/m/case-pair/PAIR.TXT"
}

# A private ja_JP.UTF-8 locale, for runs under the double-byte code page 932.
setup_locale() {
  local dir=$CORVANE_WINE/locale
  if [ ! -d "$dir/ja_JP.UTF-8" ]; then
    mkdir -p "$dir"
    localedef -i ja_JP -f UTF-8 "$dir/ja_JP.UTF-8" 2>/dev/null || [ -d "$dir/ja_JP.UTF-8" ] \
      || die "localedef could not build ja_JP.UTF-8"
  fi
  export CORVANE_LOCPATH=$dir
}

# True when the drive links and serials are as setup_drives lays them out.
drives_ready() {
  local dd=$WINEPREFIX/dosdevices d
  for d in m n s t; do
    [ "$(readlink "$dd/$d:")" = "$CORVANE_WINE/drives/$d" ] || return 1
    [ -f "$CORVANE_WINE/drives/$d/.windows-serial" ] || [ "$d" = m ] || [ "$d" = n ] || return 1
  done
  [ "$(readlink "$dd/a:")" = "$CORVANE_WINE/drives/absent" ] || return 1
  [ -f "$CORVANE_WINE/drives/m/case-pair/PAIR.TXT" ]
}

ensure_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    note "creating the Wine prefix in $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || die "wineboot could not create $WINEPREFIX"
    wineserver -w
  fi
  if ! drives_ready; then
    # A running wineserver would not see the new drives.
    wineserver -k 2>/dev/null || true
    setup_drives
  fi
  setup_locale
}

# A persistent wineserver for the duration of the calling script, unless
# another script of this prefix runs one already: that one is left alone
# (stopping it would cut off the other script's processes). Wine's daemons
# inherit the descriptors of whoever starts them, so they are started on
# /dev/null: a pipe to the script's output would otherwise stay open.
start_wineserver() {
  if wineserver -p </dev/null >/dev/null 2>&1; then
    trap 'wineserver -k 2>/dev/null || true' EXIT
  fi
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
