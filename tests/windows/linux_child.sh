#!/usr/bin/env bash
# Started by a Windows test under wine (tests/support/linux_process.h): runs PROGRAM natively
# with its output on the test's loopback connection, then reports its exit status there. The
# test closing its end stops the program with SIGTERM.
#   linux_child.sh PORT PROGRAM [ARG...]
port="$1"
shift
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
"$@" </dev/null >&3 2>&3 &
child=$!
# Our own copy of the connection is read only to see the test's end of it.
{ cat <&3 >/dev/null; kill -TERM "$child" 2>/dev/null; } &
wait "$child"
status=$?
echo "brimvale-linux-child: exit $status" >&3
exit 0
