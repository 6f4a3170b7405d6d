#!/bin/bash
# The local mail stack for the integration tests and the demo: Dovecot (IMAP,
# LMTP, Sieve) and Postfix (submission), bound to 127.0.0.1 only, delivering
# the local test domains into maildirs and discarding everything else.
#
#   scripts/mailstack.sh start [--master-file FILE]   start, or reconfigure (idempotent, fast when up)
#   scripts/mailstack.sh stop                         stop both daemons
#   scripts/mailstack.sh status                       exit 0 when both are up
#   scripts/mailstack.sh wipe                         stop and delete every mailbox, root and log
#
# Must run as root. Fixed conventions (see also tests/integration/README.md):
#   IMAP        127.0.0.1:143, STARTTLS (self-signed, CN mail.vexlo.test), LOGIN / AUTHENTICATE PLAIN
#   submission  127.0.0.1:587, STARTTLS required, AUTH PLAIN (password or master user + authzid)
#   inbound     127.0.0.1:25, no auth, accepts only the local domains (for injecting "received" mail)
#   domains     example.test, other.test (tests), demo.test (demo); any other domain is discarded
#   maildirs    /var/lib/vexlo-mail/vmail/<domain>/<local>, owned by the system user "vmail"
#   test root   /var/lib/vexlo-test: etc/config.toml, etc/webmail-master.pass, state/
#   master user "webmail"; password = content of the master file, by default
#               /var/lib/vexlo-test/etc/webmail-master.pass (re-hashed into Dovecot on every start)
#   logs        /var/log/vexlo-mail/{dovecot,postfix}.log
# Add a mailbox from a test:
#   python3 scripts/mailfixture.py adduser /var/lib/vexlo-test user@example.test secret
set -euo pipefail

SCRIPTS=$(cd "$(dirname "$0")" && pwd)
FIXTURE="$SCRIPTS/mailfixture.py"

STACK=/var/lib/vexlo-mail
VMAIL_DIR=$STACK/vmail
HOME_DIR=$STACK/home
TLS_DIR=$STACK/tls
RUN_DIR=$STACK/run
LOG_DIR=/var/log/vexlo-mail
TEST_ROOT=/var/lib/vexlo-test
TEST_PORT=8092
MAIL_HOSTNAME=mail.vexlo.test
DOMAINS="example.test other.test demo.test"
VMAIL_USER=vmail

DOVECOT_CONF=/etc/dovecot/dovecot.conf
POSTFIX_MAIN=/etc/postfix/main.cf
POSTFIX_MASTER=/etc/postfix/master.cf
DOVECOT_PID=/run/dovecot/master.pid
POSTFIX_PID=/var/spool/postfix/pid/master.pid

die() { echo "mailstack: $*" >&2; exit 1; }
say() { echo "mailstack: $*"; }

[ "$(id -u)" = 0 ] || die "must run as root"

pid_alive() { # pidfile
  local pid
  [ -s "$1" ] || return 1
  pid=$(tr -dc 0-9 <"$1")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}
master_pid() { tr -dc 0-9 <"$1" 2>/dev/null || true; }
dovecot_up() { pid_alive "$DOVECOT_PID"; }
postfix_up() { pid_alive "$POSTFIX_PID"; }

port_open() { # port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

wait_port() { # port seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    port_open "$1" && return 0
    sleep 0.1
  done
  return 1
}

# A file is replaced only when its content changes, so that unchanged
# configurations cost nothing and are recognisable by their checksum.
install_if_changed() { # src dest mode
  if ! cmp -s "$1" "$2"; then
    install -m "$3" "$1" "$2"
  fi
  rm -f "$1"
}

ensure_vmail_user() {
  if ! getent group "$VMAIL_USER" >/dev/null; then
    groupadd --system "$VMAIL_USER"
  fi
  if ! getent passwd "$VMAIL_USER" >/dev/null; then
    useradd --system --gid "$VMAIL_USER" --home-dir "$VMAIL_DIR" --no-create-home \
      --shell /usr/sbin/nologin "$VMAIL_USER"
  fi
}

ensure_dirs() {
  install -d -m 0755 "$STACK" "$RUN_DIR"
  install -d -m 0750 -o "$VMAIL_USER" -g "$VMAIL_USER" "$VMAIL_DIR" "$HOME_DIR"
  install -d -m 0700 "$TLS_DIR"
  install -d -m 0755 "$LOG_DIR"
  echo "$DOMAINS" | tr ' ' '\n' >"$STACK/domains.tmp"
  install_if_changed "$STACK/domains.tmp" "$STACK/domains" 0644
  # The users' passdb/userdb and the Postfix alias table start empty.
  [ -e "$STACK/users" ] || install -m 0640 -g dovecot /dev/null "$STACK/users"
  [ -e "$STACK/virtual_alias" ] || install -m 0644 /dev/null "$STACK/virtual_alias"
  touch "$LOG_DIR/dovecot.log" "$LOG_DIR/postfix.log"
}

ensure_cert() {
  [ -s "$TLS_DIR/cert.pem" ] && [ -s "$TLS_DIR/key.pem" ] && return 0
  say "creating a self-signed certificate for $MAIL_HOSTNAME"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
    -subj "/CN=$MAIL_HOSTNAME" \
    -addext "subjectAltName=DNS:$MAIL_HOSTNAME,DNS:localhost,IP:127.0.0.1" \
    -keyout "$TLS_DIR/key.pem.tmp" -out "$TLS_DIR/cert.pem.tmp" 2>/dev/null
  chmod 0600 "$TLS_DIR/key.pem.tmp"
  chmod 0644 "$TLS_DIR/cert.pem.tmp"
  mv "$TLS_DIR/key.pem.tmp" "$TLS_DIR/key.pem"
  mv "$TLS_DIR/cert.pem.tmp" "$TLS_DIR/cert.pem"
}

# The master passdb holds one line, rebuilt from the master password file on
# every start so that the file stays the only place the password lives.
write_master_passdb() { # master-file
  local hash
  [ -r "$1" ] || die "master password file $1 is missing"
  local pw
  pw=$(sed -n -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/./{p;q}' "$1")
  [ -n "$pw" ] || die "$1 holds no password"
  hash=$(printf '%s\n' "$pw" | openssl passwd -6 -stdin) || die "cannot hash $1"
  hash="{SHA512-CRYPT}$hash"
  printf 'webmail:%s\n' "$hash" >"$STACK/master-users.tmp"
  chmod 0640 "$STACK/master-users.tmp"
  chgrp dovecot "$STACK/master-users.tmp"
  mv "$STACK/master-users.tmp" "$STACK/master-users"
  printf '%s\n' "$1" >"$STACK/master-file"
}

write_dovecot_conf() {
  local dh=""
  [ -r /usr/share/dovecot/dh.pem ] && dh="ssl_dh = </usr/share/dovecot/dh.pem"
  cat >"$DOVECOT_CONF.tmp" <<EOF
# Written by scripts/mailstack.sh (vexlo-webmail test and demo mail stack).
# Changes here are overwritten at the next "mailstack.sh start".
protocols = imap lmtp
listen = 127.0.0.1
base_dir = /run/dovecot/
hostname = $MAIL_HOSTNAME
log_path = $LOG_DIR/dovecot.log
log_timestamp = "%Y-%m-%d %H:%M:%S "

ssl = yes
ssl_cert = <$TLS_DIR/cert.pem
ssl_key = <$TLS_DIR/key.pem
$dh
ssl_min_protocol = TLSv1.2

# Loopback counts as a secured connection, so LOGIN works before STARTTLS too.
disable_plaintext_auth = yes
auth_mechanisms = plain login
auth_username_format = %Lu
# Every client is the webmail or a test on 127.0.0.1, and the webmail limits
# login attempts itself: no failure delay and no per-IP penalty (which would
# slow every user down after one mistyped password).
auth_failure_delay = 0

# The master user "webmail" may act as any mailbox: AUTHENTICATE PLAIN with
# the mailbox as authorisation identity. The second passdb then checks that
# the mailbox exists.
passdb {
  driver = passwd-file
  args = scheme=SHA512-CRYPT $STACK/master-users
  master = yes
  result_success = continue
}
passdb {
  driver = passwd-file
  args = scheme=SHA512-CRYPT $STACK/users
}
userdb {
  driver = passwd-file
  args = $STACK/users
}

first_valid_uid = 100
mail_location = maildir:$VMAIL_DIR/%d/%n
namespace inbox {
  inbox = yes
  separator = .
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}

postmaster_address = postmaster@example.test
sendmail_path = /usr/sbin/sendmail
recipient_delimiter = +
lda_mailbox_autocreate = yes
lda_mailbox_autosubscribe = yes

# Every IMAP connection of the webmail holds a login process (it keeps the
# TLS of the connection) and an imap process: a hundred mailboxes with a
# session and a watcher each pass the default limit of 100.
default_process_limit = 1000
default_client_limit = 4000

service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = 143
  }
  inet_listener imaps {
    port = 0
  }
}
service lmtp {
  unix_listener /var/spool/postfix/private/dovecot-lmtp {
    mode = 0600
    user = postfix
    group = postfix
  }
}
service auth {
  unix_listener /var/spool/postfix/private/auth {
    mode = 0660
    user = postfix
    group = postfix
  }
  unix_listener auth-userdb {
    mode = 0600
    user = $VMAIL_USER
  }
}

service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}

protocol imap {
  # The webmail opens several connections per mailbox (session, watchers,
  # background work), and tests run in parallel.
  mail_max_userip_connections = 500
}
protocol lmtp {
  mail_plugins = \$mail_plugins sieve
}
plugin {
  # The mailbox's own script in its maildir, run on every delivery.
  sieve = file:$VMAIL_DIR/%d/%n/.dovecot.sieve
  sieve_extensions = +vacation-seconds
}
EOF
  install_if_changed "$DOVECOT_CONF.tmp" "$DOVECOT_CONF" 0644
}

write_postfix_conf() {
  local domains
  domains=${DOMAINS// /, }
  cat >"$POSTFIX_MAIN.tmp" <<EOF
# Written by scripts/mailstack.sh (vexlo-webmail test and demo mail stack).
# Changes here are overwritten at the next "mailstack.sh start".
compatibility_level = 3.6
myhostname = $MAIL_HOSTNAME
mydomain = vexlo.test
myorigin = \$myhostname
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file = $LOG_DIR/postfix.log
alias_maps =
alias_database =
biff = no
smtputf8_enable = no
message_size_limit = 67108864
mailbox_size_limit = 0
recipient_delimiter = +

# Only the local test domains are delivered, to Dovecot over LMTP. Mail for
# any other domain is accepted and thrown away: nothing leaves this machine.
virtual_mailbox_domains = $domains
virtual_transport = lmtp:unix:private/dovecot-lmtp
virtual_alias_maps = texthash:$STACK/virtual_alias
local_transport = discard:local delivery is off
default_transport = discard:outside the test domains
relay_transport = discard:outside the test domains
relay_domains =
relayhost =

smtpd_banner = \$myhostname ESMTP
smtpd_tls_cert_file = $TLS_DIR/cert.pem
smtpd_tls_key_file = $TLS_DIR/key.pem
smtpd_tls_security_level = may
smtpd_tls_loglevel = 0
smtp_tls_security_level = none
smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
smtpd_sasl_auth_enable = no
# Port 25 (loopback): no authentication, only the local domains.
smtpd_relay_restrictions = reject_unauth_destination
smtpd_recipient_restrictions =
EOF
  cat >"$POSTFIX_MASTER.tmp" <<'EOF'
# Written by scripts/mailstack.sh (vexlo-webmail test and demo mail stack).
# service type  private unpriv  chroot  wakeup  maxproc command + args
127.0.0.1:25 inet n     -       n       -       -       smtpd
127.0.0.1:587 inet n    -       n       -       -       smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
  install_if_changed "$POSTFIX_MAIN.tmp" "$POSTFIX_MAIN" 0644
  install_if_changed "$POSTFIX_MASTER.tmp" "$POSTFIX_MASTER" 0644
}

config_sum() { # files...
  cat "$@" "$TLS_DIR/cert.pem" | sha256sum | cut -d' ' -f1
}

stop_dovecot() {
  local pid i
  if dovecot_up; then
    pid=$(tr -dc 0-9 <"$DOVECOT_PID")
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && die "dovecot (pid $pid) does not stop"
  fi
  rm -f "$RUN_DIR/dovecot.sum"
}

stop_postfix() {
  if postfix_up; then
    postfix stop </dev/null >/dev/null 2>&1 9>&- || true
    local i
    for ((i = 0; i < 100; i++)); do
      postfix_up || break
      sleep 0.1
    done
    postfix_up && die "postfix does not stop"
  fi
  rm -f "$RUN_DIR/postfix.sum"
}

# Something else on our ports (for example a daemon that package installation
# started with the stock configuration) must go before ours can listen.
check_port_free() { # port name
  if port_open "$1"; then
    die "port $1 is held by another process (not our $2); see: ss -ltnp 'sport = :$1'"
  fi
}

start_dovecot() {
  local sum
  sum=$(config_sum "$DOVECOT_CONF")
  # The marker names the master process it was written for, so a daemon that
  # someone else started with the same configuration files is not taken for ours.
  if dovecot_up && [ "$(cat "$RUN_DIR/dovecot.sum" 2>/dev/null)" = "$(master_pid "$DOVECOT_PID") $sum" ]; then
    return 0
  fi
  if dovecot_up; then
    say "restarting dovecot (configuration changed, or started by someone else)"
    stop_dovecot
  fi
  # A master from package installation may run without our pid file.
  if port_open 143; then
    doveadm stop >/dev/null 2>&1 || true
    sleep 0.5
  fi
  check_port_free 143 dovecot
  doveconf -c "$DOVECOT_CONF" -n >/dev/null || die "bad dovecot configuration in $DOVECOT_CONF"
  # The master keeps its standard error open for good: give it the log, not our caller's pipe.
  dovecot -c "$DOVECOT_CONF" </dev/null >/dev/null 2>>"$LOG_DIR/dovecot.log" 9>&- ||
    die "dovecot failed to start; see $LOG_DIR/dovecot.log"
  wait_port 143 10 || die "dovecot does not listen on 127.0.0.1:143; see $LOG_DIR/dovecot.log"
  echo "$(master_pid "$DOVECOT_PID") $sum" >"$RUN_DIR/dovecot.sum"
  say "dovecot started"
}

start_postfix() {
  local sum
  sum=$(config_sum "$POSTFIX_MAIN" "$POSTFIX_MASTER")
  # The marker names the master process it was written for, so a daemon that
  # someone else started with the same configuration files is not taken for ours.
  if postfix_up && [ "$(cat "$RUN_DIR/postfix.sum" 2>/dev/null)" = "$(master_pid "$POSTFIX_PID") $sum" ]; then
    return 0
  fi
  if postfix_up; then
    say "restarting postfix (configuration changed, or started by someone else)"
    stop_postfix
  fi
  check_port_free 587 postfix
  check_port_free 25 postfix
  postfix check >/dev/null 2>&1 || postfix set-permissions >/dev/null 2>&1 || true
  postfix start </dev/null >/dev/null 2>&1 9>&- || die "postfix failed to start; see $LOG_DIR/postfix.log"
  wait_port 587 10 || die "postfix does not listen on 127.0.0.1:587; see $LOG_DIR/postfix.log"
  wait_port 25 10 || die "postfix does not listen on 127.0.0.1:25; see $LOG_DIR/postfix.log"
  echo "$(master_pid "$POSTFIX_PID") $sum" >"$RUN_DIR/postfix.sum"
  say "postfix started"
}

cmd_start() {
  local master=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --master-file) master=${2:?--master-file needs a path}; shift 2 ;;
      --master-file=*) master=${1#*=}; shift ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  ensure_vmail_user
  ensure_dirs
  # The test root supplies the default master password file.
  if [ ! -s "$TEST_ROOT/etc/config.toml" ] || [ ! -s "$TEST_ROOT/etc/webmail-master.pass" ]; then
    python3 "$FIXTURE" root "$TEST_ROOT" --port "$TEST_PORT" >/dev/null
  fi
  [ -n "$master" ] || master=$TEST_ROOT/etc/webmail-master.pass
  master=$(realpath "$master")
  ensure_cert
  write_master_passdb "$master"
  write_dovecot_conf
  write_postfix_conf
  start_dovecot
  start_postfix
}

cmd_stop() {
  stop_postfix
  stop_dovecot
  say "stopped"
}

cmd_status() {
  local rc=0
  if dovecot_up && port_open 143; then
    echo "dovecot: running (pid $(tr -dc 0-9 <"$DOVECOT_PID")), imap 127.0.0.1:143"
  else
    echo "dovecot: stopped"; rc=3
  fi
  if postfix_up && port_open 587; then
    echo "postfix: running (pid $(tr -dc 0-9 <"$POSTFIX_PID")), submission 127.0.0.1:587, smtp 127.0.0.1:25"
  else
    echo "postfix: stopped"; rc=3
  fi
  echo "domains: $DOMAINS"
  echo "test root: $TEST_ROOT"
  echo "master file: $(cat "$STACK/master-file" 2>/dev/null || echo none)"
  return $rc
}

cmd_wipe() {
  cmd_stop
  # A client still writing into a maildir (doveadm, a benchmark) can make one
  # pass fail on a directory that filled up again behind it.
  local i
  for i in 1 2 3 4 5; do
    rm -rf "$STACK" "$TEST_ROOT" /var/lib/vexlo-demo "$LOG_DIR" 2>/dev/null && break
    sleep 0.5
  done
  [ ! -e "$STACK/vmail" ] || die "could not remove $STACK/vmail (still in use?)"
  say "wiped $STACK, $TEST_ROOT, /var/lib/vexlo-demo and $LOG_DIR"
}

# One invocation at a time: tests may call "start" in parallel.
install -d -m 0755 "$STACK"
exec 9>"$STACK/.mailstack.lock"
flock 9

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  wipe) cmd_wipe ;;
  *) echo "usage: $0 start [--master-file FILE] | stop | status | wipe" >&2; exit 2 ;;
esac
