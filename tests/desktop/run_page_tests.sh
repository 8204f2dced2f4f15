#!/bin/sh
# Runs the desktop page tests (node's test runner with playwright-core
# driving Debian's chromium) against a built murvane.
#   run_page_tests.sh BUILD_DIR MURVANE_BINARY [TEST_FILE...]
# playwright-core comes from the npm registry into BUILD_DIR/node the first
# time (the suite's desktop_page_driver_install does it before any page
# test, as the tests inside a private network namespace cannot reach the
# registry). Without node or chromium the tests are skipped (exit 77):
# scripts/setup installs both.
set -eu
build=$1
binary=$2
shift 2
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup installs nodejs)"
  exit 77
fi
chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "skipped: chromium is not installed (scripts/setup installs it)"
  exit 77
fi
prefix=$build/node
mkdir -p "$prefix"
(
  # One install at a time when several page tests start together.
  flock 9
  # The last release line that still runs on Debian 12's Node 18.
  want=1.60.0
  have=$(node -p "require('$prefix/node_modules/playwright-core/package.json').version" 2>/dev/null || true)
  if [ "$have" != "$want" ]; then
    # A download can fail for a moment (the registry or the name service):
    # it is tried again before the tests give up.
    tries=0
    until npm install --no-audit --no-fund --no-save --loglevel=error --prefix "$prefix" "playwright-core@$want"; do
      tries=$((tries + 1))
      [ "$tries" -lt 4 ] || exit 1
      sleep $((tries * 10))
    done
  fi
) 9>"$prefix/.install-lock"
# No test files: only the install (the benchmark's set-up).
[ $# -gt 0 ] || exit 0
export MURVANE_BINARY="$binary" MURVANE_NODE_MODULES="$prefix/node_modules" MURVANE_CHROMIUM="$chromium"
exec node --test "$@"
