# Sourced by bench/python_package_times.sh and bench/node_package_times.sh: what both measure in.
#
# A private work folder (removed on exit) and HOME inside it, whose .asoundrc points ALSA's
# default capture device at silence in a file, so no sound card is needed; no KELMOR_LIBRARY, and
# the keyword cache at its default place in that HOME. Then:
#   seconds START_NS   the seconds since START_NS (date +%s%N), one line
#   summary            median and range of the numbers on standard input, one per line
#   words              keywords for new keyword sets, one per run
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-times.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
head -c 64000 /dev/zero > "$HOME/silence.raw"
printf 'pcm.!default { type file; slave.pcm "null"; file "/dev/null"; infile "%s"; format "raw" }\n' \
    "$HOME/silence.raw" > "$HOME/.asoundrc"
unset KELMOR_LIBRARY KELMOR_CACHE XDG_CACHE_HOME

seconds() { local start=$1; echo "$(( $(date +%s%N) - start ))" | awk '{printf "%.3f\n", $1 / 1e9}'; }
summary() { sort -n | awk '{v[NR]=$1} END {printf "median %.2f s (%.2f to %.2f, %d runs)\n", v[int((NR+1)/2)], v[1], v[NR], NR}'; }
words=(jarvis alexa athena android amelia porcupine bumblebee terminator grasshopper blueberry)
