#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with Debian's clang and runs each for a given time.
#   scripts/fuzz.sh [seconds] [target...]     # 60 s each by default, every target by default
# The build (AddressSanitizer, UBSan, coverage) goes into build-fuzz/ in the checkout, or
# $VANTREL_FUZZ_BUILD_DIR; each target's corpus grows in <build>/corpus/<target>, a crashing input
# lands in <build>/crashes/<target>/ and the run's log in <build>/logs/<target>.log.
# VANTREL_FUZZ_JOBS targets run at once (default 1). Ends non-zero when a target crashed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTREL_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
all=(fuzz_clip_rendering fuzz_callback_query fuzz_token_file fuzz_env_file fuzz_rest_query)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")
jobs=${VANTREL_FUZZ_JOBS:-1}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}" |
  grep -vE '^\[ *[0-9]+%\] (Built target|Automatic MOC)' || true
test "${PIPESTATUS[0]}" -eq 0

# A few well-formed inputs to start from, so that time goes into the interesting paths.
seed() {
  local dir=$build/corpus/$1
  shift
  local i=0
  for text in "$@"; do
    printf '%b' "$text" >"$dir/seed-$((i++))"
  done
}
seed_corpus() {
  case $1 in
  fuzz_clip_rendering)
    seed "$1" 'see www.example.com now\n\nhttps://a.b/c?d=e&f=<g>' 'a "quoted" & \x27it\x27\r\n\ttab' ;;
  fuzz_callback_query)
    seed "$1" '/callback?token=abc%20d+e&refresh_token=r%C3%A9' '?token=&token=x%zz#frag?token=y' ;;
  fuzz_token_file)
    seed "$1" '{"access_token": "abc", "refresh_token": "def"}' '{"access_token": null}' 'tok\0ref' ;;
  fuzz_env_file)
    seed "$1" '# comment\nexport FUZZ_A="quoted value" # c\nFUZZ_B=plain # c\nFUZZ_C=\x27x\x27\n' ;;
  fuzz_rest_query)
    seed "$1" 'select=id,content,created_at&order=created_at.desc,id.desc&limit=1000&offset=0' \
      'user_id=eq.a%20b&content=like.*x*&id=is.null&order=id.asc.nullslast&select=*' ;;
  esac
}

run() {
  local target=$1
  mkdir -p "$build/corpus/$target" "$build/crashes/$target" "$build/logs"
  [[ -n $(ls -A "$build/corpus/$target") ]] || seed_corpus "$target"
  # Writes go to the crash directory only; the corpus directory is the first one named.
  QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$build/crashes/$target/" "$build/corpus/$target" \
    >"$build/logs/$target.log" 2>&1
}

# One line per target: executions, coverage (edges), features, corpus, crash files.
report() {
  local target=$1 status=$2 log=$build/logs/$1.log
  local execs cov ft corpus crashes
  execs=$(grep -oP 'stat::number_of_executed_units: \K[0-9]+' "$log" | tail -1 || true)
  cov=$(grep -oP '\bcov: \K[0-9]+' "$log" | tail -1 || true)
  ft=$(grep -oP '\bft: \K[0-9]+' "$log" | tail -1 || true)
  corpus=$(ls "$build/corpus/$target" | wc -l)
  crashes=$(ls "$build/crashes/$target" | wc -l)
  printf '%-20s %s  executions %s  coverage %s edges, %s features  corpus %s  crash files %s\n' \
    "$target" "$([[ $status -eq 0 ]] && echo ok || echo FAILED)" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "$corpus" "$crashes"
}

echo "Fuzzing ${targets[*]} for $seconds s each, $jobs at a time"
for target in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  (
    status=0
    run "$target" || status=$?
    echo "$status" >"$build/logs/$target.status"
  ) &
done
wait
failed=0
for target in "${targets[@]}"; do
  status=$(cat "$build/logs/$target.status")
  [[ $status -eq 0 ]] || failed=1
  report "$target" "$status"
done
[[ $failed -eq 0 ]] || echo "A target crashed: see $build/logs and $build/crashes" >&2
exit "$failed"
