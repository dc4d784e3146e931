#!/usr/bin/env bash
# Runs inside the harness (sender namespace): starts the simulated receiver in the
# receiver namespace with every port of a stream, its screen for the preview and
# three board pages, then the sender itself. The video
# the receiver gets is kept in $1/received.h264, and the sender's log beside it
# in $1/TelvanoSender.txt (the temporary home goes with the harness).
set -u
out="$1"; shift
# One receiver, one name: in the list (discovery) and on the connected page (its property).
name="Simulated Receiver"
if [ -n "${TELVANO_PRIVATE_DISPLAY:-}" ]; then
    cat <<EOF
NO DISPLAY: the sender's window opens on a private X server (an Xvfb inside the
try's own network namespace) with no window manager and no tray, where nobody can
see it, and the steps of the try cannot be followed there.
To see the window, start the try from a terminal of your desktop session, or name
your display (what "echo \$DISPLAY" prints there), e.g.
    DISPLAY=:0 ./scripts/run --simulated-receiver
EOF
fi
mkdir -p "$out"
rm -f "$out/received.h264" "$out/TelvanoSender.txt"
here="$(cd "$(dirname "$0")/../peers" && pwd)"
# The receiver's own screen and its board pages, for the preview.
pictures="$TELVANO_TEST_TMP/pictures"
"$TELVANO_PYTHON" "$here/try_pictures.py" "$pictures"
ip netns exec "$TELVANO_NS_RECEIVER" "$TELVANO_PYTHON" "$here/receiver.py" \
    --control "$TELVANO_TEST_TMP/receiver.sock" \
    --services discovery,control,state,rtsp,video,audio,input,keepalive,permission,screen,pages \
    --set "discovery.reply=0:$name:1:display:windows:feature=200:" \
    --set "control.name=$name" \
    --set "video.dump=$out/received.h264" \
    --set "screen.image_hex=$(cat "$pictures/screen.hex")" \
    --set "pages.pages_file=$pictures/pages.json" &
receiver=$!
echo "simulated receiver at $TELVANO_RECEIVER_IP (pid $receiver); the sender runs at $TELVANO_SENDER_IP"
"$@"
code=$?
kill "$receiver" 2>/dev/null
wait "$receiver" 2>/dev/null
log="${XDG_STATE_HOME:-$HOME/.local/state}/TelvanoSender/TelvanoSender.txt"
if [ -f "$log" ]; then
    cp "$log" "$out/TelvanoSender.txt"
    echo "the sender's log is in $out/TelvanoSender.txt"
fi
if [ -s "$out/received.h264" ]; then
    echo "the receiver recorded $(stat -c %s "$out/received.h264") bytes of video in $out/received.h264"
fi
exit $code
