#!/bin/sh
# VeltrinVoice update helper. Waits for the app to end, moves the old build aside, moves the
# new one into its place (moving the old one back when that fails), starts the app again and,
# after a good swap, removes the old build and the staging folder.
# Arguments: app pid, app folder, new build, executable, staging folder, log file.
# Every expansion is quoted: install paths may hold blanks, quotes, dollars and line ends.

APP_PID=$1
APP_DIR=$2
NEW_APP=$3
EXE=$4
WORK=$5
LOG_FILE=$6

WAIT_STEP=0.5
WAIT_TRIES=360
SETTLE=1
MOVE_TRIES=20
MOVE_STEP=1

# First act: prove to the app that the helper runs.
: > "${LOG_FILE%/*}/helper.started" 2>/dev/null

log() {
  printf '%s  %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" >> "$LOG_FILE" 2>/dev/null || :
}

log "helper start pid=$APP_PID app=$APP_DIR new=$NEW_APP"

case $APP_PID in
  '' | *[!0-9]*)
    log "not a process id: $APP_PID"
    exit 2
    ;;
esac

n=0
while [ "$n" -lt "$WAIT_TRIES" ] && kill -0 "$APP_PID" 2>/dev/null; do
  sleep "$WAIT_STEP"
  n=$((n + 1))
done
sleep "$SETTLE"

OLD="$APP_DIR.old-$(date +%Y%m%d%H%M%S)"

# move LABEL FROM TO: a rename, tried MOVE_TRIES times; never into a folder that is in the way.
move() {
  i=1
  while [ "$i" -le "$MOVE_TRIES" ]; do
    if [ ! -e "$3" ] && [ ! -L "$3" ] && mv -- "$2" "$3" 2>> "$LOG_FILE"; then
      return 0
    fi
    log "$1 failed (attempt $i/$MOVE_TRIES)"
    if [ "$i" -lt "$MOVE_TRIES" ]; then
      sleep "$MOVE_STEP"
    fi
    i=$((i + 1))
  done
  return 1
}

swapped=0
if move move-aside "$APP_DIR" "$OLD"; then
  if move swap-in "$NEW_APP" "$APP_DIR"; then
    swapped=1
    log "swap ok"
  else
    log "swap-in failed, rolling back"
    move rollback "$OLD" "$APP_DIR" || :
  fi
else
  log "move-aside failed"
fi

if [ "$(uname)" = Darwin ]; then
  open "$APP_DIR" >> "$LOG_FILE" 2>&1
else
  "$EXE" < /dev/null > /dev/null 2>&1 &
fi
log "relaunched"

# rm never follows a link: a link in the way is removed, not what it points at.
if [ "$swapped" = 1 ]; then
  rm -rf -- "$OLD" "$WORK" 2>/dev/null || :
fi

log "helper done"
