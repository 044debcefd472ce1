#!/bin/sh
# Post-install command of the demo release: records that it ran and with
# which arguments (the installation folder among them).
if [ -n "$QM7_DEMO_RECORD" ]; then
    printf 'post-install ran with %s\n' "$*" >> "$QM7_DEMO_RECORD"
fi
exit 0
