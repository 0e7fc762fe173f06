# Sourced by the scripts that must not run their programs as root (liquidsoap refuses root).
# unprivileged_tree USER: creates USER on first use and sets UNPRIVILEGED_SRC to a tree USER can
# read: $root itself, or a fresh copy under /var/lib/USER when $root is not readable by USER.
unprivileged_tree() {
  local user=$1 me
  me=$(basename "$0")
  if ! id "$user" >/dev/null 2>&1; then
    echo "$me: creating user $user"
    useradd --system --create-home --home-dir "/var/lib/$user" --shell /bin/bash "$user"
  fi
  UNPRIVILEGED_SRC="$root"
  if ! runuser -u "$user" -- test -r "$root/CMakeLists.txt" -a -x "$root/scripts"; then
    UNPRIVILEGED_SRC="/var/lib/$user/src"
    echo "$me: copying the tree to $UNPRIVILEGED_SRC"
    rm -rf "$UNPRIVILEGED_SRC"
    mkdir -p "$UNPRIVILEGED_SRC"
    (cd "$root" && tar --exclude=./build --exclude='./build-*' -cf - .) | (cd "$UNPRIVILEGED_SRC" && tar -xf -)
    chown -R "$user": "$UNPRIVILEGED_SRC"
  fi
}
