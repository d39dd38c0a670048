# Shell helpers of the measuring scripts (sourced, not run): what a running process holds.
#
#   proc_threads PID       threads of the process
#   proc_kib PID FIELD     a field of /proc/PID/status in KiB (VmRSS, RssAnon, RssFile, VmHWM)
#   proc_memory PID        one line: VmRSS, RssAnon (private), RssFile (mapped files) and threads
#   malloc_stats PID FILE  glibc's malloc_info of the process written to FILE (gdb attaches for a
#                          moment), and one line read from it: the heap taken from the system, the
#                          part in use, the part free but held, and the number of arenas
#
# malloc_info is read inside the process by a debugger; without gdb (or when the system forbids
# attaching) malloc_stats says so and the run goes on.

proc_threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

proc_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

proc_memory() {
  printf 'VmRSS %d KiB, RssAnon %d KiB, RssFile %d KiB, threads %d' "$(proc_kib "$1" VmRSS)" \
    "$(proc_kib "$1" RssAnon)" "$(proc_kib "$1" RssFile)" "$(proc_threads "$1")"
}

malloc_stats() {
  local pid=$1 out=$2
  if ! command -v gdb >/dev/null; then
    echo "malloc_info: no gdb"
    return 0
  fi
  rm -f "$out"
  timeout 60 gdb -p "$pid" -batch -nx -q \
    -ex "call (int) malloc_info(0, (void*) fopen(\"$out\", \"w\"))" -ex "call (int) fflush(0)" >/dev/null 2>&1 || true
  if [ ! -s "$out" ]; then
    echo "malloc_info: could not be read"
    return 0
  fi
  # The totals of the last <total> lines (every arena's sum), and the count of arenas.
  awk '
    /<heap nr=/ { arenas++ }
    /<system type="current"/ { match($0, /size="[0-9]+"/); cur = substr($0, RSTART + 6, RLENGTH - 7) }
    /<total type="rest"/ { match($0, /size="[0-9]+"/); rest = substr($0, RSTART + 6, RLENGTH - 7) }
    /<total type="fast"/ { match($0, /size="[0-9]+"/); fast = substr($0, RSTART + 6, RLENGTH - 7) }
    /<total type="mmap"/ { match($0, /size="[0-9]+"/); mmap = substr($0, RSTART + 6, RLENGTH - 7) }
    END {
      free = rest + fast
      printf "malloc_info: heap %.1f MB taken from the system, %.1f MB in use, %.1f MB free but held (%.0f%%), %.1f MB mapped apart, %d arenas\n",
        cur / 1e6, (cur - free) / 1e6, free / 1e6, (cur > 0 ? 100 * free / cur : 0), mmap / 1e6, arenas
    }' "$out"
}
