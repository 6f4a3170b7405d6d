#!/bin/bash
# Builds and runs every test: the layering check, unit and integration tests
# (against the real mail stack started here), the web client's tests, then one
# ASan+UBSan build that carries the unit tests, the process-level tests (label
# "integration-asan", against the same mail stack) and the fuzzers: each run
# under the sanitizers, the fuzzers briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-2}
timings=()
last_name="" last_start=$SECONDS
finish_step() {
  [ -n "$last_name" ] && timings+=("$(printf '%6ds  %s' $((SECONDS - last_start)) "$last_name")")
  return 0
}
step() {
  finish_step
  last_name="$*" last_start=$SECONDS
  printf '\n=== %s (%s)\n' "$*" "$(date +%T)"
}

step "layering check"
./scripts/check_layers.py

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

step "ASan+UBSan build of the unit tests, the process-level tests and the fuzzers"
cmake --preset asan >/dev/null
cmake --build build/asan -j"$JOBS" --target unit_tests asan_integration_tests fuzzers

step "unit and process-level tests under ASan+UBSan"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$JOBS" -L unit --timeout 600)
# The sanitized binary, signed in to and stopped, against the mail stack.
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$JOBS" -L '^integration-asan$' --timeout 600)

step "fuzzers (short runs)"
./scripts/fuzz.sh build/asan "${FUZZ_SECONDS:-20}"

finish_step
printf '\n=== time per step\n'
printf '%s\n' "${timings[@]}"
printf '%6ds  total\n' "$SECONDS"
step "all tests passed"
