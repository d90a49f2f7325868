#!/usr/bin/env bash
# Set-up, demo and tests of graph_zvk on a fresh Debian/Ubuntu machine.
#   ./run.sh demo   install what is missing, build the module into .venv, run the demo
#   ./run.sh test   the same set-up, then the C++ tests and the Python tests under the newest
#                   NumPy 2.x and under NumPy 1.26 (one binary for both)
set -euo pipefail
cd "$(dirname "$0")"
task="${1:-demo}"

apt_packages=(g++ cmake libopenblas-serial-dev libgtest-dev)

install_system_packages() {
    local missing=()
    for package in "${apt_packages[@]}"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

find_python() {
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    command -v pyenv >/dev/null && pyenv_root="$(pyenv root)"
    for candidate in python3.12 "$pyenv_root"/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
    echo "run.sh: python3.12 is needed" >&2
    exit 1
}

make_venv() {  # make_venv DIR PACKAGES...
    local dir="$1"
    shift
    [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --upgrade pip
    "$dir/bin/python" -m pip install -q "$@"
}

build_wheel() {
    rm -rf build/wheel
    .venv/bin/python -m pip wheel -q --no-deps -w build/wheel .
    wheel=$(ls build/wheel/graph_zvk-*.whl)
}

install_system_packages
python=$(find_python)
make_venv .venv numpy pytest hypothesis scikit-learn matplotlib threadpoolctl
build_wheel
.venv/bin/python -m pip install -q --force-reinstall --no-deps "$wheel"

case "$task" in
demo)
    .venv/bin/python examples/demo.py
    ;;
test)
    cmake -S . -B build/cpp -DGRAPH_ZVK_BUILD_MODULE=OFF -DGRAPH_ZVK_BUILD_TESTS=ON \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/cpp -j "$(nproc)" >/dev/null
    ctest --test-dir build/cpp --output-on-failure -j "$(nproc)"

    echo "== Benchmark, smoke run"
    .venv/bin/python bench/bench.py --smoke >/dev/null

    echo "== Both test suites under AddressSanitizer and UndefinedBehaviorSanitizer"
    bash tests/sanitize.sh .venv/bin/python

    echo "== Python tests, $(.venv/bin/python -c 'import numpy; print("NumPy", numpy.__version__)')"
    .venv/bin/python -m pytest -q tests

    make_venv .venv-numpy126 "numpy==1.26.4" pytest hypothesis
    .venv-numpy126/bin/python -m pip install -q --force-reinstall --no-deps "$wheel"
    echo "== Python tests, $(.venv-numpy126/bin/python -c 'import numpy; print("NumPy", numpy.__version__)')"
    .venv-numpy126/bin/python -m pytest -q tests
    ;;
*)
    echo "usage: ./run.sh demo|test" >&2
    exit 2
    ;;
esac
