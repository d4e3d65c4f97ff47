# Sourced by the benchmark scripts: `scratch_start STEM` makes a scratch folder under /tmp in WORK
# and, when the script exits, ends every process that runs from inside it (keeper copies) and
# removes it.

# Kills what runs from inside WORK; true when it found anything.
kill_work_processes() {
  local exe pid found=1
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null || true)" in
      "$WORK"/*) kill -9 "$pid" 2>/dev/null || true; found=0 ;;
    esac
  done
  return "$found"
}

scratch_cleanup() {
  # A keeper that sees its host go may start another before it is killed itself: sweep again until
  # a sweep finds nothing.
  for _ in $(seq 50); do
    kill_work_processes || break
    sleep 0.1
  done
  rm -rf "$WORK"
}

scratch_start() {
  WORK=$(mktemp -d "/tmp/$1-XXXXXX")
  trap scratch_cleanup EXIT
}
