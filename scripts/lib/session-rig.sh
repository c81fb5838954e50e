#!/usr/bin/env bash
# Runs "$@" inside a private D-Bus session with an unlocked gnome-keyring (the real Secret Service).
# Called under dbus-run-session.
set -u
eval "$(printf %s ci-pass | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
gdbus wait --session --timeout 5 org.freedesktop.secrets || exit 97
exec "$@"
