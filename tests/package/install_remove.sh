#!/usr/bin/env bash
# Installs the Debian package KESTRUNE_DEB into a throw-away root with dpkg
# (a dpkg database of its own, the dependencies not checked: that root has
# none of them), checks that it put the files OBS and the desktop look for and
# exactly what the package lists, then purges it and checks that the root is
# as it was. Nothing touches this machine's own folders. Exit 77: no package.
set -euo pipefail

deb="${KESTRUNE_DEB:-}"
if [ -z "$deb" ]; then
    echo "KESTRUNE_DEB names no package; scripts/package-deb makes one"
    exit 77
fi
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# dpkg refuses to run as anyone but root; fakeroot stands in for it.
in_root() {
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(fakeroot)
    PATH="/usr/sbin:/sbin:$PATH" "${sudo[@]}" dpkg --root="$root" --force-depends "$@"
}

# Every path under the root but dpkg's own records, one a line.
tree() {
    (cd "$root" && find . -mindepth 1 ! -path './var/lib/dpkg/*' | sed 's|^\./|/|' | LC_ALL=C sort)
}

tree >"$work/before"
in_root --install "$deb" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "dpkg --install"
}
state="$(in_root --status kestrune 2>/dev/null | sed -n 's/^Status: //p' || true)"
[ "$state" = "install ok installed" ] || fail "installed state is '$state'"
# The files on disk are the ones the package's checksums name.
changed="$(in_root --verify kestrune 2>&1 || true)"
[ -z "$changed" ] || fail "dpkg --verify: $changed"

# What OBS, the menu and dpkg itself look for.
version="$(dpkg-deb -f "$deb" Version)"
expected=(
    /usr/lib/x86_64-linux-gnu/obs-plugins/kestrune.so
    /usr/share/obs/obs-plugins/kestrune/locale/en-US.ini
    /usr/share/obs/obs-plugins/kestrune/manifest.json
    /usr/bin/Kestrune
    /usr/lib/x86_64-linux-gnu/kestrune/kestrune-tray.so
    /usr/share/applications/kestrune.desktop
    /usr/share/doc/kestrune/copyright
    /usr/share/doc/kestrune/changelog.Debian.gz
)
for size in 16 22 24 32 48 64; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/kestrune.png")
done
for file in "${expected[@]}"; do
    [ -f "$root$file" ] || fail "missing $file"
done
[ -x "$root/usr/bin/Kestrune" ] || fail "/usr/bin/Kestrune is not executable"
grep -q "\"version\": \"${version%-*}\"" "$root/usr/share/obs/obs-plugins/kestrune/manifest.json" ||
    fail "manifest.json does not name version ${version%-*}"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in 'ffmpeg' 'obs-studio (>= 29)' 'libqt5core5a' 'libqt6widgets6' 'libobs0' 'libcurl4'; do
    case ", $depends," in
    *", $needed"[\ ,]*) ;;
    *) fail "Depends lacks $needed: $depends" ;;
    esac
done

# The files that came are the package's, and dpkg knows them all.
tree >"$work/installed"
comm -13 "$work/before" "$work/installed" >"$work/added"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' |
    { grep -vxF -f "$work/before" || true; } | LC_ALL=C sort >"$work/in-package"
diff -u "$work/in-package" "$work/added" || fail "the install added other files than the package's"
{ in_root --listfiles kestrune || true; } | { grep -vx '/\.' || true; } | LC_ALL=C sort >"$work/listed"
comm -23 "$work/added" "$work/listed" >"$work/unlisted"
[ ! -s "$work/unlisted" ] || fail "dpkg does not list: $(tr '\n' ' ' <"$work/unlisted")"

in_root --purge kestrune >"$work/purge.log" 2>&1 || {
    cat "$work/purge.log" >&2
    fail "dpkg --purge"
}
tree >"$work/after"
diff -u "$work/before" "$work/after" || fail "the purge left files behind"
if in_root --status kestrune >/dev/null 2>&1; then
    fail "dpkg still knows kestrune after the purge"
fi

echo "$(wc -l <"$work/added") paths installed and removed; $failures failures"
[ "$failures" -eq 0 ]
