# Shared set-up for the project's scripts: packages, build tree, Wine prefix
# and its drive fixture. Sourced, never run.

# (Few programs here: scripts/report pays for each one it starts.)
CORVANE_ROOT=$(cd "${BASH_SOURCE[0]%/*}/../.." && pwd)
# The 32-bit x86 tree, the x86-64 tree inside it, and the one Wine prefix
# (win64, WoW64) that runs both widths.
CORVANE_BUILD=${CORVANE_BUILD:-$CORVANE_ROOT/build}
CORVANE_BUILD64=${CORVANE_BUILD64:-$CORVANE_BUILD/x64}
CORVANE_WINE=${CORVANE_WINE:-$CORVANE_BUILD/wine}

export WINEPREFIX=$CORVANE_WINE/prefix
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes file names' encoding from the locale: with none set (env -i, a
# fresh root) it cannot create non-ASCII names. C.UTF-8 always exists on Debian.
if [ -z "${LC_ALL:-}${LC_CTYPE:-}${LANG:-}" ]; then
  export LANG=C.UTF-8
fi

die() { echo "error: $*" >&2; exit 2; }
note() { echo "== $*" >&2; }

# Debian packages the build, the tests and the tools need.
CORVANE_PACKAGES=(cmake ninja-build make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64 wine wine32:i386 wine64 llvm clang lld googletest locales
  python3 jq zip util-linux perl)

# The stamp records the package list and the modification time and size of
# dpkg's status file, which dpkg rewrites whenever it installs or removes a
# package: while both match, every package was found installed.
packages_stamp() {
  local status
  status=$(stat -c '%i %y %s' /var/lib/dpkg/status 2>/dev/null) || return 0
  echo "$status $*"
}

ensure_packages() {
  local missing=() p stamp_file=$CORVANE_BUILD/.packages-ok stamp
  stamp=$(packages_stamp "${CORVANE_PACKAGES[@]}" "$@")
  if [ -n "$stamp" ] && [ -f "$stamp_file" ] && [ "$(<"$stamp_file")" = "$stamp" ]; then
    return 0
  fi
  for p in "${CORVANE_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    if [ -n "$stamp" ] && mkdir -p "$CORVANE_BUILD" 2>/dev/null; then
      printf '%s\n' "$stamp" >"$stamp_file.$$" && mv -f "$stamp_file.$$" "$stamp_file"
    fi
    return 0
  fi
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

# with_lock FILE COMMAND...: runs COMMAND holding an exclusive lock on FILE,
# so that scripts started at once take turns at a build or the prefix set-up.
with_lock() {
  local file=$1
  shift
  [ -d "${file%/*}" ] || mkdir -p "${file%/*}"
  (
    flock 9 || die "cannot lock $file"
    "$@"
  ) 9>"$file"
}

# configure_tree DIR PRESET OTHER-BIN [again]: configures DIR, once; with
# "again", a tree configured before is configured again (its globs read anew).
configure_tree() {
  if [ -f "$1/CMakeCache.txt" ]; then
    [ "${4:-}" = again ] || return 0
    cmake "$1" >/dev/null || die "cmake configure of $1 failed"
    return 0
  fi
  cmake -S "$CORVANE_ROOT" -B "$1" --preset "$2" -DCORVANE_OTHER_WIDTH_BIN="$3" \
    -DCORVANE_WINE_DIR="$CORVANE_WINE" >/dev/null || die "cmake configure of $1 failed"
}

build_both() {
  if [ ! -f "$CORVANE_BUILD/CMakeCache.txt" ] || [ ! -f "$CORVANE_BUILD64/CMakeCache.txt" ]; then
    note "building Corvane (32-bit and 64-bit) for the first time; this takes a few minutes"
  fi
  # The tests and benchmarks are found by globs when a tree is configured
  # (tests/CMakeLists.txt): configured again, each tree sees a file added
  # since. (No glob is re-checked at build time, which would cost every
  # build, the report tool's too, a CMake start.)
  configure_tree "$CORVANE_BUILD" mingw-i686 "$CORVANE_BUILD64/bin" again
  configure_tree "$CORVANE_BUILD64" mingw-x86_64 "$CORVANE_BUILD/bin" again
  local jobs=${CORVANE_BUILD_JOBS:-$(nproc)}
  cmake --build "$CORVANE_BUILD" -j "$jobs" || die "build of the 32-bit tree failed"
  cmake --build "$CORVANE_BUILD64" -j "$jobs" || die "build of the 64-bit tree failed"
}

# Configures and builds both cross-compiled trees; rebuilds only what changed.
build_tree() {
  with_lock "$CORVANE_BUILD/.build.lock" build_both
}

build_report_targets() {
  configure_tree "$CORVANE_BUILD64" mingw-x86_64 "$CORVANE_BUILD/bin"
  if [ -f "$CORVANE_BUILD64/build.ninja" ]; then
    # Ninja itself (cmake --build only starts it): it finds the targets up
    # to date in about 10 ms, and reconfigures when a CMake file changed. Its
    # own default is as many jobs as processors and two.
    ninja -C "$CORVANE_BUILD64" ${CORVANE_BUILD_JOBS:+-j "$CORVANE_BUILD_JOBS"} Corvane corvane \
      || die "build of the 64-bit report tool failed"
  else
    cmake --build "$CORVANE_BUILD64" -j "${CORVANE_BUILD_JOBS:-$(nproc)}" --target Corvane corvane \
      || die "build of the 64-bit report tool failed"
  fi
}

# Brings the 64-bit report tool and its DLL up to date, and nothing else.
build_report_tool() {
  with_lock "$CORVANE_BUILD/.build.lock" build_report_targets
}

# Drives of the test prefix. Wine reads drive links and serials only when its
# wineserver starts, so they are laid out before it runs. The tests' own:
#   M:, N:  plain drives on folders of the build tree
#   S:, T:  two drives whose volumes report the same serial number
#   A:      a drive letter whose target is missing (no medium)
#   M:\case-pair holds pair.txt and PAIR.TXT, two files
# and the user's, for trying things (no test looks at them):
#   U:, V:  plain drives on folders of the build tree
CORVANE_DRIVES=(m n s t u v)
setup_drives() {
  local dd=$WINEPREFIX/dosdevices d
  for d in "${CORVANE_DRIVES[@]}"; do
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
  for d in "${CORVANE_DRIVES[@]}"; do
    # (-ef: the link leads to the drive's folder, with no readlink to start.)
    [ "$dd/$d:" -ef "$CORVANE_WINE/drives/$d" ] || return 1
    case $d in
      s | t) [ -f "$CORVANE_WINE/drives/$d/.windows-serial" ] || return 1 ;;
    esac
  done
  [ "$(readlink "$dd/a:")" = "$CORVANE_WINE/drives/absent" ] || return 1
  [ -f "$CORVANE_WINE/drives/m/case-pair/PAIR.TXT" ]
}

# Creates the prefix (again, when an old one was made for win32 only, which
# cannot run 64-bit programs) and lays out its drives, under the set-up lock.
# A running wineserver is stopped only here, and only when the prefix or its
# drives had to change.
setup_prefix() {
  if [ -f "$WINEPREFIX/system.reg" ] && grep -q '^#arch=win32' "$WINEPREFIX/system.reg"; then
    note "recreating the 32-bit-only Wine prefix $WINEPREFIX as win64"
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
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
  setup_graphics
  setup_locale
}

# Wine's null graphics driver: windows, window messages and message boxes
# work without an X server (the freeing tests' helpers show windows), and
# no program of the prefix ever needs a display.
graphics_ready() {
  local reg
  [ -f "$WINEPREFIX/user.reg" ] && { reg=$(<"$WINEPREFIX/user.reg"); } 2>/dev/null || return 1
  [[ $reg == *$'\n"Graphics"="null"'* ]]
}
setup_graphics() {
  graphics_ready && return 0
  # The desktop process of a running server has its driver already.
  wineserver -k 2>/dev/null || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 \
    || die "cannot select Wine's null graphics driver"
  # Starting reg.exe brings up the desktop (explorer.exe /desktop) before the
  # value is set, with the default driver and no display: every window made
  # on that desktop fails (CreateWindow answers NULL), for as long as it
  # lives. It ends with its server, a few seconds later, which then writes
  # the value to user.reg.
  wineserver -w
}

# True when the prefix is win64 (its system.reg says so near its top).
prefix_is_win64() {
  local line n
  for n in 1 2 3 4 5; do
    IFS= read -r line || return 1
    [ "$line" = "#arch=win64" ] && return 0
  done 2>/dev/null <"$WINEPREFIX/system.reg"
  return 1
}

ensure_prefix() {
  # Laid out already (every run but the first): no lock is needed to see it.
  if ! { prefix_is_win64 && [ -d "$CORVANE_WINE/locale/ja_JP.UTF-8" ] && drives_ready &&
         graphics_ready; }; then
    with_lock "$CORVANE_WINE/.setup.lock" setup_prefix
  fi
  export CORVANE_LOCPATH=$CORVANE_WINE/locale
}

# A wineserver for the prefix that lingers 10 s after its last client, so
# that back-to-back programs share it. No script ever stops it: another
# script's programs may still be running on it. Wine's daemons inherit the
# descriptors of whoever starts them, so they are started on /dev/null: a
# pipe to the script's output would otherwise stay open.
start_wineserver() {
  wineserver -p10 </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# probe_wineserver: sets CORVANE_SERVER_ID to the identity of the prefix's
# running wineserver, "PID-STARTTIME", or to "" when none runs.
# - The server holds a POSIX lock on the file "lock" of its folder
#   (/tmp/.wine-UID/server-DEV-INODE, or /tmp/wine-*/… where the temporary
#   folder is private) for its whole life, and a second server of the prefix
#   cannot start while it runs. /proc/locks names the holder. (The socket's
#   inode is no identity: a new server's socket often gets the inode of the
#   old one.)
# - So a server found before is the server for as long as that process runs
#   (the same pid and start time since the same boot, not yet a zombie):
#   the last one found is kept in the shell and in $CORVANE_WINE/.server, and
#   is asked first. Reading /proc/locks is slow the first time in a while
#   (the kernel waits for an RCU grace period before it lists the locks,
#   20-40 ms here), and scripts/report asks before and after every run.
# Called in the script's own shell, not in $(…), it keeps what it found.
probe_wineserver() {
  local dir dev inode file locks boot
  CORVANE_SERVER_ID=""
  # The prefix's folder does not change under a script: its key is kept.
  if [ "${CORVANE_SERVER_KEY_OF:-}" != "$WINEPREFIX" ]; then
    read -r dev inode < <(stat -L -c '%d %i' "$WINEPREFIX" 2>/dev/null) || return 0
    printf -v CORVANE_SERVER_KEY 'server-%x-%x' "$dev" "$inode"
    CORVANE_SERVER_KEY_OF=$WINEPREFIX
    # The last one found: its boot's id, the prefix's key and its identity.
    CORVANE_SERVER_LAST=()
    { read -ra CORVANE_SERVER_LAST <"$CORVANE_WINE/.server"; } 2>/dev/null || true
  fi
  { read -r boot </proc/sys/kernel/random/boot_id; } 2>/dev/null || boot=""
  if [ -n "$boot" ] && [ "${CORVANE_SERVER_LAST[0]:-}" = "$boot" ] &&
     [ "${CORVANE_SERVER_LAST[1]:-}" = "$CORVANE_SERVER_KEY" ] &&
     server_runs "${CORVANE_SERVER_LAST[2]:-}"; then
    CORVANE_SERVER_ID=${CORVANE_SERVER_LAST[2]}
    return 0
  fi
  locks=$(</proc/locks) || return 0
  for dir in "${TMPDIR:-/tmp}/.wine-$UID" "/tmp/.wine-$UID" /tmp/wine-*; do
    dir=$dir/$CORVANE_SERVER_KEY
    [ -S "$dir/socket" ] && [ -f "$dir/lock" ] || continue
    read -r dev inode < <(stat -c '%D %i' "$dir/lock" 2>/dev/null) || continue
    dev=$((16#$dev))
    printf -v file '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $((dev & 0xff)) "$inode"
    if lock_holder "$file" "$locks"; then
      CORVANE_SERVER_LAST=("$boot" "$CORVANE_SERVER_KEY" "$CORVANE_SERVER_ID")
      # (Another script may write it at once: each writes a whole file.)
      if [ -n "$boot" ] &&
         printf '%s\n' "${CORVANE_SERVER_LAST[*]}" >"$CORVANE_WINE/.server.$$" 2>/dev/null; then
        mv -f "$CORVANE_WINE/.server.$$" "$CORVANE_WINE/.server" 2>/dev/null || true
      fi
      return 0
    fi
  done
  return 0
}

# server_runs PID-STARTTIME: true when that process runs, as a wineserver.
server_runs() {
  local fields
  # (The braces: a redirection that fails says so before a 2>/dev/null after it.)
  { read -ra fields <"/proc/${1%%-*}/stat"; } 2>/dev/null || return 1
  [[ ${fields[1]:-} == "(wineserver"*")" ]] && [ "${fields[21]:-}" = "${1#*-}" ] &&
    [ "${fields[2]:-}" != Z ] && [ "${fields[2]:-}" != X ]
}

# lock_holder FILE LOCKS: sets CORVANE_SERVER_ID to "PID-STARTTIME" of the
# process that holds a POSIX write lock on FILE ("MAJOR:MINOR:INODE", as
# /proc/locks names it) in LOCKS (the text of /proc/locks). False when none
# does. (Waiters' lines, "N: -> POSIX ...", hold nothing.)
lock_holder() {
  local re=$'(^|\n)[0-9]+: +POSIX +[A-Z]+ +WRITE +([0-9]+) +'"$1"' ' fields
  [[ $2 =~ $re ]] || return 1
  { read -ra fields <"/proc/${BASH_REMATCH[2]}/stat"; } 2>/dev/null || return 1
  [ -n "${fields[21]:-}" ] || return 1
  CORVANE_SERVER_ID=${BASH_REMATCH[2]}-${fields[21]}
}
