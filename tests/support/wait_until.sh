# Sourced by the test scripts: the one way they wait for something.
#
# wait_until SECONDS COMMAND [ARG...]: runs COMMAND until it succeeds
# (returns 0) or SECONDS have passed on the clock (returns 1). The clock
# decides, not a count of tries: on a loaded machine each try and each
# pause take longer than they ask. COMMAND is tried once more after the
# deadline, so a slow last pause loses nothing.
wait_until() {
  local limit=$1 end
  shift
  # Microseconds (the digits of bash's clock, whatever the locale's point).
  end=$((${EPOCHREALTIME//[!0-9]/} + limit * 1000000))
  until "$@"; do
    if ((${EPOCHREALTIME//[!0-9]/} >= end)); then
      "$@"
      return
    fi
    sleep 0.1
  done
}
