#!/usr/bin/env bash
# Build the module and the C++ tests again with AddressSanitizer and
# UndefinedBehaviorSanitizer (into build/asan) and run both test suites under them.
# Any sanitizer report fails the run.
#
#   tests/sanitize.sh [PYTHON [PYTEST ARGS...]]
#
# PYTHON: an interpreter with NumPy, pytest and hypothesis (default .venv/bin/python of
# the repository); pytest arguments may follow, e.g. tests/sanitize.sh .venv/bin/python -x.
# The tests see GRAPH_ZVK_SANITIZED=1 and skip what means nothing under ASan (resident
# memory).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python_arg="${1:-$repo/.venv/bin/python}"
shift || true
case "$python_arg" in
*/*) # a path, relative to the directory the script was called from
    python="$(cd "$(dirname "$python_arg")" 2>/dev/null && pwd)/$(basename "$python_arg")" ;;
*) python="$(command -v "$python_arg" || true)" ;;
esac
[ -x "$python" ] || { echo "sanitize.sh: no python at $python_arg" >&2; exit 2; }
cd "$repo"

build="$repo/build/asan"
reports="$build/reports"
export GRAPH_ZVK_SANITIZED=1

step() { printf '\n== %s\n' "$*"; }

step "configure and build ($build)"
cmake -S . -B "$build" -DGRAPH_ZVK_SANITIZE=ON -DGRAPH_ZVK_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files rather than to stderr, so that a report in a subprocess that a
# test starts cannot go unnoticed; the process that reports stops (halt_on_error).
ubsan_options="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
status=0

step "C++ tests"
if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan-cpp" \
   UBSAN_OPTIONS="$ubsan_options" \
   ctest --test-dir "$build" --output-on-failure -j "$(nproc)" >"$build/ctest.log" 2>&1; then
    tail -n 3 "$build/ctest.log"
else
    cat "$build/ctest.log"
    status=1
fi

step "Python tests"
module_dir="$build"
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
run_python() {
    # The interpreter is not instrumented and not leak-clean: no leak detection. A huge
    # allocation (a test expecting MemoryError) fails normally instead of aborting.
    LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="$ubsan_options" \
    PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}" \
    PYTHONDONTWRITEBYTECODE=1 \
        "$python" "$@"
}
# The sanitized build must be the module that the tests import, not an installed one.
imported="$(run_python -c 'import graph_zvk; print(graph_zvk.__file__)')" || imported="nothing"
case "$imported" in
"$module_dir"/graph_zvk*.so)
    echo "graph_zvk from $imported"
    run_python -m pytest -q -p no:cacheprovider tests "$@" || status=1
    ;;
*)
    echo "sanitize.sh: imported $imported instead of the build in $module_dir" >&2
    status=1
    ;;
esac

step "sanitizer reports"
if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "--- $report"
        cat "$report"
    done
    status=1
else
    echo "none"
fi
exit "$status"
