#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 60) from the seeds and the committed corpus
# fuzz/corpus/<target>, then minimises what it had and what it found back into fuzz/corpus/<target>
# (libFuzzer's -merge=1 over edge coverage, beyond what the seeds cover, of inputs up to KEEP_BYTES),
# so that each run builds on the last; commit that folder to keep it. Prints each target's executions, coverage and corpus.
# Findings are written to BUILD/findings.
#   fuzz/run.sh BUILD [SECONDS] [TARGET...]
set -u
build=$1
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
targets=${*:-container model network dicom archive pack round_trip jpeg_lossless rle jpeg_ls}
kept=$(dirname "$0")/corpus
keep_bytes=${KEEP_BYTES:-6144}  # keeps the committed corpus small: a few hundred KB in all
failed=0
mkdir -p "$build/findings" "$build/logs"
for target in $targets; do
  fuzzer="$build/fuzz/${target}_fuzz"
  seeds="$build/seeds/$target"
  found="$build/corpus/$target"
  merged="$build/corpus/$target.merged"
  small="$build/corpus/$target.small"
  rm -rf "$found" "$merged" "$small"
  mkdir -p "$found" "$merged" "$small" "$seeds" "$kept/$target"
  log="$build/logs/$target.log"
  "$fuzzer" "$found" "$kept/$target" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" >"$log" 2>&1 || failed=1
  # The seeds are made afresh for every run: the corpus keeps only what they do not cover. Inputs
  # that crash are findings, not corpus: the merge passes over them.
  cp "$seeds"/* "$merged"/ 2>/dev/null
  find "$kept/$target" "$found" -type f -size -$((keep_bytes + 1))c -exec cp {} "$small"/ \;
  if "$fuzzer" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 "$merged" "$small" \
    >"$build/logs/$target.merge.log" 2>&1; then
    for seed in "$seeds"/*; do rm -f "$merged/$(basename "$seed")"; done
    rm -rf "${kept:?}/$target" && mv "$merged" "$kept/$target"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+')
  status=$(grep -qE '^==[0-9]+==ERROR|^SUMMARY|property broken' "$log" && echo FINDING || echo ok)
  printf '%-11s %6ss  %10s runs  %s  kept %4s files %7s bytes  %s\n' "$target" "$seconds" "${runs:-?}" "$cov" \
    "$(ls "$kept/$target" | wc -l)" "$(du -sb "$kept/$target" | cut -f1)" "$status"
done
exit $failed
