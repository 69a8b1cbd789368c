#!/usr/bin/env bash
# A microphone without a sound card, for tests: a private PulseAudio daemon whose only device is
# a null sink ("vsink"); its monitor is the default source, and ALSA's default device (which
# PortAudio records from) is pointed at that daemon through a private ~/.asoundrc. Whatever is
# played into the sink is what the microphone hears, in real time.
#
#   virtual-mic.sh start DIR        start the daemon; DIR holds its runtime folder, HOME and logs.
#                                   Prints the environment a recording process needs (KEY=VALUE
#                                   lines, also saved as DIR/env).
#   virtual-mic.sh play DIR FILE    play a sound file into the microphone; returns when it ends
#   virtual-mic.sh speech TEXT OUT  write TEXT spoken by espeak-ng as 16 kHz mono 16-bit WAV
#   virtual-mic.sh stop DIR         stop the daemon started in DIR (by its PID)
set -euo pipefail

die() { echo "virtual-mic: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || die "$1 is not installed"; }

setup_env() {
  local dir=$1
  export HOME="$dir/home"
  export XDG_RUNTIME_DIR="$dir/runtime"
  export PULSE_SERVER="unix:$dir/runtime/pulse/native"
  unset PULSE_SINK PULSE_SOURCE
}

cmd=${1:-}
case "$cmd" in
  start)
    [[ $# -eq 2 ]] || die "usage: virtual-mic.sh start DIR"
    need pulseaudio; need pactl
    dir=$(cd "$2" && pwd)
    mkdir -p "$dir/home" "$dir/runtime"
    chmod 700 "$dir/runtime"
    printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$dir/home/.asoundrc"
    setup_env "$dir"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
      --log-target=file:"$dir/pulse.log" \
      -L 'module-null-sink sink_name=vsink rate=16000 channels=1' \
      -L module-native-protocol-unix >/dev/null 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$dir/pulse.pid"
    for _ in $(seq 1 200); do
      pactl info >/dev/null 2>&1 && break
      kill -0 "$pid" 2>/dev/null || die "pulseaudio exited at start (see $dir/pulse.log)"
      sleep 0.05
    done
    pactl info >/dev/null 2>&1 || { kill "$pid" 2>/dev/null; die "pulseaudio did not answer (see $dir/pulse.log)"; }
    # The recording side opens the default source: make sure that is the sink's monitor.
    pactl set-default-source vsink.monitor
    pactl set-default-sink vsink
    [[ "$(pactl get-default-source)" == vsink.monitor ]] || { kill "$pid"; die "default source is not vsink.monitor"; }
    {
      echo "HOME=$HOME"
      echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
      echo "PULSE_SERVER=$PULSE_SERVER"
      echo "JACK_NO_START_SERVER=1"
    } | tee "$dir/env"
    ;;
  play)
    [[ $# -eq 3 ]] || die "usage: virtual-mic.sh play DIR FILE"
    need paplay
    dir=$(cd "$2" && pwd)
    setup_env "$dir"
    paplay -d vsink "$3"
    ;;
  speech)
    [[ $# -eq 3 ]] || die "usage: virtual-mic.sh speech TEXT OUT.wav"
    need espeak-ng; need sox
    tmp=$(mktemp --suffix=.wav)
    trap 'rm -f "$tmp"' EXIT
    espeak-ng -w "$tmp" "$2"
    sox "$tmp" -r 16000 -c 1 -b 16 "$3"
    ;;
  stop)
    [[ $# -eq 2 ]] || die "usage: virtual-mic.sh stop DIR"
    dir=$2
    [[ -f "$dir/pulse.pid" ]] || exit 0
    pid=$(cat "$dir/pulse.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/pulse.pid"
    ;;
  *)
    die "usage: virtual-mic.sh start|play|speech|stop ..."
    ;;
esac
