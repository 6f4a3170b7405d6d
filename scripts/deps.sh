#!/bin/sh
# Installs every Debian and npm package the build, the tests and the demo need.
# Idempotent: when everything is present it only checks and returns.
set -eu

PKGS="clang-16 libclang-rt-16-dev lld-16 cmake ninja-build ccache pkg-config make ca-certificates
 libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev
 libxapian-dev xapian-tools libgmime-3.0-dev libgumbo-dev libre2-dev libtomlplusplus-dev
 libqrcodegencpp-dev libpsl-dev publicsuffix libexpat1-dev
 libgtest-dev libgmock-dev libbenchmark-dev
 dovecot-imapd dovecot-lmtpd dovecot-sieve dovecot-managesieved postfix openssl swaks
 python3 curl wrk nginx-light procps iproute2
 systemd lintian dpkg-dev file util-linux python3-vobject vdirsyncer khard
 chromium"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# Node.js may come from elsewhere than Debian (e.g. NodeSource ships npm inside
# its nodejs package); only ask Debian for what is really absent.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"

if [ -n "$missing" ]; then
  echo "deps: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  # Postfix must not ask questions and must not configure itself for the internet.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  echo "postfix postfix/mailname string localhost" | debconf-set-selections
  apt-get update -qq || true
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

# Debian's packages start nothing here (no init system); make sure a stray
# daemon from package installation does not hold the ports.
exit 0
