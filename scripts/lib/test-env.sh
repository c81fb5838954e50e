#!/usr/bin/env bash
# The private home and XDG folders a test run writes into, under DIR, and the switches the tests
# read. Usage: source this file, then test_env DIR.
test_env() {
  local dir=$1
  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache"
  export XDG_RUNTIME_DIR="$dir/xdg-run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export TULOR_TEST_RIGS=1 NO_AT_BRIDGE=1
}
