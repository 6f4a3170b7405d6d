#!/bin/bash
# The demo: starts the local mail stack, prepares a host-suite root with three
# seeded mailboxes, and runs vexlo-webmail on 127.0.0.1:8091 in the foreground.
# Usage: scripts/demo.sh [path to a vexlo-webmail binary]
# Re-running keeps the mailboxes and their mail (nothing is seeded twice).
# "scripts/mailstack.sh wipe" removes the demo root together with the stack.
set -euo pipefail
cd "$(dirname "$0")/.."

DEMO_ROOT=/var/lib/vexlo-demo
PORT=8091
BIN=${1:-build/release/cmd/vexlo-webmail/vexlo-webmail}  # argument: another build of the server
MASTER=/var/lib/vexlo-test/etc/webmail-master.pass
USERS="alice@demo.test:alice-demo-2025 bob@demo.test:bob-demo-2025 carol@demo.test:carol-demo-2025"

[ "$(id -u)" = 0 ] || { echo "demo: run as root (the webmail writes files owned by the mailbox user)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "demo: $BIN is missing; build it first (make build)" >&2; exit 1; }

./scripts/mailstack.sh start
# The demo root shares the stack's master password (one master user for Dovecot).
python3 scripts/mailfixture.py root "$DEMO_ROOT" --master-file "$MASTER" --port "$PORT" >/dev/null

for entry in $USERS; do
  address=${entry%%:*}
  password=${entry#*:}
  record="$DEMO_ROOT/state/mailboxes/${address/@/_at_}.toml"
  marker="$DEMO_ROOT/var/seeded-$address"
  if [ ! -e "$record" ] || ! grep -q "^$address:" /var/lib/vexlo-mail/users; then
    rm -f "$marker"  # a mailbox made anew (e.g. after a wipe of the stack) is seeded anew
    args=()
    # sales@ and hello@ are aliases of alice: they show up as her identities.
    [ "$address" = alice@demo.test ] &&
      args=(--forward sales@demo.test=alice@demo.test --forward hello@demo.test=alice@demo.test)
    python3 scripts/mailfixture.py adduser "$DEMO_ROOT" "$address" "$password" --owner demo "${args[@]}" >/dev/null
  fi
  if [ ! -e "$marker" ]; then
    python3 scripts/seedmail.py "$address" "$password" --root "$DEMO_ROOT"
    touch "$marker"
  fi
done

cat <<EOF

  Kestrune Mail demo
  ------------------
  Open  http://127.0.0.1:$PORT/  in a browser on this machine
  (from elsewhere, publish it through an HTTPS front server).

  Mailboxes (address / password):
EOF
for entry in $USERS; do
  printf '    %-20s %s\n' "${entry%%:*}" "${entry#*:}"
done
cat <<EOF

  Root:  $DEMO_ROOT    Mail stack: IMAP 127.0.0.1:143, submission 127.0.0.1:587
  Mail to other domains is discarded. Ctrl-C stops the server.

EOF
exec "$BIN" -root "$DEMO_ROOT"
