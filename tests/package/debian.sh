#!/bin/sh
# SPDX-License-Identifier: MIT
# debian.sh: builds the Debian packages as a distribution would and tries them, in build-package/.
#
# A Release build for /usr with Debian's build flags (hardening included) and no tests; cpack
# makes libquorvel1, libquorvel-dev and quorvel. Then: every file is in the package it belongs
# to and nowhere else; the control fields and files (Depends from dpkg-shlibdeps, shlibs,
# symbols, the ldconfig trigger) say what they must; lintian finds no error, and every warning it
# gives is explained in docs/packaging.md; all three unpacked into a scratch root
# with dpkg -x, the binaries carry no library search path and are stripped, the command crystallizes
# a picture made here with no LD_LIBRARY_PATH, and a C host built against the root's header and
# library (through pkg-config and through the CMake package) does the same with LD_LIBRARY_PATH
# at the root's library folder; both manual pages render without warnings and ROZOzivode(3)
# quotes every line the header lists. Last, a plain `cmake --install` and the uninstall target
# take away everything the install wrote.
set -eu
cd "$(dirname "$0")/../.."
here=tests/package
# The line a call answers 999 with, from the one copy every test reads.
applied=$(sed -n 's/^inline const std::string kApplied = "\(.*\)\\n";$/\1/p' "$here/../library_lines.h")
[ -n "$applied" ] || { echo "no kApplied line in $here/../library_lines.h"; exit 1; }
build="build-package"
work=$PWD/$build/scratch
root=$work/root
jobs=$(nproc)
fail() {
    echo "debian.sh: $*" >&2
    exit 1
}

full=$(sed -n 's/^project(Quorvel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$full" ] || fail "no version in CMakeLists.txt's project()"
version=$full-1
architecture=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
packages="libquorvel1 libquorvel-dev quorvel"
deb() { echo "$build/$1_${version}_$architecture.deb"; }

rm -rf "$build"
# Debian's own flags, as a package build passes them; CMake takes no CPPFLAGS, so they join the
# compilers' flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DQUORVEL_BENCHMARKS=OFF -DQUORVEL_COMMAND=ON
cmake --build "$build" -j"$jobs"
(cd "$build" && cpack -G DEB)
[ "$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)" = 3 ] || fail "cpack made $(ls "$build"/*.deb) rather than three packages"
for package in $packages; do
    [ -f "$(deb "$package")" ] || fail "$(deb "$package") was not made"
done

# Every file in the package it belongs to, links with their targets, and nothing else.
mkdir -p "$work"
{
    cat <<EOF
libquorvel1 ./usr/lib/$multiarch/libquorvel.so.1 -> libquorvel.so.$full
libquorvel1 ./usr/lib/$multiarch/libquorvel.so.$full
libquorvel-dev ./usr/include/quorvel.h
libquorvel-dev ./usr/lib/$multiarch/libquorvel.so -> libquorvel.so.1
libquorvel-dev ./usr/lib/$multiarch/cmake/Quorvel/QuorvelConfig.cmake
libquorvel-dev ./usr/lib/$multiarch/cmake/Quorvel/QuorvelConfigVersion.cmake
libquorvel-dev ./usr/lib/$multiarch/cmake/Quorvel/QuorvelTargets.cmake
libquorvel-dev ./usr/lib/$multiarch/cmake/Quorvel/QuorvelTargets-release.cmake
libquorvel-dev ./usr/lib/$multiarch/pkgconfig/quorvel.pc
libquorvel-dev ./usr/share/man/man3/ROZOzivode.3.gz
quorvel ./usr/bin/quorvel
quorvel ./usr/share/bash-completion/completions/quorvel
quorvel ./usr/share/man/man1/quorvel.1.gz
EOF
    for package in $packages; do
        for document in copyright changelog.gz changelog.Debian.gz; do
            echo "$package ./usr/share/doc/$package/$document"
        done
    done
} | sort >"$work/expected-files"
for package in $packages; do
    dpkg-deb -c "$(deb "$package")" | awk -v package="$package" \
        '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print package, $0 }'
done | sort >"$work/files"
diff -u "$work/expected-files" "$work/files" >&2 || fail "the packages do not hold the files they should (- expected, + found)"
echo "package contents: ok"

# Control fields, each value matched as a shell pattern.
while read -r package name pattern; do
    value=$(dpkg-deb -f "$(deb "$package")" "$name")
    # shellcheck disable=SC2254
    case $value in
    $pattern) ;;
    *) fail "$package's $name is '$value', not '$pattern'" ;;
    esac
done <<EOF
libquorvel1 Version $version
libquorvel1 Section libs
libquorvel1 Depends libc6 (>= *)
libquorvel1 Maintainer Quorvel developers <quorvel@example.org>
libquorvel-dev Version $version
libquorvel-dev Section libdevel
libquorvel-dev Depends libquorvel1 (= $version)
libquorvel-dev Maintainer Quorvel developers <quorvel@example.org>
quorvel Version $version
quorvel Section graphics
quorvel Depends libjpeg62-turbo (>= *), libspng0 (>= *), libtiff6 (>= *), libwebp7 (>= *), libwebpdemux2 (>= *), libwebpmux3 (>= *), libgif7 (>= *), libimagequant0 (>= *), libheif1 (>= *), libc6 (>= *)
quorvel Maintainer Quorvel developers <quorvel@example.org>
EOF
case $(dpkg-deb -f "$(deb quorvel)" Depends) in
*libquorvel*) fail "the command's package depends on the library's, whose effect it holds itself" ;;
esac
for package in $packages; do
    [ "$(dpkg-deb -f "$(deb "$package")" Priority)" = optional ] || fail "$package's Priority is not optional"
    case $(dpkg-deb -f "$(deb "$package")" Description) in
    ?*"
 "?*) ;;
    *) fail "$package has no extended description" ;;
    esac
done

# The library's control files: its shlibs and symbols for other packages' builds, dpkg's trigger.
dpkg-deb -e "$(deb libquorvel1)" "$work/control"
[ "$(cat "$work/control/shlibs")" = "libquorvel 1 libquorvel1 (>= $version)" ] ||
    fail "shlibs: $(cat "$work/control/shlibs")"
[ "$(cat "$work/control/triggers")" = "activate-noawait ldconfig" ] || fail "triggers: $(cat "$work/control/triggers")"
[ "$(head -n 1 "$work/control/symbols")" = "libquorvel.so.1 libquorvel1 #MINVER#" ] ||
    fail "symbols: $(head -n 1 "$work/control/symbols")"
echo "control fields and files: ok"

# lintian: no error; a warning only with its reason in docs/packaging.md.
set --
for package in $packages; do
    set -- "$@" "$(deb "$package")"
done
status=0
lintian --allow-root --tag-display-limit 0 "$@" >"$work/lintian.txt" 2>&1 || status=$?
cat "$work/lintian.txt"
! grep -q '^E:' "$work/lintian.txt" || fail "lintian found errors"
[ "$status" = 0 ] || fail "lintian could not check the packages (status $status)"
awk '/^## / { inside = ($0 == "## What lintian reports") } inside' docs/packaging.md >"$work/packaging.md"
[ -s "$work/packaging.md" ] || fail "docs/packaging.md has no section 'What lintian reports'"
sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' "$work/lintian.txt" | sort -u >"$work/warnings"
while read -r tag; do
    grep -qF "\`$tag\`" "$work/packaging.md" || fail "lintian warns $tag, which docs/packaging.md does not explain"
done <"$work/warnings"
echo "lintian: no errors, every warning explained"

# The three packages in a scratch root.
for package in $packages; do
    dpkg -x "$(deb "$package")" "$root"
done
# Each copyright file carries the project's licence word for word.
sed -e '1{/^MIT License$/d}' -e '/^$/d' LICENSE >"$work/license-lines"
[ -s "$work/license-lines" ] || fail "LICENSE is empty"
for package in $packages; do
    while read -r line; do
        grep -qxF " $line" "$root/usr/share/doc/$package/copyright" ||
            fail "$package's copyright file lacks the LICENSE line '$line'"
    done <"$work/license-lines"
done
for binary in "$root/usr/bin/quorvel" "$libdir/libquorvel.so.$full"; do
    dynamic=$(readelf -d "$binary") || fail "readelf cannot read $binary"
    case $dynamic in
    *"(NEEDED)"*) ;;
    *) fail "$binary has no dynamic section" ;;
    esac
    case $dynamic in
    *"(RPATH)"* | *"(RUNPATH)"*) fail "$binary carries a library search path: $(echo "$dynamic" | grep PATH)" ;;
    esac
    case $(file -b "$binary") in
    *", stripped"*) ;;
    *) fail "$binary is not stripped: $(file -b "$binary")" ;;
    esac
done
# The symbols file names every export of the library, and only those.
nm -D --defined-only "$libdir/libquorvel.so.$full" | awk '{ print $3 }' | sort >"$work/exports"
sed -n 's/^ \([^@ ]*\)@.*/\1/p' "$work/control/symbols" | sort | diff -u - "$work/exports" >&2 ||
    fail "the symbols file does not list the library's exports (- listed, + exported)"
# The command holds the effect itself.
! readelf -d "$root/usr/bin/quorvel" | grep -q 'libquorvel' || fail "the command loads libquorvel"
echo "binaries: no RPATH or RUNPATH, stripped"

python3 "$here/mosaic_model.py" picture "$work/picture.bmp"
python3 "$here/mosaic_model.py" mosaic "$work/picture.bmp" "$work/expected.bmp"

[ "$(env -u LD_LIBRARY_PATH "$root/usr/bin/quorvel" --version)" = "quorvel $full" ] || fail "the command's version is not $full"
env -u LD_LIBRARY_PATH "$root/usr/bin/quorvel" "$work/picture.bmp" "$work/command.bmp" || fail "the installed command failed"
cmp "$work/expected.bmp" "$work/command.bmp" || fail "the installed command's mosaic differs from the model's"
echo "installed command: ok"

# C hosts built against the root: through its quorvel.pc, which finds the root from its own place,
# and through its CMake package.
cc=${CC:-cc}
flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs quorvel) || fail "pkg-config finds no quorvel in the root"
case $flags in
*"-I$root/"*"-L$root/"* | *"-L$root/"*"-I$root/"*) ;;
*) fail "quorvel.pc does not lead into the root: $flags" ;;
esac
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$here/host.c" -o "$work/pkg-config-host" $flags
cmake -S "$here" -B "$work/cmake-host" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
grep -qx "Quorvel_DIR:PATH=$libdir/cmake/Quorvel" "$work/cmake-host/CMakeCache.txt" ||
    fail "the CMake host found another Quorvel: $(grep Quorvel_DIR "$work/cmake-host/CMakeCache.txt")"
cmake --build "$work/cmake-host" >/dev/null
for host in pkg-config-host cmake-host/host; do
    LD_LIBRARY_PATH=$libdir ldd "$work/$host" | grep -qF "libquorvel.so.1 => $libdir/libquorvel.so.1 " ||
        fail "$host does not load the root's library: $(LD_LIBRARY_PATH=$libdir ldd "$work/$host" | grep quorvel)"
    output=$work/$(echo "$host" | tr / -).bmp
    line=$(LD_LIBRARY_PATH=$libdir "$work/$host" "$work/picture.bmp" "$output") || fail "$host failed: $line"
    [ "$line" = "$applied
result 999" ] || fail "$host printed: $line"
    cmp "$work/expected.bmp" "$output" || fail "$host's mosaic differs from the model's"
    echo "$host: ok"
done

# The manual pages as installed; the library's quotes every line the header lists.
sh tests/manual_page.sh "$root/usr/share/man/man1/quorvel.1.gz" "$root/usr/share/man/man3/ROZOzivode.3.gz"
MANWIDTH=200 man -l "$root/usr/share/man/man3/ROZOzivode.3.gz" >"$work/ROZOzivode.txt"
sed -n 's/^ \*  *[0-9][0-9]*  "\([^"]*\)".*/\1/p' include/quorvel.h >"$work/lines"
[ "$(wc -l <"$work/lines")" = 7 ] || fail "include/quorvel.h lists $(wc -l <"$work/lines") lines, not 7"
while read -r line; do
    grep -qF -- "$line" "$work/ROZOzivode.txt" || fail "ROZOzivode(3) does not quote '$line'"
done <"$work/lines"
echo "ROZOzivode(3): quotes every line"

# A plain install writes no Debian documents, and the uninstall target takes back all it wrote.
prefix=$work/install
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/quorvel.h "lib/$multiarch/libquorvel.so.1" bin/quorvel share/man/man3/ROZOzivode.3.gz; do
    [ -e "$prefix/$file" ] || fail "cmake --install did not write $file"
done
[ ! -e "$prefix/share/doc" ] || fail "cmake --install wrote share/doc: $(find "$prefix/share/doc")"
find "$prefix" ! -type d | sort >"$work/installed"
sort "$build/install_manifest.txt" | diff -u - "$work/installed" >&2 ||
    fail "install_manifest.txt does not list the files installed (- listed, + installed)"
cmake --build "$build" --target uninstall >/dev/null
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "uninstall left: $left"
echo "cmake --install and uninstall: ok"
echo "debian.sh: the packages are ready"
