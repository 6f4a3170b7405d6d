#!/bin/bash
# Builds and runs every test: unit and integration tests (against the real
# mail stack started here), the sanitizer build of the unit tests and of the
# process-level tests (label "integration-asan", against the same stack), and a short
# run of every fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-2}
step() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

step "release build"
cmake --preset release >/dev/null
cmake --build build/release -j"$JOBS"

step "mail stack"
./scripts/mailstack.sh start

step "unit and integration tests"
(cd build/release && ctest --output-on-failure -j"$JOBS" --timeout 600)

step "web client unit tests"
(cd internal/webmail/ui && npx vitest run)

step "end-to-end tests of the web client in Chromium"
[ -d tests/e2e/node_modules/playwright-core ] || (cd tests/e2e && npm ci --no-audit --no-fund)
(cd tests/e2e && WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail E2E_OUT=build/e2e \
  node --test --test-concurrency=1 *.test.mjs)

step "ASan+UBSan build of the unit tests and the process-level tests"
cmake --preset asan >/dev/null
cmake --build build/asan -j"$JOBS" --target unit_tests asan_integration_tests
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$JOBS" -L unit --timeout 600)
# The sanitized binary, signed in to and stopped, against the mail stack.
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$JOBS" -L '^integration-asan$' --timeout 600)

step "fuzzers (short runs)"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"$JOBS" --target fuzzers
./scripts/fuzz.sh build/fuzz "${FUZZ_SECONDS:-20}"

step "all tests passed"
