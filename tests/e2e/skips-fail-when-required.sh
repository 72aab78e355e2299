#!/bin/sh
# A whole-program test that cannot run (here: started as an ordinary user, so that it cannot enter
# a network namespace of its own) is skipped on a developer's machine and fails where every test
# is required (TARN_REQUIRE_ALL_TESTS=1, as CI sets it).
# usage: skips-fail-when-required.sh <test program> <gtest filter>
program=$1
filter=$2
if [ "$(id -u)" != 0 ]; then
    echo "only root can start the test program as another user"
    [ "${TARN_REQUIRE_ALL_TESTS:-}" = 1 ] && exit 1
    exit 77
fi
cd /tmp || exit 1
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups $program --gtest_filter=$filter"

relaxed=$(env -u TARN_REQUIRE_ALL_TESTS $as_nobody 2>&1)
relaxed_rc=$?
required=$(env TARN_REQUIRE_ALL_TESTS=1 $as_nobody 2>&1)
required_rc=$?
printf '%s\n--- with TARN_REQUIRE_ALL_TESTS=1:\n%s\n' "$relaxed" "$required"

fail() {
    echo "FAILED: $1"
    exit 1
}
[ "$relaxed_rc" = 0 ] || fail "without the variable the skipped test ended with $relaxed_rc"
echo "$relaxed" | grep -q '\[  SKIPPED \]' || fail "without the variable the test did not skip"
[ "$required_rc" != 0 ] || fail "with the variable the skipped test passed"
echo "$required" | grep -q '\[  FAILED  \]' || fail "with the variable no test is reported failed"
echo "$required" | grep -q '\[  SKIPPED \]' && fail "with the variable the test is still reported skipped"
echo "$required" | grep -q 'CLONE_NEWNET' || fail "with the variable the skip's reason is not shown"
