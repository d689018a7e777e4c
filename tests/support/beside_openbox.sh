#!/bin/sh
# Usage: beside_openbox.sh OPENBOX COMMAND [ARGUMENT ...]
# Runs the command in the X server of DISPLAY once openbox manages that screen. A window mapped
# while openbox is still starting may never be taken up by it; openbox runs its start-up command
# when it is ready, and that command leaves the file waited for here (for ten seconds at most:
# the command's own checks then tell that the window manager is missing). openbox ends with the
# X server.
openbox=$1
shift
ready=$(mktemp -u "${TMPDIR:-/tmp}/openbox-ready.XXXXXX")
"$openbox" --startup "touch $ready" > /dev/null 2>&1 &
for i in $(seq 100); do
  [ -e "$ready" ] && break
  sleep 0.1
done
rm -f "$ready"
exec "$@"
