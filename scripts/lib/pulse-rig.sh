#!/usr/bin/env bash
# A private PulseAudio server with null sinks: "speaker" (default sink; its monitor is the system
# sound), "mic_feed" whose monitor is remapped into the default source "mic" (tests play into
# mic_feed to speak), and loopbacks that keep both capture sources at low latency.
# Usage: source this file, then pulse_rig_start DIR / pulse_rig_stop DIR. Exports PULSE_SERVER.
pulse_rig_start() {
  local dir=$1
  mkdir -p "$dir/state" "$dir/run"
  cat > "$dir/daemon.conf" <<CONF
default-sample-format = float32le
default-sample-rate = 48000
exit-idle-time = -1
realtime-scheduling = no
# memfd shared memory once tripped a memblock assertion in the daemon under heavy load
enable-memfd = no
avoid-resampling = no
CONF
  cat > "$dir/ci.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speaker channels=2 sink_properties=device.description=Speaker
load-module module-null-sink sink_name=mic_feed channels=1 sink_properties=device.description=MicFeed
load-module module-remap-source source_name=mic master=mic_feed.monitor source_properties=device.description=Test_Microphone
load-module module-null-sink sink_name=ci_pin channels=1
load-module module-loopback source=speaker.monitor sink=ci_pin latency_msec=30
load-module module-loopback source=mic sink=ci_pin latency_msec=30
set-default-sink speaker
set-default-source mic
PA
  PULSE_CONFIG=$dir/daemon.conf PULSE_STATE_PATH=$dir/state PULSE_RUNTIME_PATH=$dir/run \
    XDG_RUNTIME_DIR=$dir/run HOME=$dir/state setsid pulseaudio -n -F "$dir/ci.pa" --daemonize=no \
    --use-pid-file=no --no-cpu-limit --disallow-exit=no --log-target=file:"$dir/pulse.log" \
    >/dev/null 2>&1 &
  echo $! > "$dir/pid"
  export PULSE_SERVER="unix:$dir/native"
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl info >/dev/null 2>&1 || { echo "pulse rig: server did not start" >&2; return 1; }
  sleep 2  # the null sinks render in long cycles until the latency pins settle
}

pulse_rig_stop() {
  local dir=$1
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  rm -f "$dir/pid"
}
