#!/bin/sh
# The user's answer to the screen-cast portal's question "which screen?", for the
# test desktop: each question is counted in $TELVANO_CONSENT_LOG, and the answer is
# the output named in $TELVANO_CONSENT_FILE (HEADLESS-1 when there is none), or a
# refusal when the file says "no" (the portal takes an empty answer as declined).
echo asked >> "$TELVANO_CONSENT_LOG"
answer=HEADLESS-1
if [ -r "$TELVANO_CONSENT_FILE" ]; then
    answer=$(cat "$TELVANO_CONSENT_FILE")
fi
[ "$answer" = no ] || echo "$answer"
