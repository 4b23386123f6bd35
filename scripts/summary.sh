# Sourced by scripts/test: counts the tests of every stage for the run's one summary line.
summary_passed=0
summary_failed=0
summary_skipped=0

# summary_add_junit FILE: the tests of one ctest run, from its JUnit report. A run that left no
# report (it could not start) counts as one failure.
summary_add_junit() {
  local suite
  # ctest writes the element's attributes one a line.
  suite="$({ tr '\n\t' '  ' <"$1"; } 2>/dev/null | grep -m 1 -o '<testsuite [^>]*>')" ||
    { summary_failed=$((summary_failed + 1)); return 0; }
  local tests failures skipped disabled
  tests="$(summary_attribute "$suite" tests)"
  failures="$(summary_attribute "$suite" failures)"
  skipped="$(summary_attribute "$suite" skipped)"
  disabled="$(summary_attribute "$suite" disabled)"
  summary_failed=$((summary_failed + failures))
  summary_skipped=$((summary_skipped + skipped + disabled))
  summary_passed=$((summary_passed + tests - failures - skipped - disabled))
}

# The number in attribute NAME="N" of an element's text; 0 when it has none.
summary_attribute() {
  local value
  value="$(printf '%s' "$1" | sed -n "s/.* $2=\"\([0-9]*\)\".*/\1/p" || true)"
  printf '%s' "${value:-0}"
}

# summary_add_checks STATUS FILE: a stage that prints one line per check: "  ok: ...",
# "  FAILED: ...", "  skipped: ..." (the package checks) or "fuzz: TARGET ok, ..." and
# "fuzz: TARGET FAILED (log ...)" (the fuzz targets). A stage that ended with a failure of its
# own, outside any check, counts it as one more.
summary_add_checks() {
  local status="$1" file="$2" ok bad skipped
  ok="$(grep -cE '^  ok: |^fuzz: [^ ]+ ok,' "$file" 2>/dev/null || true)"
  bad="$(grep -cE '^  FAILED: |^fuzz: [^ ]+ FAILED \(log' "$file" 2>/dev/null || true)"
  skipped="$(grep -cE '^  skipped: ' "$file" 2>/dev/null || true)"
  summary_passed=$((summary_passed + ${ok:-0}))
  summary_failed=$((summary_failed + ${bad:-0}))
  summary_skipped=$((summary_skipped + ${skipped:-0}))
  if [ "$status" -ne 0 ] && [ "${bad:-0}" -eq 0 ]; then summary_failed=$((summary_failed + 1)); fi
}

# summary_add_failure: a stage that could not run its tests (its build failed).
summary_add_failure() { summary_failed=$((summary_failed + 1)); }

# The last line of the run; its status is the run's.
summary_line() {
  local line="$summary_passed passed, $summary_failed failed"
  [ "$summary_skipped" -eq 0 ] || line="$line, $summary_skipped skipped"
  echo "$line"
  [ "$summary_failed" -eq 0 ]
}
