#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for SECONDS each, one after the other
# (one process, no extra workers), each inside private namespaces (nsrun), and
# prints per target the executions, coverage and what it found.
#   fuzz/run.sh SECONDS [TARGET...]
# Seeds come from fuzz/corpus/<target>; inputs found to add coverage collect
# in build/fuzz/corpus-work/<target>, crashing inputs in build/fuzz/artifacts.
# Exits non-zero when any target found a crash, a leak or a hang.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-60}
shift || true
build=$root/build/fuzz
nsrun=$build/sim/nsrun/nsrun
mkdir -p "$build/corpus-work" "$build/artifacts" "$build/fuzz-logs" "$build/fuzz-tmp"
# Each target's sandbox goes here; a target that crashes leaves it behind.
export TMPDIR=$build/fuzz-tmp

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/*_fuzz; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz (cmake --preset fuzz first)" >&2
  exit 2
fi

failed=0
printf '%-16s %10s %8s %8s %9s %6s  %s\n' target executions cov ft exec/s secs result
for t in "${targets[@]}"; do
  work=$build/corpus-work/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work"
  # The run is bounded by -max_total_time; the outer limit only guards a stuck run.
  timeout --kill-after=10 $((secs + 60)) "$nsrun" "$build/fuzz/${t}_fuzz" \
    -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  # -a: a log with a stray zero byte in it is still read as text (grep would
  # only say "binary file matches" and the run would count as a finding).
  done_line=$(grep -a -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
  execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$done_line")
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$done_line")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$done_line")
  eps=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$done_line")
  if [ "$rc" -eq 0 ] && [ -n "$done_line" ]; then
    result=ok
  else
    result="FOUND (exit $rc): $(grep -a -m1 -E 'ERROR|runtime error|SUMMARY|Timeout|out-of-memory' "$log" | cut -c1-100) - see $log"
    failed=1
  fi
  printf '%-16s %10s %8s %8s %9s %6s  %s\n' "$t" "${execs:--}" "${cov:--}" "${ft:--}" \
    "${eps:--}" "$secs" "$result"
done
exit $failed
