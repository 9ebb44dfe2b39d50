# plot_common.sh - what the plotting scripts in bench/ share; sourced.

# require_inputs SCRIPT FILE HINT: gnuplot is installed and FILE readable,
# or the script stops and says what is missing.
require_inputs() {
    if ! command -v gnuplot >/dev/null; then
        echo "$1: needs gnuplot, which is not installed (Debian: apt-get install gnuplot-nox)" >&2
        exit 1
    fi
    if [[ ! -r $2 ]]; then
        echo "$1: cannot read $2; $3" >&2
        exit 1
    fi
}
