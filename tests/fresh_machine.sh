#!/bin/sh
# SPDX-License-Identifier: MIT
# fresh_machine.sh: the README's two commands on a machine that has nothing installed yet.
#
# CI runs where the test command's packages are already installed, so a missing install step
# cannot show there. This makes a pristine Debian 12 root (mmdebstrap --variant=apt bookworm:
# apt and the essential packages, nothing else, no locale), puts the project's tracked files
# from the working tree into it as a git checkout, and runs inside it, as root with a minimal
# environment and no locale set, `sh scripts/demo.sh` and then `sh scripts/test.sh`. Either
# failing fails this check. The corpora beside the project are not there, and the test command
# must say that it leaves their runs out. The test command inside the root does not start
# another check: this script sees QUORVEL_FRESH_MACHINE and says it is the inner run.
#
# Everything runs in a mount and process namespace of its own (unshare), so that whatever is
# mounted in the root (/proc, /sys, /dev/pts, /dev/shm) and whatever is left running in it goes
# when the check ends, however it ends; the root is then removed. The root is made in
# build-fresh-machine/root; build-fresh-machine/inner.log keeps the run's output, each line with
# the seconds since the check began, to show where the time went.
# Needs root (or sudo) and Debian's package mirrors; about 5 GB of disk while it runs (the root held 3.9 GB midway).
set -eu
cd "$(dirname "$0")/.."
if [ -n "${QUORVEL_FRESH_MACHINE:-}" ]; then
    echo "fresh_machine.sh: this is the inner run, inside the fresh root; no further root is made"
    exit 0
fi
self=$PWD/tests/fresh_machine.sh
work=$PWD/build-fresh-machine
root=$work/root
inside=/src/quorvel

# The root's mounts, then the README's commands inside it; run by unshare as the first process
# of the namespaces.
if [ "${1:-}" = inside ]; then
    start=$(date +%s)
    mmdebstrap --variant=apt bookworm "$root"
    made=$(date +%s)
    echo "fresh_machine.sh: pristine root made in $((made - start)) s"
    mkdir -p "$root$inside"
    tar -xf "$work/project.tar" --no-same-owner -C "$root$inside"
    # A checkout as a clone would be: the index lists the tracked files (licence-lines.sh asks git).
    git -C "$root$inside" init -q
    git -C "$root$inside" add -A
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    for command in demo test; do
        began=$(date +%s)
        # No locale and nothing else from this machine's environment.
        chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            QUORVEL_FRESH_MACHINE=inner sh -c "cd $inside && sh scripts/$command.sh" </dev/null ||
            { echo "fresh_machine.sh: sh scripts/$command.sh failed in the fresh root" >&2; exit 1; }
        echo "fresh_machine.sh: sh scripts/$command.sh passed in the fresh root in $(($(date +%s) - began)) s"
    done
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "fresh_machine.sh: needs root, or sudo" >&2; exit 1; }
    exec sudo sh "$self"
fi
sh scripts/need-packages.sh mmdebstrap util-linux mount tar git perl
# What a previous check left after being killed outright: nothing of it is mounted here.
rm -rf --one-file-system "$work"
mkdir -p "$work"
# The tracked files as they are in the working tree, less those deleted there.
git ls-files -z | perl -0 -ne 'chomp; print "$_\0" if -e $_ || -l $_' | tar --null -T - -cf "$work/project.tar"

namespaces=""
cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    # Ending unshare ends every process in the root, and with the last of them its mounts.
    [ -z "$namespaces" ] || { kill -KILL "$namespaces" 2>/dev/null || true; wait "$namespaces" 2>/dev/null || true; }
    if grep -qF " $root/" /proc/self/mountinfo; then
        echo "fresh_machine.sh: still mounted in the root:" >&2
        grep -F " $root/" /proc/self/mountinfo >&2
        status=1
    else
        rm -rf --one-file-system "$root" "$work/project.tar" "$work/output"
    fi
    [ -z "${SUDO_UID:-}" ] || chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$work"
    exit "$status"
}
trap cleanup EXIT
interrupted() {
    echo "fresh_machine.sh: stopped by SIG$1; ending the run in the root and removing it" >&2
    exit "$2"
}
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM
trap 'interrupted HUP 129' HUP

started=$(date +%s)
mkfifo "$work/output"
perl -e '$| = 1; open(my $log, ">", $ARGV[0]) or die "$ARGV[0]: $!"; $log->autoflush(1);
         while (<STDIN>) { print; printf $log "%5d %s", time - $^T, $_ }' "$work/inner.log" <"$work/output" &
# In the background so that a signal reaches the trap at once rather than after the run.
unshare --fork --pid --kill-child --mount --propagation private sh "$self" inside >"$work/output" 2>&1 &
namespaces=$!
result=0
wait "$namespaces" || result=$?
namespaces=""
wait
[ "$result" = 0 ] || { echo "fresh_machine.sh: failed (status $result); the inner run's output is in $work/inner.log" >&2; exit 1; }
for kind in BMP PNG; do
    grep -q "NOTE: no $kind corpus" "$work/inner.log" ||
        { echo "fresh_machine.sh: the test command did not say it left out the $kind corpus" >&2; exit 1; }
done
echo "fresh_machine.sh: both README commands passed in a fresh Debian 12 root in $(($(date +%s) - started)) s"
