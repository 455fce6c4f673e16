#!/usr/bin/env bash
# The sanitizer build and the fuzzers.
#   tools/fuzz.sh [SECONDS]        build, then run every fuzz target SECONDS each (default 600)
#   tools/fuzz.sh --build          configure and build build-sanitize/ (clang, address + undefined)
#   tools/fuzz.sh --run TARGET SECONDS   run one target (the build must exist)
#   tools/fuzz.sh --unit           run the unit tests of the sanitizer build
# Seeds come from tests/data/fuzz/TARGET; what a run finds goes to
# build-sanitize/fuzz/TARGET (new inputs, and crash-* files for a finding).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VEXIL_SANITIZE_BUILD:-$root/build-sanitize}
targets=(fuzz_manifest fuzz_versions fuzz_deploy_ini fuzz_update_answer fuzz_command_line fuzz_language fuzz_extract)
unit_tests=(platform/platform_tests archive/archive_tests engine/engine_tests launcher/launcher_tests base/base_tests)

configure_and_build() {
    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXIL_SANITIZE=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
    local names=()
    for t in "${unit_tests[@]}"; do names+=("$(basename "$t")"); done
    cmake --build "$build" -j"$(nproc)" --target fuzz_targets "${names[@]}"
}

run_target() {
    local target=$1 seconds=$2
    local work=$build/fuzz/$target
    mkdir -p "$work/corpus"
    # New inputs go to the first folder; the seeds in the source tree stay as they are.
    # The archive library allocates what a crafted header asks for (gigabytes);
    # such an allocation fails as it would outside the sanitizer, and the
    # extraction must then fail cleanly.
    ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=1024} UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/tests/fuzz/$target" -max_total_time="$seconds" -seed="${VEXIL_FUZZ_SEED:-0}" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$root/tests/data/fuzz/${target#fuzz_}"
}

run_unit_tests() {
    local failed=0
    for t in "${unit_tests[@]}"; do
        echo "== $t"
        # The tests need no X display; leaks of Qt's process-wide caches are not findings.
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 QT_QPA_PLATFORM=offscreen \
            "$build/tests/$t" --gtest_brief=1 \
            || failed=1
    done
    return $failed
}

case "${1:-}" in
--build) configure_and_build ;;
--run) run_target "$2" "$3" ;;
--unit) run_unit_tests ;;
-h|--help) sed -n '2,8p' "$0" ;;
*)
    seconds=${1:-600}
    configure_and_build
    for t in "${targets[@]}"; do
        echo "== $t ($seconds s)"
        run_target "$t" "$seconds"
    done
    ;;
esac
