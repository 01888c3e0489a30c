#!/bin/bash
# Prepares everything the Windows (x86-64, MinGW-w64) build of kux-usbservice
# needs on a Debian 12 machine:
#
#  1. the cross toolchain, Wine, the build tools and the MSI tools (wixl,
#     msitools) (apt-get, only what is missing);
#  2. a deb-src entry for bookworm, copied from the machine's own bookworm
#     "deb" entries, if the machine has none;
#  3. GLib 2.74 and what it needs (zlib, libffi, pcre2, and a small libintl
#     stand-in), OpenSSL 3 (the service's identity) and glib-networking with
#     its OpenSSL backend (GIO's TLS), from Debian's own source packages,
#     cross-built into a prefix outside the checkout.
#
# The prefix is reused: once it holds a complete build (its stamp file names
# the versions built), a second run only checks the packages and returns.
#
# Environment:
#   KUX_WIN_PREFIX   install prefix         (default /opt/kux-win64)
#   KUX_WIN_WORK     sources and build dirs (default /var/tmp/kux-win64-build)
#   KUX_WIN_JOBS     parallel jobs          (default: nproc)
#
# Usage: bash windows/build-deps.sh [--force]   (--force: rebuild every part)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PREFIX="${KUX_WIN_PREFIX:-/opt/kux-win64}"
WORK="${KUX_WIN_WORK:-/var/tmp/kux-win64-build}"
JOBS="${KUX_WIN_JOBS:-$(nproc)}"
HOST=x86_64-w64-mingw32
STAMP="$PREFIX/.kux-win64-complete"
# Bump when the way the prefix is built changes, so an old prefix is redone.
RECIPE=2

FORCE=0
[ "${1:-}" = "--force" ] && FORCE=1

log () { printf '[build-deps] %s\n' "$*"; }
die () { printf '[build-deps] error: %s\n' "$*" >&2; exit 1; }

SUDO=
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || die "needs root (or sudo) for apt-get and $PREFIX"
  SUDO=sudo
fi

# --- 1. packages -------------------------------------------------------------

PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 meson ninja-build
          dpkg-dev pkg-config make python3 wixl msitools)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
apt_update () {
  if [ "$apt_updated" = 0 ]; then
    $SUDO apt-get update -q
    apt_updated=1
  fi
}
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  apt_update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The posix flavour of the cross compiler has std::thread and std::mutex.
for tool in "$HOST-gcc" "$HOST-g++"; do
  if [ -x "/usr/bin/$tool-posix" ] && ! readlink -f "/usr/bin/$tool" | grep -q posix; then
    die "/usr/bin/$tool is not the posix flavour: run update-alternatives --set $tool /usr/bin/$tool-posix"
  fi
done

# --- is the prefix already complete? -----------------------------------------

want_stamp () {
  # The versions are those of the unpacked sources; before the download the
  # recipe number alone is compared.
  printf 'recipe=%s\n' "$RECIPE"
}
if [ "$FORCE" = 0 ] && [ -f "$STAMP" ] && grep -qx "recipe=$RECIPE" "$STAMP" \
   && [ -f "$PREFIX/lib/pkgconfig/gio-2.0.pc" ] && [ -f "$PREFIX/bin/libgio-2.0-0.dll" ] \
   && [ -f "$PREFIX/lib/pkgconfig/openssl.pc" ] && [ -f "$PREFIX/lib/gio/modules/libgioopenssl.dll" ]; then
  log "prefix $PREFIX is complete ($(tr '\n' ' ' < "$STAMP")); nothing to do"
  exit 0
fi

# --- 2. deb-src ---------------------------------------------------------------

have_deb_src () {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -Eqs '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
  return 1
}

if ! have_deb_src; then
  log "adding a deb-src entry for bookworm"
  entry=$(mktemp)
  # deb822 files: copy every bookworm stanza of type deb with type deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush () { if (types && bookworm) printf "%s\n", stanza; stanza = ""; types = 0; bookworm = 0 }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) types = 1; stanza = stanza "Types: deb-src\n"; next }
      /^Suites:/ { if ($0 ~ /bookworm/) bookworm = 1 }
      { stanza = stanza $0 "\n" }
      END { flush() }' "$f" >> "$entry"
  done
  if [ -s "$entry" ]; then
    $SUDO install -m 644 "$entry" /etc/apt/sources.list.d/kux-deb-src.sources
  else
    # One-line format.
    grep -hE '^[[:space:]]*deb[[:space:]].*bookworm' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
      | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' > "$entry" || true
    [ -s "$entry" ] || die "no bookworm 'deb' entry to derive a deb-src entry from; add one by hand"
    $SUDO install -m 644 "$entry" /etc/apt/sources.list.d/kux-deb-src.list
  fi
  rm -f "$entry"
  apt_updated=0
fi
apt_update

# --- 3. sources ---------------------------------------------------------------

$SUDO mkdir -p "$WORK" "$PREFIX"
[ -z "$SUDO" ] || $SUDO chown "$(id -u):$(id -g)" "$WORK" "$PREFIX"
cd "$WORK"

SRC_PACKAGES=(zlib libffi pcre2 glib2.0 openssl glib-networking)
srcdir_of () {
  # The unpacked tree of a source package, e.g. glib2.0-2.74.6.
  local d
  d=$(find . -maxdepth 1 -type d -name "$1-[0-9]*" | sort | tail -n 1)
  printf '%s' "${d#./}"
}
fetch_source () {
  # Newest version first; a version whose files a mirror no longer has (a
  # security update's source can go missing) falls back to the next one.
  local pkg=$1 version
  for version in $(apt-cache showsrc "$pkg" \
                   | awk -v p="$pkg" '/^Package:/ { cur = $2 } /^Version:/ && cur == p { print $2 }' \
                   | sort -u | sort -rV); do
    log "fetching the source of $pkg $version"
    # As root apt-get cannot hand the download to its _apt user here; that
    # warning is expected.
    if apt-get source -q "$pkg=$version" > "$WORK/apt-source-$pkg.log" 2>&1 \
       && [ -n "$(srcdir_of "$pkg")" ]; then
      return 0
    fi
    grep -E '^E:' "$WORK/apt-source-$pkg.log" | head -n 2 >&2 || true
  done
  die "apt-get source $pkg gave no source tree (see $WORK/apt-source-$pkg.log)"
}
for pkg in "${SRC_PACKAGES[@]}"; do
  [ -n "$(srcdir_of "$pkg")" ] || fetch_source "$pkg"
done

ZLIB_SRC="$WORK/$(srcdir_of zlib)"
FFI_SRC="$WORK/$(srcdir_of libffi)"
PCRE2_SRC="$WORK/$(srcdir_of pcre2)"
GLIB_SRC="$WORK/$(srcdir_of glib2.0)"
OPENSSL_SRC="$WORK/$(srcdir_of openssl)"
NETWORKING_SRC="$WORK/$(srcdir_of glib-networking)"
log "sources: ${ZLIB_SRC##*/} ${FFI_SRC##*/} ${PCRE2_SRC##*/} ${GLIB_SRC##*/} ${OPENSSL_SRC##*/} ${NETWORKING_SRC##*/}"

rm -f "$STAMP"
if [ "$FORCE" = 1 ]; then
  # Each part below is skipped while its marker is there.
  rm -f "$PREFIX/lib/pkgconfig/zlib.pc" "$PREFIX/lib/pkgconfig/libffi.pc" "$PREFIX/lib/pkgconfig/libpcre2-8.pc" \
        "$PREFIX/lib/libintl.a" "$PREFIX/lib/pkgconfig/gio-2.0.pc" "$PREFIX/lib/pkgconfig/openssl.pc" \
        "$PREFIX/lib/gio/modules/libgioopenssl.dll"
fi
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
export PKG_CONFIG_PATH=
export PKG_CONFIG_SYSROOT_DIR=

# --- zlib ---------------------------------------------------------------------

# A static library: GLib's DLLs take it in, so there is one DLL fewer to ship.
if [ ! -f "$PREFIX/lib/pkgconfig/zlib.pc" ] || [ ! -f "$PREFIX/include/zlib.h" ]; then
  log "building zlib"
  rm -rf "$WORK/build-zlib"
  cp -a "$ZLIB_SRC" "$WORK/build-zlib"
  (cd "$WORK/build-zlib" && CHOST="$HOST" CFLAGS=-O2 ./configure --static --prefix="$PREFIX" >/dev/null \
    && make -j"$JOBS" libz.a >/dev/null && make install >/dev/null)
fi

# --- libffi -------------------------------------------------------------------

if [ ! -f "$PREFIX/lib/pkgconfig/libffi.pc" ]; then
  log "building libffi"
  rm -rf "$WORK/build-libffi" && mkdir -p "$WORK/build-libffi"
  (cd "$WORK/build-libffi" && "$FFI_SRC/configure" -q --host="$HOST" --prefix="$PREFIX" \
      --enable-shared --disable-static --disable-docs --disable-multi-os-directory \
    && make -j"$JOBS" >/dev/null && make install >/dev/null)
fi

# --- pcre2 --------------------------------------------------------------------

if [ ! -f "$PREFIX/lib/pkgconfig/libpcre2-8.pc" ]; then
  log "building pcre2"
  rm -rf "$WORK/build-pcre2" && mkdir -p "$WORK/build-pcre2"
  (cd "$WORK/build-pcre2" && "$PCRE2_SRC/configure" -q --host="$HOST" --prefix="$PREFIX" \
      --enable-shared --disable-static --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 \
      --disable-pcre2grep-libz --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline \
    && make -j"$JOBS" >/dev/null && make install >/dev/null)
fi

# --- libintl stand-in ----------------------------------------------------------
# The service ships no translations.  GLib needs the gettext entry points; this
# gives them with the behaviour of a catalogue that has no entries (every
# message is its own translation), as GLib's proxy-libintl does.

if [ ! -f "$PREFIX/lib/libintl.a" ]; then
  log "building the libintl stand-in"
  rm -rf "$WORK/build-intl" && mkdir -p "$WORK/build-intl" "$PREFIX/include" "$PREFIX/lib"
  cat > "$PREFIX/include/libintl.h" <<'H'
/* A gettext stand-in for a program that ships no message catalogues: every
 * message is its own translation. */
#ifndef KUX_LIBINTL_H
#define KUX_LIBINTL_H
#include <locale.h>
/* As GNU libintl: the C runtime of Windows has no LC_MESSAGES. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* As GNU libintl: the result is a format when the message is one. */
#define KUX_INTL_FORMAT_ARG(n) __attribute__ ((__format_arg__ (n)))
char *gettext (const char *msgid) KUX_INTL_FORMAT_ARG (1);
char *dgettext (const char *domainname, const char *msgid) KUX_INTL_FORMAT_ARG (2);
char *dcgettext (const char *domainname, const char *msgid, int category) KUX_INTL_FORMAT_ARG (2);
char *ngettext (const char *msgid, const char *msgid_plural, unsigned long n)
  KUX_INTL_FORMAT_ARG (1) KUX_INTL_FORMAT_ARG (2);
char *dngettext (const char *domainname, const char *msgid, const char *msgid_plural, unsigned long n)
  KUX_INTL_FORMAT_ARG (2) KUX_INTL_FORMAT_ARG (3);
char *dcngettext (const char *domainname, const char *msgid, const char *msgid_plural, unsigned long n,
                  int category) KUX_INTL_FORMAT_ARG (2) KUX_INTL_FORMAT_ARG (3);
char *textdomain (const char *domainname);
char *bindtextdomain (const char *domainname, const char *dirname);
char *bind_textdomain_codeset (const char *domainname, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
H
  cat > "$WORK/build-intl/intl.c" <<'C'
#include <libintl.h>

static const char *current_domain = "messages";

char *gettext (const char *msgid) { return (char *) msgid; }
char *dgettext (const char *domainname, const char *msgid) { (void) domainname; return (char *) msgid; }
char *dcgettext (const char *domainname, const char *msgid, int category)
{ (void) domainname; (void) category; return (char *) msgid; }
char *ngettext (const char *msgid, const char *msgid_plural, unsigned long n)
{ return (char *) (n == 1 ? msgid : msgid_plural); }
char *dngettext (const char *domainname, const char *msgid, const char *msgid_plural, unsigned long n)
{ (void) domainname; return ngettext (msgid, msgid_plural, n); }
char *dcngettext (const char *domainname, const char *msgid, const char *msgid_plural, unsigned long n,
                  int category)
{ (void) domainname; (void) category; return ngettext (msgid, msgid_plural, n); }
/* The domain text is kept by reference: callers pass string literals. */
char *textdomain (const char *domainname)
{ if (domainname != 0 && *domainname != 0) current_domain = domainname; return (char *) current_domain; }
char *bindtextdomain (const char *domainname, const char *dirname) { (void) domainname; return (char *) dirname; }
char *bind_textdomain_codeset (const char *domainname, const char *codeset)
{ (void) domainname; return (char *) codeset; }
C
  "$HOST-gcc" -O2 -I"$PREFIX/include" -c "$WORK/build-intl/intl.c" -o "$WORK/build-intl/intl.o"
  rm -f "$PREFIX/lib/libintl.a"
  "$HOST-ar" rcs "$PREFIX/lib/libintl.a" "$WORK/build-intl/intl.o"
fi

# --- GLib ----------------------------------------------------------------------

CROSS="$WORK/glib-cross.txt"
cat > "$CROSS" <<CROSS
[binaries]
c = '$HOST-gcc'
cpp = '$HOST-g++'
ar = '$HOST-ar'
strip = '$HOST-strip'
windres = '$HOST-windres'
pkgconfig = 'pkg-config'

[built-in options]
c_args = ['-I$PREFIX/include']
c_link_args = ['-L$PREFIX/lib']
cpp_args = ['-I$PREFIX/include']
cpp_link_args = ['-L$PREFIX/lib']
pkg_config_path = '$PREFIX/lib/pkgconfig'

[properties]
pkg_config_libdir = '$PREFIX/lib/pkgconfig'
# Configure-time checks do not run programs (no Wine prefix needed yet);
# GLib then takes its own printf and the defaults of its cross properties.
needs_exe_wrapper = true

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
CROSS

if [ ! -f "$PREFIX/lib/pkgconfig/gio-2.0.pc" ]; then
  log "building GLib (${GLIB_SRC##*/})"
  rm -rf "$WORK/build-glib"
  meson setup "$WORK/build-glib" "$GLIB_SRC" --cross-file "$CROSS" \
    --prefix="$PREFIX" --libdir=lib --buildtype=release --wrap-mode=nodownload \
    -Ddefault_library=shared -Dtests=false -Dinstalled_tests=false \
    -Dman=false -Dgtk_doc=false -Dnls=disabled -Dlibelf=disabled \
    -Dglib_debug=disabled -Dxattr=false
  ninja -C "$WORK/build-glib" -j"$JOBS"
  ninja -C "$WORK/build-glib" install >/dev/null
fi

# --- OpenSSL ------------------------------------------------------------------------
# Shared: libcrypto-3-x64.dll and libssl-3-x64.dll, used by the service (its
# identity) and by glib-networking's TLS backend.

if [ ! -f "$PREFIX/lib/pkgconfig/openssl.pc" ]; then
  log "building OpenSSL (${OPENSSL_SRC##*/})"
  rm -rf "$WORK/build-openssl"
  cp -a "$OPENSSL_SRC" "$WORK/build-openssl"
  (cd "$WORK/build-openssl" \
    && ./Configure mingw64 --cross-compile-prefix="$HOST-" --prefix="$PREFIX" --libdir=lib \
         shared no-tests no-engine no-dynamic-engine no-legacy > "$WORK/openssl-configure.log" 2>&1 \
    && make -j"$JOBS" build_libs > "$WORK/openssl-build.log" 2>&1 \
    && make install_dev install_runtime_libs > "$WORK/openssl-install.log" 2>&1) \
    || die "OpenSSL did not build (see $WORK/openssl-*.log)"
fi

# --- glib-networking ---------------------------------------------------------------------
# GIO's TLS backend, the OpenSSL one (the GnuTLS one would need GnuTLS and
# nettle cross-built too).  GIO loads it at run time from lib/gio/modules
# beside its own DLL's folder.

if [ ! -f "$PREFIX/lib/gio/modules/libgioopenssl.dll" ]; then
  log "building glib-networking (${NETWORKING_SRC##*/})"
  rm -rf "$WORK/build-glib-networking"
  meson setup "$WORK/build-glib-networking" "$NETWORKING_SRC" --cross-file "$CROSS" \
    --prefix="$PREFIX" --libdir=lib --buildtype=release --wrap-mode=nodownload \
    -Dgnutls=disabled -Dopenssl=enabled -Dlibproxy=disabled -Dgnome_proxy=disabled \
    -Denvironment_proxy=disabled -Dinstalled_tests=false -Dstatic_modules=false > "$WORK/glib-networking-setup.log" 2>&1 \
    || { tail -n 30 "$WORK/glib-networking-setup.log"; die "glib-networking did not configure"; }
  ninja -C "$WORK/build-glib-networking" -j"$JOBS" > "$WORK/glib-networking-build.log" 2>&1 \
    || { tail -n 30 "$WORK/glib-networking-build.log"; die "glib-networking did not build"; }
  # The install's module cache step runs a Windows program: the module
  # is copied instead (GIO finds it without a cache).
  mkdir -p "$PREFIX/lib/gio/modules"
  cp "$WORK/build-glib-networking/tls/openssl/libgioopenssl.dll" "$PREFIX/lib/gio/modules/"
fi

{
  want_stamp
  for d in "$ZLIB_SRC" "$FFI_SRC" "$PCRE2_SRC" "$GLIB_SRC" "$OPENSSL_SRC" "$NETWORKING_SRC"; do
    printf 'source=%s\n' "${d##*/}"
  done
} > "$STAMP"
log "done: $PREFIX ($(tr '\n' ' ' < "$STAMP"))"
