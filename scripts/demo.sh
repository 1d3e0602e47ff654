#!/usr/bin/env bash
# The demo: the main command without a cartridge (scripts/play.sh).
exec "$(dirname "$0")/play.sh"
