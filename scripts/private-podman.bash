# shellcheck shell=bash
# Sourced by scripts/image and scripts/verify-image. Gives podman a storage,
# state and settings of its own in a directory, so that neither script ever
# sees or touches the machine's images and containers, and the settings
# podman needs on these machines: runc with cgroupfs (crun refuses the
# hybrid cgroup layout), explicit limits within the host's hard ones
# (podman's defaults exceed them), container logs and events in files.

# The smaller of what we want and the host's hard limit.
at_most() {
    if [ "$2" = unlimited ] || [ "$2" -gt "$1" ]; then echo "$1"; else echo "$2"; fi
}

# use_private_podman DIR: every podman command after this uses DIR.
use_private_podman() {
    local dir=$1 nofile nproc
    nofile=$(at_most 65536 "$(ulimit -Hn)")  # what the systemd unit gives the service
    nproc=$(at_most 4096 "$(ulimit -Hu)")
    mkdir -p "$dir"
    # Plain directories (vfs) leave no mounts behind; the image is small.
    # File locks in its own state directory, not the machine's shared memory.
    cat >"$dir/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$dir/storage"
runroot = "$dir/run"
EOF
    cat >"$dir/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
log_driver = "k8s-file"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
lock_type = "file"
tmp_dir = "$dir/state"
EOF
    export CONTAINERS_STORAGE_CONF=$dir/storage.conf CONTAINERS_CONF=$dir/containers.conf
}

# remove_private_podman DIR: ends its containers and removes all of it.
remove_private_podman() {
    local dir=$1 mount
    [ -e "$dir/containers.conf" ] || return 0
    podman rm --all --force --time 0 >/dev/null 2>&1 || true
    # Whatever a killed podman left mounted under DIR, innermost first.
    findmnt --raw --noheadings --output TARGET | awk -v under="$dir/" 'index($0, under) == 1' | sort -r |
        while read -r mount; do umount --lazy "$mount" || true; done
    rm -rf "$dir"
}
