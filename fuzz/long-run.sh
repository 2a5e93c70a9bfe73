#!/usr/bin/env bash
# The long fuzzing run: every target (or the ones named) until it has had
# CPU_SECONDS of processor time, in slices of at most 10 minutes that each go
# on from the work corpus of the last. Measured in processor time, not wall
# time, so a run on a machine that is busy with other work still gives every
# target its full share. Appends one line per target to build/fuzz/long-run.txt
# (executions summed over the slices; cov, ft and corpus size of the last).
#   fuzz/long-run.sh CPU_SECONDS [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
budget=${1:-1800}
shift || true
build=$root/build/fuzz
out=$build/long-run.txt
mkdir -p "$build/fuzz-logs"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/*_fuzz; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
  done
fi
failed=0
for t in "${targets[@]}"; do
  cpu=0 execs=0 slices=0 wall_start=$SECONDS result=ok line=
  while [ "$cpu" -lt "$budget" ] && [ "$slices" -lt 100 ]; do
    left=$((budget - cpu))
    slice=$((left < 600 ? left : 600))
    [ "$slice" -lt 5 ] && slice=5
    slices=$((slices + 1))
    # user and system seconds of the slice (the fuzzer is nsrun's child)
    # (time's own report goes to a file: a 2>/dev/null on the command would swallow it too)
    /usr/bin/time -o "$build/fuzz-logs/$t.time" -f '%U %S' fuzz/run.sh "$slice" "$t" \
      >"$build/fuzz-logs/$t.long.txt" 2>/dev/null
    times=$(tail -1 "$build/fuzz-logs/$t.time")
    rc_line=$(tail -1 "$build/fuzz-logs/$t.long.txt")
    used=$(awk '{printf "%d", $1 + $2}' <<<"$times")
    [ -z "$used" ] || [ "$used" -lt 1 ] && used=1
    cpu=$((cpu + used))
    e=$(awk '{print $2}' <<<"$rc_line")
    [[ "$e" =~ ^[0-9]+$ ]] && execs=$((execs + e))
    line=$rc_line
    if ! grep -q ' ok$' <<<"$rc_line"; then
      result=$(cut -c70- <<<"$rc_line")
      failed=1
      break
    fi
  done
  cov=$(awk '{print $3}' <<<"$line")
  ft=$(awk '{print $4}' <<<"$line")
  kept=$(find "$build/corpus-work/$t" -type f | wc -l)
  printf '%s %-16s execs %s cpu %ss wall %ss slices %s cov %s ft %s kept %s %s\n' \
    "$(date -u +%FT%TZ)" "$t" "$execs" "$cpu" "$((SECONDS - wall_start))" "$slices" "$cov" "$ft" \
    "$kept" "$result" | tee -a "$out"
done
exit $failed
