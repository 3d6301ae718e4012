# Sourced by healthz.sh and http_api.sh: the cores this shell may run on
# (its affinity, not every core of the machine), split between the servers
# under test and the load generator, so that neither is pinned to a core
# the machine does not give it.
#   server_cores: the first two allowed cores ("0,1"), or the only one
#   load_cores: the other allowed cores ("2-7" as "2,3,4,5,6,7"); with fewer
#               than two left over, every allowed core
allowed_cores() {
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  echo "$list" | tr ',' '\n' | while IFS=- read -r lo hi; do
    [ -n "$lo" ] && seq "$lo" "${hi:-$lo}"
  done
}
server_cores=$(allowed_cores | head -n 2 | paste -sd, -)
load_cores=$(allowed_cores | tail -n +3 | paste -sd, -)
[ "$(allowed_cores | tail -n +3 | wc -l)" -ge 2 ] || load_cores=$(allowed_cores | paste -sd, -)
