# Sourced by the benchmark scripts: `scratch_start STEM` makes a scratch folder under /tmp in WORK
# and, when the script exits, ends every process that runs from inside it (keeper copies) and
# removes it.

kill_work_processes() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null || true)" in
      "$WORK"/*) kill -9 "$pid" 2>/dev/null || true ;;
    esac
  done
}

scratch_cleanup() {
  kill_work_processes
  rm -rf "$WORK"
}

scratch_start() {
  WORK=$(mktemp -d "/tmp/$1-XXXXXX")
  trap scratch_cleanup EXIT
}
