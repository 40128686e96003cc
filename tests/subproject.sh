#!/bin/sh
# SPDX-License-Identifier: MIT
# subproject.sh BUILD_DIR: Quorvel added to a parent project with add_subdirectory leaves the
# parent as it was. The parent, made here, has its own uninstall target, a library made before
# Quorvel and one after, and a C host that links Quorvel::quorvel and calls ROZOzivode. Configured
# without a build type, and again with Debug and a C++ standard of its own, it must keep its build
# type, get no BUILD_SHARED_LIBS in its cache, and compile its own targets without our standard,
# warnings or visibility, which ours carry; it gets no install rules or packages of ours unless
# QUORVEL_INSTALL asks, and then quorvel_uninstall takes back ours alone. Last, the configure needs
# only what it says: objdump, dpkg-query and gzip hidden (from PATH and CMake's system folders),
# pkg-config or the codecs, each missing tool either not needed or named with its Debian package.
set -eu
build=$1
here=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$build"
mkdir -p "$build"
build=$(cd "$build" && pwd)
parent=$build/parent
fail() {
    echo "subproject: $*" >&2
    exit 1
}

mkdir -p "$parent"
cat >"$parent/CMakeLists.txt" <<'EOF'
# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
project(Parent LANGUAGES C CXX)
option(PARENT_STANDARD "The parent's own C++ standard, with extensions" OFF)
if(PARENT_STANDARD)
  set(CMAKE_CXX_STANDARD 14)
  set(CMAKE_CXX_EXTENSIONS ON)
endif()
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -E echo "the parent's own uninstall" VERBATIM)
add_library(parent_before parent.cpp)
add_subdirectory(${QUORVEL_SOURCE_DIR} quorvel)
message(STATUS "Parent's build type after Quorvel: [${CMAKE_BUILD_TYPE}]")
add_library(parent_after parent.cpp)
add_executable(parent_host ${QUORVEL_SOURCE_DIR}/tests/package/host.c)
target_link_libraries(parent_host PRIVATE Quorvel::quorvel)
install(TARGETS parent_after)
EOF
echo 'int ParentValue() { return 1; }' >"$parent/parent.cpp"

python3 "$here/tests/package/mosaic_model.py" picture "$build/picture.bmp"
python3 "$here/tests/package/mosaic_model.py" mosaic "$build/picture.bmp" "$build/expected.bmp"

# configure NAME OPTION...: configures the parent in BUILD_DIR/NAME, its output in NAME.log.
configure() {
    name=$1
    shift
    cmake -S "$parent" -B "$build/$name" -DQUORVEL_SOURCE_DIR="$here" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" \
        >"$build/$name.log" 2>&1 || { cat "$build/$name.log"; fail "$name: configure failed"; }
}

# compile_lines NAME SOURCE: the compile commands of SOURCE (a path's end) in BUILD_DIR/NAME.
compile_lines() {
    lines=$(grep '"command":' "$build/$1/compile_commands.json" | grep -F -- "$2\"") ||
        fail "$1: no compile command for $2"
    echo "$lines"
}

# flags NAME SOURCE has|lacks FLAG...: every compile of SOURCE has, or lacks, each FLAG (a word's
# start: -fvisibility stands for all its forms).
flags() {
    name=$1 source=$2 want=$3
    shift 3
    lines=$(compile_lines "$name" "$source")
    total=$(echo "$lines" | wc -l)
    for flag in "$@"; do
        with=$(echo "$lines" | grep -c -- " $flag" || true)
        case $want in
        has) [ "$with" = "$total" ] || fail "$name: $source is compiled without $flag: $lines" ;;
        lacks) [ "$with" = 0 ] || fail "$name: $source is compiled with $flag: $lines" ;;
        esac
    done
}

# build_type NAME EXPECTED: the parent's cache and its CMakeLists after Quorvel's both hold EXPECTED.
build_type() {
    cached=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/$1/CMakeCache.txt")
    [ "$cached" = "$2" ] || fail "$1: the parent's cached build type became '$cached', not '$2'"
    grep -qF "Parent's build type after Quorvel: [$2]" "$build/$1.log" ||
        fail "$1: the parent saw another build type than '$2': $(grep "Parent's build type" "$build/$1.log")"
}

# installed NAME: the files an install of BUILD_DIR/NAME put under its prefix, by their names.
installed() {
    find "$build/$1/prefix" ! -type d -exec basename {} \; | sort | tr '\n' ' '
}

# common NAME: what every configuration of the parent must keep.
common() {
    ! grep -q '^BUILD_SHARED_LIBS:' "$build/$1/CMakeCache.txt" || fail "$1: BUILD_SHARED_LIBS went into the parent's cache"
    [ -f "$build/$1/libparent_after.a" ] || fail "$1: the parent's library made after Quorvel is not static"
    [ -f "$build/$1/quorvel/module/libquorvel.so.1" ] || fail "$1: Quorvel's library is not shared by default"
    [ ! -e "$build/$1/CPackConfig.cmake" ] || fail "$1: Quorvel's packages were set up in the parent's build"
    said=$(cmake --build "$build/$1" --target uninstall)
    echo "$said" | grep -qx "the parent's own uninstall" || fail "$1: the uninstall target is not the parent's: $said"
    line=$("$build/$1/parent_host" "$build/picture.bmp" "$build/$1-host.bmp") || fail "$1: the host failed: $line"
    cmp -s "$build/expected.bmp" "$build/$1-host.bmp" || fail "$1: the host's mosaic differs from the model's"
}

# No build type and Quorvel's defaults: the parent keeps none; ours get ours.
configure plain
build_type plain ""
cmake --build "$build/plain" -j"$(nproc)" >>"$build/plain.log" 2>&1 ||
    { tail -30 "$build/plain.log"; fail "plain: build failed"; }
flags plain /parent.cpp lacks -Wall -Wextra -Werror -std= -fvisibility
flags plain /tests/package/host.c lacks -Wall -Wextra -Werror -std= -fvisibility
flags plain /effect/crystallize_file.cpp has -Wall -Wextra -std=c++20 -fvisibility=hidden
flags plain /effect/crystallize_file.cpp lacks -Werror
[ -x "$build/plain/quorvel/quorvel" ] || fail "plain: the command, whose codecs are here, was not built"
common plain
cmake --build "$build/plain" --target quorvel_uninstall >/dev/null 2>&1 && fail "plain: a quorvel_uninstall target without install rules"
cmake --install "$build/plain" --prefix "$build/plain/prefix" >/dev/null
[ "$(installed plain)" = "libparent_after.a " ] || fail "plain: the install wrote Quorvel's files: $(installed plain)"
echo "subproject, no build type: the parent's build type, cache, flags and uninstall kept; nothing of ours installed"

# Debug, the parent's own standard, and our install rules and warnings as errors asked for; the
# library alone, as GCC 12 finds a possible truncation in tools/options.cpp without optimization.
configure debug -DCMAKE_BUILD_TYPE=Debug -DPARENT_STANDARD=ON -DQUORVEL_INSTALL=ON -DQUORVEL_WERROR=ON \
    -DQUORVEL_COMMAND=OFF
build_type debug Debug
cmake --build "$build/debug" -j"$(nproc)" >>"$build/debug.log" 2>&1 || { tail -30 "$build/debug.log"; fail "debug: build failed"; }
flags debug /parent.cpp has -std=gnu++14
flags debug /parent.cpp lacks -Wall -Wextra -Werror -std=c++20 -fvisibility
flags debug /effect/crystallize_file.cpp has -std=c++20 -Wall -Wextra -Werror
flags debug /effect/crystallize_file.cpp lacks -std=gnu++14
common debug
cmake --install "$build/debug" --prefix "$build/debug/prefix" >/dev/null
for file in quorvel.h libquorvel.so.1 QuorvelConfig.cmake quorvel.pc ROZOzivode.3.gz libparent_after.a; do
    case " $(installed debug)" in
    *" $file "*) ;;
    *) fail "debug: the install did not write $file: $(installed debug)" ;;
    esac
done
cmake --build "$build/debug" --target quorvel_uninstall >/dev/null || fail "debug: quorvel_uninstall failed"
[ "$(installed debug)" = "libparent_after.a " ] || fail "debug: quorvel_uninstall left $(installed debug)"
echo "subproject, Debug: kept with the parent's standard; QUORVEL_INSTALL installs ours, quorvel_uninstall takes back ours alone"

# A folder of every program on PATH but the named ones, and the compilers taken from it, so that
# CMake's search beside the compiler does not find them either.
# shadow NAME TOOL...: makes BUILD_DIR/NAME-bin without the TOOLs (or any TARGET-TOOL).
shadow() {
    bin=$build/$1-bin
    shift
    mkdir -p "$bin"
    old_ifs=$IFS
    IFS=:
    for folder in $PATH; do
        IFS=$old_ifs
        for program in "$folder"/*; do
            program_name=${program##*/}
            if [ ! -x "$program" ] || [ -e "$bin/$program_name" ]; then
                continue
            fi
            for tool in "$@"; do
                case $program_name in "$tool" | *-"$tool") continue 2 ;; esac
            done
            ln -s "$program" "$bin/$program_name"
        done
    done
    IFS=$old_ifs
}

# Each case: its name, where it is configured (the parent or Quorvel alone), the tools hidden,
# whether the configure must pass, the words its output must hold, then its options. The codecs
# case hides them by an empty pkg-config search path.
mkdir -p "$build/no-codecs"
while IFS='|' read -r name where hidden outcome words options; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086
    shadow "$name" $hidden
    source=$parent
    [ "$where" = parent ] || source=$here
    set -- PATH="$build/$name-bin"
    [ "$name" != codecs ] || set -- "$@" PKG_CONFIG_LIBDIR="$build/no-codecs" PKG_CONFIG_PATH=
    # shellcheck disable=SC2086
    if env "$@" cmake -S "$source" -B "$build/$name" -DQUORVEL_SOURCE_DIR="$here" \
        -DCMAKE_C_COMPILER="$build/$name-bin/cc" -DCMAKE_CXX_COMPILER="$build/$name-bin/c++" \
        "-DCMAKE_IGNORE_PATH=/usr/bin;/bin;/usr/sbin;/sbin;/usr/local/bin;/usr/local/sbin" $options \
        >"$build/$name.log" 2>&1; then
        result=passes
    else
        result=fails
    fi
    [ "$result" = "$outcome" ] || { cat "$build/$name.log"; fail "$name: the configure $result"; }
    # CMake breaks long messages across lines.
    said=$(tr -s ' \n' '  ' <"$build/$name.log")
    old_ifs=$IFS
    IFS=';'
    for word in $words; do
        case $said in
        *"$word"*) ;;
        *) cat "$build/$name.log"; fail "$name: the configure did not say '$word'" ;;
        esac
    done
    IFS=$old_ifs
    echo "subproject, $name: configured ($where, hidden: ${hidden:-none}, $options) $result, saying $words"
done <<'EOF'
bare|parent|objdump dpkg-query gzip|passes|objdump (Debian: binutils);the quorvel command is not built|
command|parent|objdump|fails|objdump (Debian: binutils)|-DQUORVEL_COMMAND=ON
command-without-packaging|parent|dpkg-query gzip|passes|Configuring done|-DQUORVEL_COMMAND=ON
install|parent|gzip|fails|gzip (Debian: gzip)|-DQUORVEL_INSTALL=ON -DQUORVEL_COMMAND=OFF
codecs|parent||fails|libspng (Debian: libspng-dev);libjpeg (Debian: libjpeg62-turbo-dev);libtiff (Debian: libtiff-dev);giflib (Debian: libgif-dev);libimagequant (Debian: libimagequant-dev)|-DQUORVEL_COMMAND=ON
pkg-config|parent|pkg-config pkgconf|fails|pkg-config (Debian: pkg-config)|-DQUORVEL_COMMAND=ON
packaging|alone|dpkg-query|passes|dpkg-query (Debian: dpkg)|-DQUORVEL_COMMAND=ON -DBUILD_TESTING=OFF -DQUORVEL_BENCHMARKS=OFF
EOF
echo "subproject: the parent keeps its settings, and the configure needs only what it says"
